#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/generate/render_error.hpp"
#include "core/state/profile_error.hpp"

namespace zimbrel::core {

// Applying an update. Every variant shows its payload's text unchanged.
struct UpdateError {
  struct Profile {
    ProfileError error;
  };
  struct Backup {
    BackupError error;
  };
  struct Compose {
    std::string message;  // what a failed command or nested step reported
  };
  struct Health {
    std::string message;
  };
  struct Frozen {
    std::string message;
  };
  struct Migration {
    std::string message;  // why the update stopped before anything was replaced
  };
  struct Config {
    RenderError error;
  };
  using Value = std::variant<Profile, Backup, Compose, Health, Frozen, Migration, Config>;
  UpdateError(Value value) : value(std::move(value)) {}  // NOLINT: each variant is an update error

  Value value;
  std::optional<std::string> backup;  // the backup this update took before it failed

  std::string message() const;
  // The inner error's own causes for Profile and Backup; nothing otherwise.
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
