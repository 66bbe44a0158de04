#pragma once

// Backing a hub up into a folder of its own: the deployment's configuration, a dump of the whole
// database server, raw copies of the data stores and manifest.json. The folder and everything in
// it are readable by the owner alone: they hold every secret of the hub.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/backup/data_store.hpp"
#include "core/engine/docker.hpp"
#include "core/progress.hpp"
#include "records/backup_manifest.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

struct BackupOptions {
  std::filesystem::path folder;  // the hub's deployment folder
  std::filesystem::path into;    // the backup's own folder is made inside it
  // The caller's answers about images, shared with its own questions; the engine is asked when none.
  ImageInspections* inspections = nullptr;
};

struct BackupOutcome {
  std::string folder;    // the backup folder
  std::string manifest;  // its manifest.json
  std::vector<std::string> deployment_files;
  std::vector<std::string> warnings;
  std::uint64_t taken_at = 0;
  records::StorageKind storage = records::StorageKind::DockerVolumes;
  bool dumped = false;
  bool postgres_copied = false;
  bool minio_copied = false;
  bool mesh_copied = false;
};

// One data store copied raw.
struct DataStore {
  DataStoreLocation location;
  std::string name;       // the step name
  std::string message;    // the Step text
  std::string subfolder;  // where the copy goes inside the backup folder
  bool operator==(const DataStore&) const = default;
};

// "postgres", "minio", then "mesh" when the hub's mesh is enabled.
std::vector<DataStore> hub_data_stores(const std::filesystem::path& folder, const records::HubConfig& config);

// "deployment-folder" when the database or the object storage keeps its data in a folder.
records::StorageKind backup_storage_kind(const records::HubConfig& config);

// <into>/<project or "hub">-backup-YYYYMMDD-HHMMSS.
std::filesystem::path timestamped_backup_folder(const BackupOptions& options, std::uint64_t taken_at);

// Whether `path` is `folder` or lies inside it, component by component.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies the hub's configuration files and the plain files of configs/ into `target`, each
// owner-only; answers the names copied, sorted.
std::expected<std::vector<std::string>, BackupError> copy_deployment_files(const std::filesystem::path& folder,
                                                                           const std::filesystem::path& target);

// The whole backup. A folder of the same name from an earlier backup is never written into: the
// new one gets a numbered suffix. A backup that fails once its folder is made removes the folder
// again, and its error (Unfinished) says whether that worked.
std::expected<BackupOutcome, BackupError> back_up_hub(const BackupOptions& options,
                                                      ProgressCallback<BackupEvent> progress);

}  // namespace zimbrel::core
