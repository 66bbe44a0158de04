#pragma once

// A backup's manifest.json: the hub, its services and infrastructure images, its database and
// what the backup holds, and the strict reader that takes it back for a restore.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_reader.hpp"
#include "records/json_record.hpp"
#include "records/service_name.hpp"

namespace zimbrel::records {

// Where a hub keeps its data: "docker-volumes" or "deployment-folder".
enum class StorageKind { DockerVolumes, DeploymentFolder };

struct ManifestHub {
  std::optional<std::string> identifier;
  std::string coord_server;
  std::string project;
  std::string path;
  std::optional<std::string> id;  // the hub's id, which stays with it wherever its folder goes
  friend bool operator==(const ManifestHub&, const ManifestHub&) = default;
};

// One of the hub's services when the backup was taken.
struct ManifestService {
  ServiceName id;
  std::string host;
  std::string image;
  std::optional<std::string> image_id;
  std::vector<std::string> repo_digests;
  std::vector<std::string> databases;
  friend bool operator==(const ManifestService&, const ManifestService&) = default;
};

// The image of one infrastructure container ("db", the gateway, ...).
struct ManifestImage {
  std::string service;
  std::string image;
  std::optional<std::string> image_id;
  friend bool operator==(const ManifestImage&, const ManifestImage&) = default;
};

struct ManifestPostgres {
  std::string user;
  std::optional<std::string> server_version;
  friend bool operator==(const ManifestPostgres&, const ManifestPostgres&) = default;
};

struct BackupContents {
  bool dumped = false;
  bool postgres_copied = false;
  bool minio_copied = false;
  bool mesh_copied = false;
  std::vector<std::string> deployment_files;
  std::vector<std::string> warnings;
  friend bool operator==(const BackupContents&, const BackupContents&) = default;
};

// A restore of the hub that was cut short and not finished when the backup was taken: the hub's
// data may then be partly that restore's backup and partly what the hub held before.
struct ManifestRestore {
  std::optional<std::string> backup;       // the backup it restored from; none when its record could not be read
  std::vector<std::string> safety_copies;  // the volumes keeping the data it replaced
  friend bool operator==(const ManifestRestore&, const ManifestRestore&) = default;
};

struct BackupManifest {
  std::uint32_t format = 0;
  std::string zimbrel_version;
  std::uint64_t taken_at = 0;
  StorageKind storage = StorageKind::DockerVolumes;
  ManifestHub hub;
  std::vector<ManifestService> services;
  std::vector<ManifestImage> infrastructure;
  ManifestPostgres postgres;
  BackupContents contents;
  // Written only when a restore stood unfinished; manifests without it read as none.
  std::optional<ManifestRestore> restore_cut_short;
  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

std::string_view storage_kind_text(StorageKind kind);

const RecordSpec<ManifestHub>& json_record_spec(std::type_identity<ManifestHub>);
// The service's `id` becomes a lasting service name as soon as it is read.
const RecordSpec<ManifestService>& json_record_spec(std::type_identity<ManifestService>);
const RecordSpec<ManifestImage>& json_record_spec(std::type_identity<ManifestImage>);
const RecordSpec<ManifestPostgres>& json_record_spec(std::type_identity<ManifestPostgres>);
const RecordSpec<BackupContents>& json_record_spec(std::type_identity<BackupContents>);
const RecordSpec<ManifestRestore>& json_record_spec(std::type_identity<ManifestRestore>);

[[nodiscard]] bool read_backup_manifest_json(JsonReader& reader, BackupManifest& out);
// A storage text, or an object whose one member is named by it and holds null.
[[nodiscard]] bool deserialize_storage_kind(JsonReader& reader, StorageKind& out);

}  // namespace zimbrel::records
