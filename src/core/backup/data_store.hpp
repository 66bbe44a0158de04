#pragma once

// Where a hub keeps a data store, how the engine names it, and the pieces every engine child of
// the backup and of the restore shares: the command it starts from and the events it reports.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "core/backup/backup_error.hpp"
#include "core/progress.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

// Where a data store of a hub lives: a folder on this machine, or a compose volume by its key.
struct DataStoreLocation {
  struct HostFolder {
    std::filesystem::path path;
    bool operator==(const HostFolder&) const = default;
  };
  struct EngineVolume {
    std::string key;
    bool operator==(const EngineVolume&) const = default;
  };
  std::variant<HostFolder, EngineVolume> value;
  bool operator==(const DataStoreLocation&) const = default;
};

// A non-empty bind path (leading "./" removed, joined onto the folder), else the volume.
DataStoreLocation data_store_location(const std::filesystem::path& folder, const std::optional<std::string>& mount,
                                      const std::string& volume_name);

// What a container mounts for a store: an engine volume by its engine name, or a host folder.
struct StoreMount {
  enum class Kind { Volume, Folder };
  Kind kind = Kind::Volume;
  std::string source;  // the volume's name, or the folder's canonical path
  bool operator==(const StoreMount&) const = default;
};

// The `--mount` value that puts the store at `target` in a container: comma-separated fields,
// each quoted as CSV wants when it holds a comma or a quote, so that no path can add a field.
std::string mount_option(const StoreMount& mount, std::string_view target, bool read_only);

// The mount for the store: a folder that exists (links followed) by its canonical path; a volume
// under the name compose gives it in this deployment, when the engine has it. Nothing when the store
// does not exist yet. The engine programs that cannot be run are errors.
std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(const std::filesystem::path& folder,
                                                                             const DataStoreLocation& location);

// The engine names that `compose config` gives the deployment's volumes, by volume key; empty when
// the run fails or its answer does not read. Only a program that cannot be run is an error.
std::expected<std::map<std::string, std::string>, BackupError> compose_volume_names(
    const std::filesystem::path& folder);
// The `volumes` members of a `compose config --format json` answer that carry a text `name`.
std::map<std::string, std::string> compose_volume_names_from_config(std::string_view config);
// The same names read from the text of the deployment's compose file, for the project compose runs
// it under: a volume's `name`, else its key when it is external, else "{project}_{key}". Nothing when
// the text leaves a name for compose to work out (an interpolation, an include, a merge key) or holds
// what this does not read (a repeated key, an entry of another form): compose is asked then.
std::optional<std::map<std::string, std::string>> compose_volume_names_from_file(std::string_view compose_text,
                                                                                 std::string_view project);
// compose_volume_names_from_file of the folder's compose file under the folder's project.
std::optional<std::map<std::string, std::string>> compose_file_volume_names(const std::filesystem::path& folder);
// The engine's name of a compose volume: the one the names give its key, else "{project}_{key}".
std::string compose_volume_engine_name(const std::filesystem::path& folder, const std::string& key,
                                       const std::map<std::string, std::string>& volume_names);
// resolve_compose_volume with the volume names already read: a key without one gets
// "{project}_{key}". Several stores thus share one `compose config` run.
std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(
    const std::filesystem::path& folder, const DataStoreLocation& location,
    const std::map<std::string, std::string>& volume_names);

// compose_volume_names of one deployment, asked of the engine once for as long as the files compose
// reads there (its compose files, ".env" and every "*.env" file) keep the bytes they had then. A run
// that failed is asked again.
class VolumeNamesMemo {
 public:
  explicit VolumeNamesMemo(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<std::map<std::string, std::string>, BackupError> names();

 private:
  using FileBytes = std::map<std::string, std::optional<std::string>>;
  std::filesystem::path folder_;
  std::optional<FileBytes> read_at_;  // the files as they were when the names were read
  std::map<std::string, std::string> names_;
};
// resolve_compose_volume with the names from the memo, asked only for a store in a volume.
std::expected<std::optional<StoreMount>, BackupError> resolve_compose_volume(const std::filesystem::path& folder,
                                                                             const DataStoreLocation& location,
                                                                             VolumeNamesMemo& names);

// A new command of the chosen engine's program; every child of the backup and the restore starts
// from it.
platform::Command backup_engine_command();

// BackupEvent Step and Line (kind 0) from copies of the texts.
void report_backup_step(ProgressCallback<BackupEvent> progress, std::string_view step, std::string_view text);
void report_backup_line(ProgressCallback<BackupEvent> progress, std::string_view step, std::string_view text);

// An Io error naming the path.
BackupError backup_error_with_path(const std::filesystem::path& path, std::error_code error);

}  // namespace zimbrel::core
