#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/state/profile_error.hpp"

namespace zimbrel::core {

// Checking a backup against a hub, and restoring it.
struct RestoreError {
  struct NotAHub {
    std::filesystem::path folder;
  };
  struct Profile {
    ProfileError error;
  };
  struct NoManifest {
    std::filesystem::path folder;  // the backup folder
  };
  struct Manifest {
    std::string message;  // the reader's error
  };
  struct Format {
    std::uint32_t format;  // what the backup records
  };
  struct Blocked {
    std::vector<std::string> reasons;
  };
  struct Backup {
    BackupError error;
  };
  struct Engine {
    std::string message;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
  };
  // A failure after the data was copied aside: the error, and the volumes that hold the copies.
  struct Kept {
    std::shared_ptr<const RestoreError> error;
    std::vector<std::string> volumes;
  };
  using Value = std::variant<NotAHub, Profile, NoManifest, Manifest, Format, Blocked, Backup, Engine, Io, Kept>;
  Value value;

  // The one backup format this version reads, and the manifest's file name.
  static constexpr std::uint32_t kReadsFormat = 1;
  static constexpr const char* kManifestName = "manifest.json";

  std::string message() const;
  // The backup error's own causes for Backup, the operating system's error for Io.
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

// "the volume `a`", "the volumes `a` and `b`", "the volumes `a`, `b` and `c`".
std::string kept_volumes_text(const std::vector<std::string>& volumes);

}  // namespace zimbrel::core
