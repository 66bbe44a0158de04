#pragma once

// A backup folder checked against the hub it is to be restored into, before anything is touched:
// the manifest, the services and images on both sides, the database role, names and majors, what
// the folder holds for the parts selected, and whether its dump would run anything but SQL.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backup/backed_services.hpp"
#include "core/restore/restore_error.hpp"
#include "records/backup_manifest.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

struct RestoreRequest {
  std::filesystem::path folder;  // the hub
  std::filesystem::path backup;  // the folder holding manifest.json
  bool raw = false;              // copy postgres/data back instead of replaying the dump
  bool postgres = true;
  bool minio = true;
};

struct DatabaseImages {
  std::string service = "db";
  std::string backup_image;
  std::string image;
  bool differs = false;
  bool operator==(const DatabaseImages&) const = default;
};

// What the backup folder holds, looked at without following links.
struct BackupFolderContents {
  bool dump = false;            // postgres/dump.sql is a regular file
  bool data = false;            // postgres/data/PG_VERSION is a regular file
  bool object_storage = false;  // minio/data is a folder
  std::vector<std::string> links;  // those paths (or their folders) that are symbolic links
  bool operator==(const BackupFolderContents&) const = default;
};

struct BackupCheck {
  records::BackupManifest manifest;
  std::vector<BackupServiceRow> services;
  std::vector<records::ServiceName> without_backup;
  DatabaseImages database;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::optional<std::string> hub_identifier;
  std::optional<std::string> server_version;
  bool same_hub = false;
  bool uses_folders = false;
  BackupFolderContents contents;
};

// The hub's side of the majors and what the dump screen found, as the findings take them.
struct FindingFacts {
  std::optional<std::uint32_t> backup_major;
  std::optional<std::uint32_t> hub_major;
  std::optional<std::string> dump_refusal;  // why the dump cannot be replayed safely
};

// The hub's images are asked about through `inspections` when one is given.
std::expected<BackupCheck, RestoreError> check_backup_against_hub(const RestoreRequest& request,
                                                                  ImageInspections* inspections = nullptr);

// The most a backup's manifest.json is read of: it lists services, images and warnings.
inline constexpr std::size_t kManifestFileLimit = std::size_t{16} << 20;

// The backup's manifest; one that is missing, too large, not UTF-8 or malformed is refused.
std::expected<records::BackupManifest, RestoreError> read_backup_manifest(const std::filesystem::path& backup);
BackupFolderContents backup_folder_contents(const std::filesystem::path& backup);

// Fills `problems` and `warnings` of a check whose rows, contents and flags are set.
void restore_findings(BackupCheck& check, const records::HubConfig& config, const RestoreRequest& request,
                      const FindingFacts& facts);

// Whether the hub path a manifest records is this hub's folder, both resolved (links, relative
// folders).
bool recorded_path_is_hub(const std::string& recorded, const std::filesystem::path& folder);

// The first word of a version text that reads as a major ("postgres (PostgreSQL) 16.4" gives 16).
std::optional<std::uint32_t> parse_server_major(std::string_view text);
std::optional<std::uint32_t> backup_data_major(const std::filesystem::path& backup);

// The note a backup leaves when it copied the database files from a running server.
inline constexpr std::string_view kCopiedFromRunningServer =
    "postgres/data was copied from a running server; use postgres/dump.sql to restore.";

}  // namespace zimbrel::core
