/*
 * Renders a hub's files from its configuration and contracts, and keeps the folder, the profile
 * and the lock in step with them. generate_hub_files builds a map from relative path to text;
 * write_generated_files then pins images, marks the compose document, writes the map and records
 * digests in the lock. Callers normally enter through write_hub_files or one of the regenerate
 * functions, which load the profile first. Smaller edits to a compose file already on disk go
 * through rewrite_compose_file, which notes its intent in a pending file so that
 * finish_compose_rewrite can bring the lock up to date after an interruption.
 */
#include "core/generate/driver.hpp"


#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/access.hpp"
#include "core/generate/caddyfile.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/hub_compose.hpp"
#include "core/kill_point.hpp"
#include "core/generate/lock_records.hpp"
#include "core/generate/ostel_config.hpp"
#include "core/generate/storage_media.hpp"
#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/paths_inside.hpp"
#include "core/state/profile.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kComposePath = "docker-compose.yaml";
constexpr std::string_view kComposeBackup = "docker-compose.yaml.bak";
// The volume through which the mesh sidecar hands its socket to the health reporter.
constexpr std::string_view kReporterSocketVolume = "tailscale_socket";

// Gives a pointer into the mapping's own entries, or null when the node is no mapping or lacks the
// key. Adding entries to the same mapping may move them, so look the value up again afterwards.
records::YamlNode* mapping_value(records::YamlNode& mapping, std::string_view key) {
  if (mapping.kind != records::YamlNode::Kind::Mapping) return nullptr;
  for (auto& entry : mapping.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

const records::YamlNode* mapping_value(const records::YamlNode& mapping, std::string_view key) {
  // The cast only reuses the lookup above, which writes nothing, and the result is const again.
  return mapping_value(const_cast<records::YamlNode&>(mapping), key);
}

bool is_mapping(const records::YamlNode* node) {
  return node != nullptr && node->kind == records::YamlNode::Kind::Mapping;
}

// The first container host that names a generated file and could lead out of the folder.
std::optional<UnsafeNameError> unsafe_file_host(const records::HubConfig& config,
                                                std::span<const records::ServiceName> deployable) {
  std::vector<std::pair<std::string, std::string>> owners;
  if (const records::OstelBlock* ostel = ostel_block_if_enabled(config)) owners.emplace_back("ostel", ostel->host);
  for (const auto& name : deployable) owners.emplace_back(name.str(), hub_service_by_name(config, name).host);
  if (config.livekit) owners.emplace_back("livekit", config.livekit->host);
  // The storage host is checked even when no init document is rendered later, because whether
  // there is one is not known yet.
  owners.emplace_back("minio", config.minio.init_container_host);
  for (auto& [owner, host] : owners) {
    // Moving the strings out is fine here because the function returns at once; the owner tells
    // the user which block holds the refused host.
    if (!is_plain_name(host)) return UnsafeNameError{std::move(owner), "host", std::move(host)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<GeneratedFiles, UnsafeNameError> generate_hub_files(const records::HubConfig& config,
                                                                  const DescribedServices& described) {
  const std::vector<records::ServiceName> deployable = enabled_service_names(config);
  // Hosts become parts of file paths below, so they are checked before the first path is built.
  // The later failures of the Caddyfile and the compose document also return an error in place of
  // the partly filled map.
  if (auto unsafe = unsafe_file_host(config, deployable)) return std::unexpected(std::move(*unsafe));
  GeneratedFiles files;
  if (const records::OstelBlock* ostel = ostel_block_if_enabled(config)) {
    files.insert_or_assign(fmt::format("configs/{}.yaml", ostel->host),
                           render_document_yaml(render_ostel_config(config, *ostel, described)));
    files.insert_or_assign("secrets/access.json", access_document_text(build_access_document(config, *ostel)));
  }
  for (const auto& name : deployable) {
    const auto& block = hub_service_by_name(config, name);
    for (const auto& [secret, value] : block.secrets) {
      // One file per secret, named by host and secret, with a newline added after the value: host
      // `a` and secret `b` give `secrets/a.b`.
      files.insert_or_assign(fmt::format("secrets/{}.{}", block.host, secret), value + "\n");
    }
  }
  // A configured media server gets its file only when there is also a route to it.
  if (config.livekit && media_gateway_route(config)) {
    files.insert_or_assign(fmt::format("configs/{}.yaml", config.livekit->host),
                           render_document_yaml(render_media_server_config(*config.livekit)));
  }
  if (config.mesh && config.mesh->enabled) {
    files.insert_or_assign("mesh.env", mesh_env_text(config.mesh->auth_key));
  }
  if (auto init = render_storage_init_document(config, deployable)) {
    files.insert_or_assign(fmt::format("configs/{}.yaml", config.minio.init_container_host),
                           render_document_yaml(*init));
  }
  auto caddyfile = render_hub_caddyfile(config, deployable);
  if (!caddyfile) return std::unexpected(std::move(caddyfile.error()));
  files.insert_or_assign("configs/Caddyfile", std::move(*caddyfile));
  auto compose = render_hub_compose(config, deployable, described);
  if (!compose) return std::unexpected(std::move(compose.error()));
  files.insert_or_assign(std::string(kComposePath), render_document_yaml(*compose));
  return files;
}

// Works on the rendered text: it parses the compose document, replaces the image of each pinned
// host found there and renders it again. With no pins, no compose entry or a text that does not
// parse, the map stays as it was. A pinned host that has no service entry is skipped, not added.
void apply_pins_to_generated_compose(GeneratedFiles& files, const records::HubConfig& config, const PinMap& pins) {
  const std::map<std::string, std::string> pinned = container_image_map(config, pins);
  auto compose = files.find(std::string(kComposePath));
  if (pinned.empty() || compose == files.end()) return;
  auto document = records::parse_yaml(compose->second);
  if (!document) return;
  records::YamlNode* services = mapping_value(*document, "services");
  if (!is_mapping(services)) return;
  for (const auto& [host, reference] : pinned) {
    records::YamlNode* entry = mapping_value(*services, host);
    if (!is_mapping(entry)) continue;
    YamlNode image = yaml_text(reference);
    // Compose expands dollar signs in values, so the reference is escaped to reach the engine as
    // it was pinned.
    escape_compose_interpolation(image);
    put_entry(*entry, "image", std::move(image));
  }
  compose->second = render_document_yaml(*document);
}

namespace {

// Every service, volume and network of the document carries the mark with this id, in place of any
// it carried before.
void mark_compose_document(records::YamlNode& document, std::string_view hub_id) {
  const auto mark = [&](records::YamlNode& entry) {
    // A volume or network may be declared with a key and no value; it becomes a mapping here so
    // that it can hold labels.
    if (entry.kind != records::YamlNode::Kind::Mapping) entry = YamlNode::mapping();
    records::YamlNode* labels = mapping_value(entry, "labels");
    if (labels != nullptr && labels->kind == records::YamlNode::Kind::Sequence) {
      const std::string prefix = std::string(kHubMarkLabel) + "=";
      // In the list form a label is one `name=value` string, so replacing the mark means dropping
      // items with its prefix before adding the new one. Other labels stay in place.
      std::erase_if(labels->items, [&](const records::YamlNode& item) {
        return item.kind == records::YamlNode::Kind::Scalar && item.text.starts_with(prefix);
      });
      labels->items.push_back(yaml_text(hub_mark_label(hub_id)));
      return;
    }
    // Labels that are absent or neither a list nor a mapping are replaced by an empty mapping. The
    // pointer is fetched again because the old one does not lead to the new node.
    if (!is_mapping(labels)) {
      put_entry(entry, "labels", YamlNode::mapping());
      labels = mapping_value(entry, "labels");
    }
    put_entry(*labels, kHubMarkLabel, yaml_text(hub_id));
  };
  for (const char* section : {"services", "volumes", "networks"}) {
    records::YamlNode* objects = mapping_value(document, section);
    // Compose creates a default network by itself when none is declared. It is declared here, and
    // in the next step when other networks exist without it, so that it carries the mark too.
    if (objects == nullptr && std::string_view(section) == "networks") {
      put_entry(document, section, YamlNode::mapping());
      objects = mapping_value(document, section);
    }
    if (!is_mapping(objects)) continue;
    if (std::string_view(section) == "networks" && mapping_value(*objects, "default") == nullptr)
      put_entry(*objects, "default", YamlNode::mapping());
    for (auto& entry : objects->entries) mark(entry.value);
  }
}

void rename_compose_network(records::YamlNode& document, const NetworkRename& rename) {
  if (records::YamlNode* networks = mapping_value(document, "networks"); is_mapping(networks)) {
    for (auto& entry : networks->entries) {
      if (entry.key.text != rename.from) continue;
      entry.key.text = rename.to;
      // An explicit `name` is changed along with the key; where there is none, none is added. The
      // other settings of the network are kept.
      if (is_mapping(&entry.value) && mapping_value(entry.value, "name") != nullptr)
        put_entry(entry.value, "name", yaml_text(rename.to));
    }
  }
  records::YamlNode* services = mapping_value(document, "services");
  if (!is_mapping(services)) return;
  for (auto& service : services->entries) {
    if (!is_mapping(&service.value)) continue;
    records::YamlNode* used = mapping_value(service.value, "networks");
    if (used == nullptr) continue;
    // Services may list their networks as strings or as a mapping with settings for each. In the
    // mapping form only the key is changed, so settings such as aliases survive the rename.
    if (used->kind == records::YamlNode::Kind::Sequence) {
      for (auto& item : used->items)
        if (item.kind == records::YamlNode::Kind::Scalar && item.text == rename.from) item = yaml_text(rename.to);
    } else if (is_mapping(used)) {
      for (auto& entry : used->entries)
        if (entry.key.text == rename.from) entry.key.text = rename.to;
    }
  }
}

}  // namespace

// Puts the hub's id on the generated compose text. A map without that file, or a text that is not
// a mapping, is left unchanged. It must run before the files are written and their digests
// recorded, or the lock would describe an unmarked text.
void mark_generated_compose(GeneratedFiles& files, std::string_view hub_id) {
  auto compose = files.find(std::string(kComposePath));
  if (compose == files.end()) return;
  auto document = records::parse_yaml(compose->second);
  if (!document || !is_mapping(&*document)) return;
  mark_compose_document(*document, hub_id);
  compose->second = render_document_yaml(*document);
}

std::expected<std::set<std::string>, std::string> compose_file_marks(const fs::path& folder) {
  const fs::path file = folder / kComposePath;
  std::error_code ec;
  // The status of the path itself is asked for, without following a link, so a dangling link is
  // not taken for a missing file. A missing file simply has no marks, while one that cannot be
  // read or parsed is an error.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::set<std::string>{};
  auto text = platform::read_text_file(file, kComposeFileLimit);
  if (!text) return std::unexpected(fmt::format("{}: {}", file.string(), text.error().message()));
  auto document = records::parse_yaml(*text);
  if (!document || !is_mapping(&*document))
    return std::unexpected(fmt::format("{} does not read as a compose file", file.string()));
  std::set<std::string> marks;
  const std::string prefix = std::string(kHubMarkLabel) + "=";
  for (const char* section : {"services", "volumes", "networks"}) {
    records::YamlNode* objects = mapping_value(*document, section);
    if (!is_mapping(objects)) continue;
    for (auto& entry : objects->entries) {
      // Entries without a value carry no labels and add nothing to the set.
      if (!is_mapping(&entry.value)) continue;
      records::YamlNode* labels = mapping_value(entry.value, "labels");
      if (labels == nullptr) continue;
      if (labels->kind == records::YamlNode::Kind::Sequence) {
        for (const auto& item : labels->items)
          if (item.kind == records::YamlNode::Kind::Scalar && item.text.starts_with(prefix))
            marks.insert(item.text.substr(prefix.size()));
      } else if (const records::YamlNode* mark = is_mapping(labels) ? mapping_value(*labels, kHubMarkLabel) : nullptr;
                 mark != nullptr && mark->is_scalar()) {
        marks.insert(mark->text);
      }
    }
  }
  return marks;
}

namespace {

// While a rewrite of the compose file is under way: the lock's digest of its old text and that of
// the new one. A stop between the file and the lock leaves what finish_compose_rewrite mends.
constexpr std::string_view kComposeRewriteFile = ".zimbrel/compose-rewrite.json";

// Accepts exactly 64 lowercase hexadecimal digits; uppercase is refused because the digests are
// compared as plain text.
bool is_sha256_hex(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rewrites the folder's compose file as it stands through `edit`, and records its new digest in the
// lock when the lock's was the old text's (a file edited by hand stays one). No compose file:
// nothing to do. `step` names the moment the file is written and the lock is not yet.
std::expected<void, std::string> rewrite_compose_file(const fs::path& folder,
                                                      const std::function<void(records::YamlNode&)>& edit,
                                                      std::string_view step) {
  // An earlier interrupted rewrite is settled first. Otherwise the lock would still name the text
  // before it, and the current file would look edited by hand.
  if (auto finished = finish_compose_rewrite(folder); !finished) return finished;
  const fs::path file = folder / kComposePath;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
  auto text = platform::read_text_file(file, kComposeFileLimit);
  if (!text) return std::unexpected(fmt::format("{}: {}", file.string(), text.error().message()));
  auto document = records::parse_yaml(*text);
  if (!document || !is_mapping(&*document))
    return std::unexpected(fmt::format("{} does not read as a compose file", file.string()));
  edit(*document);
  const std::string edited = render_document_yaml(*document);
  // An edit that changes nothing ends here, before the lock is read or anything is written.
  if (edited == *text) return {};
  Lock lock = read_lock(folder);
  const auto recorded = lock.files.find(std::string(kComposePath));
  // Compares the lock with the text as it was before the edit. If they differ, somebody changed
  // the file, and the lock must keep its old digest so that the difference stays visible.
  const bool follows = recorded != lock.files.end() && recorded->second == sha256_hex(*text);
  const fs::path pending = folder / kComposeRewriteFile;
  if (follows) {
    // The order is pending file, compose file, lock, then removal of the pending file. After a
    // stop before the compose file is written, its digest is not `to` and the lock stays; after a
    // stop behind it, the digest is `to` and the lock can be moved on.
    const nlohmann::json both = {{"from", recorded->second}, {"to", sha256_hex(edited)}};
    if (auto written = write_deployment_file(folder, kComposeRewriteFile, both.dump() + "\n"); !written)
      return std::unexpected(fmt::format("{}: {}", pending.string(), written.error().message()));
  }
  if (auto written = write_deployment_file(folder, kComposePath, edited); !written)
    return std::unexpected(fmt::format("{}: {}", file.string(), written.error().message()));
  kill_point(step);
  if (!follows) return {};
  recorded->second = sha256_hex(edited);
  if (auto saved = write_lock(folder, lock); !saved)
    return std::unexpected(fmt::format("{}: {}", (folder / kLockFileName).string(), saved.error().message()));
  // A failed removal is ignored: the lock no longer names `from`, so the next
  // finish_compose_rewrite changes nothing and tries to remove the record again.
  fs::remove(pending, ec);
  return {};
}

// Takes null or a node of another kind and does nothing, so callers can pass the result of a
// lookup directly.
void erase_key(records::YamlNode* mapping, std::string_view key) {
  if (!is_mapping(mapping)) return;
  std::erase_if(mapping->entries, [&](const auto& entry) { return entry.key.is_scalar() && entry.key.text == key; });
}

}  // namespace

std::expected<void, std::string> remark_compose_file(const fs::path& folder, std::string_view hub_id,
                                                     const std::optional<NetworkRename>& network) {
  return rewrite_compose_file(
      folder,
      [&](records::YamlNode& document) {
        // Marking comes before renaming because it adds a `default` network when none is there. In
        // the other order, a rename away from `default` would be followed by a new, unwanted
        // `default`.
        mark_compose_document(document, hub_id);
        if (network) rename_compose_network(document, *network);
      },
      "compose-remark");
}

std::expected<void, std::string> drop_compose_reporter(const fs::path& folder, const records::ReporterBlock& reporter,
                                                       const std::optional<std::string>& mesh_host) {
  // Takes the reporter's service and volume out of the compose file, together with the mesh
  // sidecar's side of their shared socket. Each part that is already absent is skipped, so running
  // it again leaves the text alone and writes nothing.
  return rewrite_compose_file(folder, [&](records::YamlNode& document) {
    erase_key(mapping_value(document, "services"), reporter.host);
    records::YamlNode* volumes = mapping_value(document, "volumes");
    erase_key(volumes, reporter.volume_name);
    if (!mesh_host) return;
    // The mesh sidecar shares its socket with the reporter alone.
    erase_key(volumes, kReporterSocketVolume);
    records::YamlNode* services = mapping_value(document, "services");
    records::YamlNode* sidecar = is_mapping(services) ? mapping_value(*services, *mesh_host) : nullptr;
    if (!is_mapping(sidecar)) return;
    records::YamlNode* environment = mapping_value(*sidecar, "environment");
    erase_key(environment, "TS_SOCKET");
    // The environment may be a mapping or a list of `NAME=value` strings. erase_key above handles
    // the first form and this step the second.
    if (environment != nullptr && environment->kind == records::YamlNode::Kind::Sequence)
      std::erase_if(environment->items, [](const records::YamlNode& item) {
        return item.kind == records::YamlNode::Kind::Scalar && item.text.starts_with("TS_SOCKET=");
      });
    if (records::YamlNode* mounted = mapping_value(*sidecar, "volumes");
        mounted != nullptr && mounted->kind == records::YamlNode::Kind::Sequence)
      std::erase_if(mounted->items, [](const records::YamlNode& item) {
        // The colon ends the volume's name in the short mount form, so a volume whose name merely
        // starts the same way is kept.
        return item.kind == records::YamlNode::Kind::Scalar &&
               item.text.starts_with(std::string(kReporterSocketVolume) + ":");
      });
  }, "compose-reporter");
}

std::expected<void, std::string> finish_compose_rewrite(const fs::path& folder) {
  const fs::path pending = folder / kComposeRewriteFile;
  auto text = platform::read_text_file(pending, 4096);
  if (!text) {
    // No pending file is the usual case: no rewrite was interrupted.
    if (text.error().missing()) return {};
    return std::unexpected(text.error().message());
  }
  // Parsing does not throw. A damaged record yields a value that is no object, so it is treated as
  // naming nothing and is removed below without touching the lock.
  const nlohmann::json both = nlohmann::json::parse(*text, nullptr, false);
  const bool named = both.is_object() && is_sha256_hex(both.value("from", nlohmann::json())) &&
                     is_sha256_hex(both.value("to", nlohmann::json()));
  Lock lock = read_lock(folder);
  const auto recorded = lock.files.find(std::string(kComposePath));
  // The lock still names the old text and the file holds the new one: the lock follows the file.
  if (named && recorded != lock.files.end() && recorded->second == both["from"].get<std::string>()) {
    auto now = platform::read_file(folder / kComposePath, kComposeFileLimit);
    // The file must hold exactly the text the rewrite meant to write. If it still has the old
    // text, or was edited since, the lock keeps its digest.
    if (now && sha256_hex(*now) == both["to"].get<std::string>()) {
      recorded->second = both["to"].get<std::string>();
      if (auto saved = write_lock(folder, lock); !saved)
        return std::unexpected(fmt::format("{}: {}", (folder / kLockFileName).string(), saved.error().message()));
    }
  }
  std::error_code ec;
  // Reached whether or not the lock was changed, but not when saving it failed; the record then
  // stays for the next attempt.
  fs::remove(pending, ec);
  return {};
}

std::expected<void, std::error_code> write_generated_files(const fs::path& folder, const records::HubConfig& config,
                                                           const GeneratedFiles& files) {
  const Lock old_lock = read_lock(folder);
  // Asked before ensure_hub_mark, because afterwards a folder that was just given its id looks
  // like one that had it all along.
  const bool first_id = !read_hub_mark(folder);
  auto hub_id = ensure_hub_mark(folder);
  if (!hub_id) return std::unexpected(hub_id.error());
  // A hub given its id now is this folder, under the engine the command drives.
  if (const auto engine = remembered_engine(); first_id && engine) {
    // A record is written only when reading succeeded and found none. One that exists or cannot be
    // read is not overwritten.
    if (auto read = read_hub_record(folder); read && !*read) {
      const std::string folder_text = engine_folder_text(folder);
      const HubRecord record{*hub_id, folder_identity(folder).value_or(FolderIdentity{}), folder_text,
                             compose_project_name(folder_text), std::string(engine_program_name(engine->kind)),
                             std::nullopt, std::nullopt};
      if (auto written = write_hub_record(folder, record); !written) return std::unexpected(written.error());
    }
  }
  // The pins and the mark go into a copy, so the caller's map stays as generated. Both are applied
  // before writing, so the digests recorded next belong to the text on disk.
  GeneratedFiles pinned = files;
  apply_pins_to_generated_compose(pinned, config, old_lock.pins);
  mark_generated_compose(pinned, *hub_id);
  if (auto written = write_file_map(folder, pinned); !written) return written;
  auto stale = record_generated_files_in_lock(folder, kCurrentLayout, pinned);
  if (!stale) return std::unexpected(stale.error());
  const auto keep = service_config_paths(config, enabled_service_names(config));
  // The lock is read again because the digests were just recorded in it; writing back old_lock
  // would undo that.
  Lock lock = read_lock(folder);
  for (const auto& path : *stale) {
    const bool kept = std::ranges::find(keep, path) != keep.end();
    // A service's own configuration file is not part of the generated map, so it can turn up among
    // the stale paths. While its service is still enabled, it stays on disk and gets back the
    // digest from the old lock.
    if (auto recorded = old_lock.files.find(path); kept && recorded != old_lock.files.end()) {
      lock.files.insert_or_assign(path, recorded->second);
      continue;
    }
    // Paths come from the lock's records, so one is deleted only if it can be joined within the
    // folder.
    if (auto inside = join_inside_folder(folder, path)) {
      std::error_code ignored;
      fs::remove(*inside, ignored);
    }
  }
  return write_lock(folder, lock);
}

std::expected<void, ProfileError> write_hub_files(const fs::path& folder, records::HubConfig config,
                                                  const ImageChanges& changes) {
  // The configuration was passed by value, so image changes affect this copy, which is both
  // rendered and saved in the profile.
  for (const auto& [host, image] : changes) set_container_image(config, host, image);
  const DescribedServices described = described_services_in_lock(folder);
  // Generation comes before the first write, so a refused name leaves the profile and the files as
  // they were.
  auto files = generate_hub_files(config, described);
  if (!files) {
    return std::unexpected(ProfileError{ProfileError::Layout{fmt::format("{}. Nothing was written.", files.error().message())}});
  }
  // The profile is saved before the files. If writing them fails, a later regeneration starts from
  // the configuration they were meant to show.
  if (auto saved = save_profile(folder, new_hub_profile(config)); !saved) return std::unexpected(saved.error());
  if (auto written = write_generated_files(folder, config, *files); !written) {
    // A link in the place of a folder the hub owns is named: nothing was written through it.
    if (written.error() == platform::StoredFileErrc::linked) {
      if (auto link = linked_private_folder(folder)) {
        return std::unexpected(ProfileError{ProfileError::Layout{
            fmt::format("could not write the hub's files: {}: {}", platform::utf8_lossy(link->native()),
                        written.error().message())}});
      }
    }
    return std::unexpected(ProfileError{ProfileError::Io{written.error()}});
  }
  return {};
}

std::expected<void, ProfileError> regenerate_from_profile(const fs::path& folder, const ImageChanges& changes) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(profile.error());
  // Refuses before anything is written. Unlike regenerate_deployment_files, this path renders the
  // profile as it stands, without reconciling it with the contracts.
  if (auto refusal = outdated_files_refusal(folder, profile->config)) {
    return std::unexpected(ProfileError{ProfileError::Layout{std::move(*refusal)}});
  }
  return write_hub_files(folder, std::move(profile->config), changes);
}

std::expected<NewNeeds, ProfileError> regenerate_deployment_files(const fs::path& folder, bool keep_previous) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(profile.error());
  if (auto refusal = outdated_files_refusal(folder, profile->config)) {
    return std::unexpected(ProfileError{ProfileError::Layout{std::move(*refusal)}});
  }
  records::HubConfig config = std::move(profile->config);
  // Reconciling comes before the backup and the rewrite, so a failure here leaves the folder
  // untouched. The needs it reports are returned only after the files have been written.
  auto needs = reconcile_hub_config(config, described_services_in_lock(folder));
  if (!needs) return std::unexpected(ProfileError{ProfileError::Provide{std::move(needs.error())}});
  const fs::path compose = folder / kComposePath;
  std::error_code error;
  // The copy is made from the raw bytes before write_hub_files replaces the file, and a failed
  // copy stops the run while the previous text is still in place. A first run has no compose file
  // and skips this.
  if (keep_previous && fs::exists(compose, error) && !error) {
    auto text = platform::read_file(compose);
    if (!text) return std::unexpected(ProfileError{ProfileError::Io{text.error()}});
    if (auto copied = write_deployment_file(folder, kComposeBackup, *text); !copied) {
      return std::unexpected(ProfileError{ProfileError::Io{copied.error()}});
    }
  }
  if (auto written = write_hub_files(folder, std::move(config)); !written) return std::unexpected(written.error());
  return std::move(*needs);
}

// Empty means there is no answer: the file cannot be read or parsed, or the service or its
// `networks` key is absent. A list such as `[a, b]` and a mapping with two keys both give 2, while
// a key without a list or mapping gives 0.
std::optional<std::size_t> compose_service_network_count(const fs::path& folder, std::string_view service) {
  auto text = platform::read_file(folder / kComposePath);
  if (!text) return std::nullopt;
  auto document = records::parse_yaml(*text);
  if (!document) return std::nullopt;
  const records::YamlNode* services = mapping_value(*document, "services");
  if (services == nullptr) return std::nullopt;
  const records::YamlNode* entry = mapping_value(*services, service);
  if (entry == nullptr) return std::nullopt;
  const records::YamlNode* networks = mapping_value(*entry, "networks");
  if (networks == nullptr) return std::nullopt;
  if (networks->kind == records::YamlNode::Kind::Sequence) return networks->items.size();
  if (networks->kind == records::YamlNode::Kind::Mapping) return networks->entries.size();
  return 0;
}

}  // namespace zimbrel::core
