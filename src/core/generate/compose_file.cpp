/*
 * Reads, checks, replaces and renders a deployment's compose file, along with its backup and
 * mesh.env. Reading and replacing first ask compose_file_path whether the folder is a deployment
 * at all. A replacement runs in a fixed order: check the new text, save the old file, swap in the
 * new one, then add mesh.env if the mesh needs it. Rendering builds the text from the profile and
 * the lock and only returns it, so storing it takes a separate call to write_compose_text.
 */
#include "core/generate/compose_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/config/hub.hpp"
#include "core/state/file_access.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {
namespace fs = std::filesystem;

namespace {

// True when something exists at the path, links followed; it says nothing about whether the
// content can be read. A path that cannot be examined counts as absent.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// The result points into the document and is valid only as long as that lives. The first
// `services` key decides: an empty mapping is accepted, a bare `services:` with no value is not.
const records::YamlNode* services_mapping(const records::YamlNode& document) {
  if (document.kind != records::YamlNode::Kind::Mapping) return nullptr;
  for (const auto& entry : document.entries) {
    if (entry.key.is_scalar() && entry.key.text == "services") {
      return entry.value.kind == records::YamlNode::Kind::Mapping ? &entry.value : nullptr;
    }
  }
  return nullptr;
}

// The whole file as UTF-8 text within the bound; bytes that are not UTF-8 are "not UTF-8 text".
std::expected<std::string, std::error_code> read_compose_file_text(const fs::path& path) {
  auto text = platform::read_text_file(path, kComposeFileLimit);
  if (!text) {
    // The encoding failure becomes an ordinary error code, so that callers can put either kind of
    // cause into the same Unreadable error.
    if (text.error().not_utf8()) return std::unexpected(make_error_code(platform::StoredFileErrc::not_utf8));
    return std::unexpected(text.error().error);
  }
  return std::move(*text);
}

// Returns the unexpected value itself, so a caller can pass it straight on.
std::unexpected<HubFilesError> unwritable(fs::path path, std::error_code error) {
  return std::unexpected(HubFilesError{HubFilesError::Unwritable{std::move(path), error}});
}

}  // namespace

std::expected<fs::path, HubFilesError> compose_file_path(const fs::path& folder) {
  const fs::path compose = folder / kComposeFileName;
  // A folder with a profile gets the path even before the file exists, which lets
  // write_compose_text create the first one.
  if (has_hub_profile(folder) || metadata_readable(compose)) return compose;
  return std::unexpected(HubFilesError{HubFilesError::NotADeployment{folder}});
}

std::expected<std::string, HubFilesError> read_compose_text(const fs::path& folder) {
  auto path = compose_file_path(folder);
  if (!path) return std::unexpected(path.error());
  auto text = read_compose_file_text(*path);
  if (!text) return std::unexpected(HubFilesError{HubFilesError::Unreadable{*path, text.error()}});
  return std::move(*text);
}

