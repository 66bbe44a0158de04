#pragma once

// The wait until a hub's database accepts connections, before a dump, a restore or a bring-up step
// that needs it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/backup/backup_error.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// One `pg_isready` (over TCP) in the `db` container: whether the database accepts connections now.
// Only a child that cannot be run is an error.
std::expected<bool, BackupError> database_accepts_connections(const std::filesystem::path& folder,
                                                              const records::HubConfig& config);

// The line that starts the wait: "Waiting for the database to accept connections (up to 180s)…".
std::string database_wait_text(std::chrono::milliseconds limit);

// Runs `pg_isready` (over TCP) in the `db` container every 250 ms until it succeeds; after the first failure
// sends database_wait_text once. An attempt failing after the limit has passed ends the wait.
std::expected<void, BackupError> wait_for_database(const std::filesystem::path& folder,
                                                   const records::HubConfig& config,
                                                   ProgressCallback<ProgressLine> progress,
                                                   std::chrono::milliseconds limit = engine_limit(EngineWork::database_wait));

// The readiness wait as a step of another operation: its lines go out as Line events under `step`.
std::expected<void, BackupError> wait_for_database_step(const std::filesystem::path& folder,
                                                        const records::HubConfig& config, std::string_view step,
                                                        ProgressCallback<BackupEvent> progress);

}  // namespace zimbrel::core
