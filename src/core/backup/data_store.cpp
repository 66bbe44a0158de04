/*
 * Works out where a hub keeps a data store and turns that into a mount the engine accepts.
 * data_store_location chooses between a host folder and a compose volume key, and
 * resolve_compose_volume checks that the store exists and yields a StoreMount, which mount_option
 * writes as an engine argument. A volume key needs its engine name, taken from `compose config`,
 * from the compose file's text, or else built as project_key. VolumeNamesMemo saves repeated
 * compose runs as long as the files compose reads keep their bytes.
 */
#include "core/backup/data_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/engine/compose.hpp"
#include "core/engine/compose_target.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "records/json_documents.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

namespace {

// One CSV field: quoted, with quotes doubled, when it holds a comma, a quote or a line end.
std::string csv_field(std::string_view field) {
  // The engine parses a --mount value as CSV, so an unquoted comma in a path would start a new
  // option.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

// A missing or empty mount means the engine volume. With folder /srv/hub, "./data/pg" gives
// /srv/hub/data/pg, while an absolute mount replaces the folder altogether, as path joining does.
DataStoreLocation data_store_location(const std::filesystem::path& folder, const std::optional<std::string>& mount,
                                      const std::string& volume_name) {
  if (mount && !mount->empty()) {
    std::string_view rest = *mount;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return {DataStoreLocation::HostFolder{folder / std::filesystem::path(std::string(rest))}};
  }
  return {DataStoreLocation::EngineVolume{volume_name}};
}

// The quotes enclose the whole field, key included, because a CSV quote must open its field. A
// bind of /srv/a,b read-only at /source gives type=bind,"source=/srv/a,b",target=/source,ro.
std::string mount_option(const StoreMount& mount, std::string_view target, bool read_only) {
  std::string option = mount.kind == StoreMount::Kind::Volume ? "type=volume" : "type=bind";
  option += fmt::format(",{}", csv_field("source=" + mount.source));
  option += fmt::format(",{}", csv_field(fmt::format("target={}", target)));
  if (read_only) option += ",ro";
  return option;
}

// Unreadable JSON, a missing volumes object or an entry without a text name is no error: the name
// is left out, and compose_volume_engine_name falls back to its default.
std::map<std::string, std::string> compose_volume_names_from_config(std::string_view config) {
  std::map<std::string, std::string> names;
  auto document = records::parse_json_value(config);
  if (!document || !document->is_object()) return names;
  auto volumes = document->find("volumes");
  if (volumes == document->end() || !volumes->is_object()) return names;
  for (const auto& [key, entry] : volumes->items()) {
    if (!entry.is_object()) continue;
    auto named = entry.find("name");
    if (named != entry.end() && named->is_string()) names.emplace(key, named->get<std::string>());
  }
  return names;
}

namespace {

// A quoted scalar is a text whatever it looks like; a plain one must resolve to a string, so a
// bare true or 12 does not pass.
bool reads_as_text(const records::YamlNode& node) {
  if (!node.is_scalar()) return false;
  return !node.is_plain() || records::resolve_plain(node.text) == records::PlainType::String;
}

// A mapping whose keys are texts, each once, none a merge key.
bool plain_mapping(const records::YamlNode& node) {
  if (node.kind != records::YamlNode::Kind::Mapping) return false;
  std::vector<std::string_view> keys;
  for (const auto& entry : node.entries) {
    // A merge key would bring in entries that entry_value does not see, and a repeated key would
    // leave open which value counts.
    if (!reads_as_text(entry.key) || entry.key.text == "<<") return false;
    if (std::find(keys.begin(), keys.end(), entry.key.text) != keys.end()) return false;
    keys.push_back(entry.key.text);
  }
  return true;
}

// Callers check the mapping with plain_mapping first, so at most one entry can match. The pointer
// refers into the parsed tree and lives no longer than it.
const records::YamlNode* entry_value(const records::YamlNode& mapping, std::string_view key) {
  for (const auto& entry : mapping.entries)
    if (entry.key.text == key) return &entry.value;
  return nullptr;
}

}  // namespace

// Nothing means that the names cannot be told from this text alone; an empty map means that it
// declares no volumes. Anything that compose might resolve differently gives nothing instead of a
// guess.
std::optional<std::map<std::string, std::string>> compose_volume_names_from_file(std::string_view compose_text,
                                                                                 std::string_view project) {
  auto tree = records::parse_yaml(compose_text);
  // An include can declare volumes in other files, so the names found here might not be complete.
  if (!tree || !plain_mapping(*tree) || entry_value(*tree, "include") != nullptr) return std::nullopt;
  std::map<std::string, std::string> names;
  const records::YamlNode* volumes = entry_value(*tree, "volumes");
  if (volumes == nullptr || volumes->is_null()) return names;
  if (!plain_mapping(*volumes)) return std::nullopt;
  for (const auto& [key, value] : volumes->entries) {
    // A dollar sign can start a variable, whose value is not known from the text.
    if (key.text.find('$') != std::string::npos) return std::nullopt;
    // The default name, which the settings below may replace. For key pg in project hub it is
    // hub_pg; external: true makes it pg, and an explicit name overrides both.
    std::string name = fmt::format("{}_{}", project, key.text);
    if (value.is_null()) {
      names.emplace(key.text, std::move(name));
      continue;
    }
    if (!plain_mapping(value)) return std::nullopt;
    if (const auto* external = entry_value(value, "external")) {
      // Only a plain boolean is understood. False keeps the project's name, and a value of another
      // form gives up on the file.
      if (!external->is_plain() || records::resolve_plain(external->text) != records::PlainType::Bool) return std::nullopt;
      if (external->text == "true" || external->text == "True" || external->text == "TRUE") name = key.text;
    }
    // Handled after external because an explicit name wins over the bare key as well.
    if (const auto* named = entry_value(value, "name")) {
      if (!reads_as_text(*named) || named->text.empty() || named->text.find('$') != std::string::npos) return std::nullopt;
      name = named->text;
    }
    names.emplace(key.text, std::move(name));
  }
  return names;
}

std::optional<std::map<std::string, std::string>> compose_file_volume_names(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / kDeploymentComposeFile);
  if (!text) return std::nullopt;
  return compose_volume_names_from_file(*text, deployment_project(platform::utf8_lossy(folder.string())));
}

std::string compose_volume_engine_name(const std::filesystem::path& folder, const std::string& key,
                                       const std::map<std::string, std::string>& volume_names) {
  // A key without a known name gets compose's default, so key pg in project hub becomes hub_pg.
  const auto named = volume_names.find(key);
  return named != volume_names.end() ? named->second
                                     : fmt::format("{}_{}", deployment_project(platform::utf8_lossy(folder.string())), key);
}

namespace {

// The names from one `compose config` run; nothing when it ran and failed.
std::expected<std::optional<std::map<std::string, std::string>>, BackupError> run_compose_config(
    const std::filesystem::path& folder) {
  auto config = run_engine_child(engine_in_folder(folder, {"compose", "config", "--format", "json"}),
                                 engine_limit(EngineWork::compose_query));
  // A command that could not start or ran out of time is an error for the caller. Other process
  // errors and a non-zero exit yield nothing, which leaves the choice of a fallback to the caller.
  if (!config && (config.error().kind == platform::ProcessError::Kind::start ||
                  config.error().kind == platform::ProcessError::Kind::timed_out)) {
    return std::unexpected(engine_failure("docker compose config", config.error()));
  }
  if (!config || !config->status.success()) return std::nullopt;
  return compose_volume_names_from_config(config->out);
}

}  // namespace

// A compose run that failed ends as an empty map here, so callers go on with the default names.
std::expected<std::map<std::string, std::string>, BackupError> compose_volume_names(
    const std::filesystem::path& folder) {
  auto names = run_compose_config(folder);
  if (!names) return std::unexpected(names.error());
  return names->value_or(std::map<std::string, std::string>{});
}

namespace {

// The bytes of every file in the folder that compose reads for its configuration; nothing when one
// of them could not be read.
std::optional<std::map<std::string, std::optional<std::string>>> compose_input_files(const std::filesystem::path& folder) {
  // A file that does not exist stays in the map without bytes, so creating or deleting it changes
  // the comparison in VolumeNamesMemo just as an edit does.
  std::map<std::string, std::optional<std::string>> files;
  for (const char* name : {"compose.yaml", "compose.yml", "docker-compose.yaml", "docker-compose.yml",
                           "compose.override.yaml", "compose.override.yml", "docker-compose.override.yaml",
                           "docker-compose.override.yml", ".env"}) {
    files.emplace(name, std::nullopt);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    // Environment files can have other names than .env; .env itself is already in the map, and
    // emplace leaves it as it is.
    if (name.ends_with(".env")) files.emplace(name, std::nullopt);
  }
  if (ec) return std::nullopt;
  for (auto& [name, bytes] : files) {
    const std::filesystem::path path = folder / name;
    std::error_code missing;
    // The link itself is tested, not its target: a dangling link counts as present, its read
    // fails, and the whole result is nothing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) continue;
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    bytes = std::move(*text);
  }
  return files;
}

}  // namespace

std::expected<std::map<std::string, std::string>, BackupError> VolumeNamesMemo::names() {
  // The files are read before compose runs. If one changes during the run, the older bytes are
  // remembered, so the next call sees a difference and asks again.
  auto files = compose_input_files(folder_);
  // If the files could not be read, or none are remembered, the stored names are not used.
  if (files && read_at_ && *files == *read_at_) return names_;
  auto names = run_compose_config(folder_);
  if (!names) return std::unexpected(names.error());
  if (!*names) {
    // A failed run is not remembered, so the next call tries again even if the files are
    // unchanged.
    read_at_.reset();
    return std::map<std::string, std::string>{};
  }
  names_ = std::move(**names);
  // When the files could not be read this stores nothing, and the next call runs compose again.
  read_at_ = std::move(files);
  return names_;
}

std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(const std::filesystem::path& folder,
                                                                             const DataStoreLocation& location,
                                                                             VolumeNamesMemo& names) {
  // A host folder needs no volume names, so compose is not run for it.
  if (std::holds_alternative<DataStoreLocation::HostFolder>(location.value)) return resolve_compose_volume(folder, location, {});
  auto known = names.names();
  if (!known) return std::unexpected(known.error());
  return resolve_compose_volume(folder, location, *known);
}

// Nothing means that the store does not exist; an error means that the engine could not be asked.
std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(
    const std::filesystem::path& folder, const DataStoreLocation& location,
    const std::map<std::string, std::string>& volume_names) {
  if (const auto* host = std::get_if<DataStoreLocation::HostFolder>(&location.value)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(host->path, ec)) return std::nullopt;
    // Links are resolved so that the engine gets the real folder; if that fails, the path is used
    // as it was given.
    auto canonical = std::filesystem::canonical(host->path, ec);
    const std::string text = ec ? platform::utf8_lossy(host->path.string())
                                : strip_verbatim_prefix(platform::utf8_lossy(canonical.string()));
    return StoreMount{StoreMount::Kind::Folder, text};
  }
  const auto& key = std::get<DataStoreLocation::EngineVolume>(location.value).key;
  const std::string name = compose_volume_engine_name(folder, key, volume_names);
  // The exit status answers whether the volume exists: any non-zero exit counts as a missing
  // volume, whatever its reason.
  auto status = run_engine_child(engine_in_folder(folder, {"volume", "inspect", name}), engine_limit(EngineWork::query));
  if (!status) {
    return std::unexpected(engine_failure("docker volume inspect", status.error()));
  }
  if (!status->status.success()) return std::nullopt;
  return StoreMount{StoreMount::Kind::Volume, name};
}

// Runs compose anew on each call for a volume; the overload with a memo suits several stores of
// one hub.
std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(const std::filesystem::path& folder,
                                                                             const DataStoreLocation& location) {
  if (std::holds_alternative<DataStoreLocation::HostFolder>(location.value)) return resolve_compose_volume(folder, location, {});
  auto names = compose_volume_names(folder);
  if (!names) return std::unexpected(names.error());
  return resolve_compose_volume(folder, location, *names);
}

platform::Command backup_engine_command() { return new_engine_command(); }

void report_backup_step(ProgressCallback<BackupEvent> progress, std::string_view step, std::string_view text) {
  progress(backup_event::Step{std::string(step), std::string(text)});
}

// The last field is the stream number: 0, as run_backup_child uses for standard output.
void report_backup_line(ProgressCallback<BackupEvent> progress, std::string_view step, std::string_view text) {
  progress(backup_event::Line{std::string(step), std::string(text), 0});
}

BackupError backup_error_with_path(const std::filesystem::path& path, std::error_code error) {
  return BackupError{BackupError::Io{path, error}};
}

}  // namespace zimbrel::core
