#pragma once

// Rolling a hub back to the exact images (and, when the change rewrote them, the files) that its
// lock recorded before its last change of images. Plain file work: nothing is pulled or started.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/update/rollback_error.hpp"

namespace zimbrel::core {

struct RollbackChange {
  std::string service;
  std::string from;  // the reference it runs now
  std::string to;    // the exact reference it goes back to
  bool operator==(const RollbackChange&) const = default;
};

struct RollbackRecord {
  std::uint64_t recorded_at = 0;
  std::string reason;
  std::vector<RollbackChange> changes;   // in the order of the hub's containers
  std::vector<std::string> unrollable;   // no exact earlier image is known for these
  std::vector<std::string> warnings;
  std::optional<std::string> files;      // the saved generation to put back
  std::optional<std::string> backup;     // the backup taken before the change undone
  bool operator==(const RollbackRecord&) const = default;
};

// What a rollback would put back. The state gone back to is the newest history entry when the hub
// no longer runs what that entry records (an update stopped half-way), else the entry before it.
// Reads only.
std::expected<RollbackRecord, RollbackError> plan_rollback(const std::filesystem::path& folder);

// Writes the plan into the hub's files and freezes what it put back. A hub whose files cannot be
// regenerated as they are is refused before anything is written.
std::expected<void, RollbackError> write_rollback(const std::filesystem::path& folder, const RollbackRecord& record);

// The `rollback --json` document.
nlohmann::ordered_json write_rollback_record_json(const RollbackRecord& record);

}  // namespace zimbrel::core