std::expected<std::optional<std::string>, HubFilesError> read_compose_backup(const fs::path& folder) {
  const fs::path backup = folder / kComposeBackupName;
  // No backup is a normal state and gives an empty optional; a backup that exists but cannot be
  // read is an error.
  if (!metadata_readable(backup)) return std::optional<std::string>();
  auto text = read_compose_file_text(backup);
  if (!text) return std::unexpected(HubFilesError{HubFilesError::Unreadable{backup, text.error()}});
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, HubFilesError> write_compose_text(const fs::path& folder, std::string_view text) {
  auto path = compose_file_path(folder);
  if (!path) return std::unexpected(path.error());
  // The text is parsed only to check it. What gets stored is the caller's text as it came, so its
  // comments and layout survive.
  auto document = records::parse_yaml(text);
  if (!document) return std::unexpected(HubFilesError{HubFilesError::NotYaml{document.error().text()}});
  if (services_mapping(*document) == nullptr) {
    return std::unexpected(
        HubFilesError{HubFilesError::NotYaml{"a compose file needs a `services:` mapping at the top level"}});
  }
  if (metadata_readable(*path)) {
    const fs::path backup = folder / kComposeBackupName;
    // The old file is read as raw bytes, so one that is not UTF-8 can still be backed up. If the
    // backup fails, the function returns before the compose file is touched. Only one earlier
    // version is kept, as each replacement overwrites the backup.
    auto old = platform::read_file(*path, kComposeFileLimit);
    if (!old) return unwritable(backup, old.error());
    if (auto copied = write_deployment_file(folder, kComposeBackupName, *old); !copied) {
      return unwritable(backup, copied.error());
    }
  }
  // The compose text holds the deployment's passwords and keys. Each writer writes a temporary
  // sibling of its own, so that two writers never mix their bytes; a fixed-name temporary file
  // left by an older writer goes once the file is in place.
  if (auto there = require_deployment_folder(folder); !there) return unwritable(*path, there.error());
  if (auto replaced = platform::write_file_atomic(*path, text, platform::FileAccess::OwnerOnly); !replaced) {
    return unwritable(*path, replaced.error());
  }
  // The new file is already in place, so a failed clean-up is not reported.
  std::error_code ignored;
  fs::remove(folder / fmt::format("{}.tmp", kComposeFileName), ignored);
  // A folder may be a deployment by its compose file alone, so a profile that does not load ends
  // the work with success. An error from here on comes after the compose file has been replaced.
  auto profile = load_profile(folder);
  if (!profile) return {};
  if (auto mesh = ensure_mesh_env(folder, profile->config); !mesh) {
    return unwritable(folder / kMeshEnvName, mesh.error());
  }
  return {};
}

std::expected<std::string, UnsafeNameError> render_compose_text(const records::HubConfig& config,
                                                                const DescribedServices& described) {
  const auto names = service_entries(config);
  const auto deployable = keep_deployable_services(config, names);
  auto document = render_hub_compose(config, deployable, described);
  if (!document) return std::unexpected(document.error());
  auto text = records::write_yaml(*document);
  // A failure here would be a fault in the generator, not in the caller's input, so it throws
  // instead of joining the returned errors.
  if (!text) throw std::logic_error("a generated document always serializes");
  return std::move(*text);
}

std::string compose_render_error_message(const ComposeRenderError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<std::string, ComposeRenderError> render_compose_from_profile(const fs::path& folder) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(HubFilesError{HubFilesError::Profile{profile.error()}});
  DescribedServices described;
  for (auto& [host, entry] : read_lock(folder).described) {
    // Hosts whose lock entry has no description are left out of the map.
    if (entry.description) described.emplace(host, std::move(*entry.description));
  }
  auto text = render_compose_text(profile->config, described);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

bool compose_file_has_service(const fs::path& folder, std::string_view service) {
  auto text = platform::read_file(folder / kComposeFileName, kComposeFileLimit);
  // Unreadable, unparsable and "not listed" all give false, so false does not prove that the
  // service is absent.
  if (!text) return false;
  auto document = records::parse_yaml(*text);
  if (!document) return false;
  const auto* services = services_mapping(*document);
  if (services == nullptr) return false;
  for (const auto& entry : services->entries) {
    if (entry.key.is_scalar() && entry.key.text == service) return true;
  }
  return false;
}

std::string mesh_env_text(std::string_view auth_key) {
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/+=@%,~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // An empty key passes this test as well and gives the line "TS_AUTHKEY=".
  if (std::all_of(auth_key.begin(), auth_key.end(), plain)) return fmt::format("TS_AUTHKEY={}\n", auth_key);
  // The key a$b"c becomes TS_AUTHKEY="a$$b\"c".
  std::string quoted = "TS_AUTHKEY=\"";
  for (const char c : auth_key) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '$': quoted += "$$"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  quoted += "\"\n";
  return quoted;
}

std::expected<void, std::error_code> ensure_mesh_env(const fs::path& folder, const records::HubConfig& config) {
  if (!config.mesh || !config.mesh->enabled) return {};
  const fs::path path = folder / kMeshEnvName;
  // An existing file is kept as it is, so a later change of the key in the configuration does not
  // reach it through this function.
  if (metadata_readable(path)) return {};
  // The auth key is a secret.
  if (auto there = require_deployment_folder(folder); !there) return there;
  return platform::write_file_atomic(path, mesh_env_text(config.mesh->auth_key),
                                     platform::FileAccess::OwnerOnly);
}

std::expected<void, std::error_code> write_file_map(const fs::path& folder,
                                                    const std::map<std::string, std::string>& files) {
  for (const auto& [relative, text] : files) {
    // Files written before a failure stay in place; nothing is rolled back.
    if (auto written = write_deployment_file(folder, relative, text); !written) return written;
  }
  return {};
}

std::string hub_files_error_message(const HubFilesError& error) { return error.message(); }

LocalUrlEntry format_local_url(std::string_view base, std::string_view label, std::string_view path) {
  return LocalUrlEntry{std::string(label), fmt::format("{}/{}", base, path), std::nullopt, false};
}

std::vector<std::string> files_to_compare(std::span<const std::string> names, const std::map<std::string, bool>& skip) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.size() < 5 || !name.ends_with(".yaml")) {
      out.push_back(name);
      continue;
    }
    // "tarrow.yaml" is looked up as "tarrow" and left out only if the map says true. A service
    // that is missing from the map or marked false is compared, as is a file with another ending.
    auto found = skip.find(name.substr(0, name.size() - 5));
    if (found == skip.end() || !found->second) out.push_back(name);
  }
  return out;
}

}  // namespace zimbrel::core
