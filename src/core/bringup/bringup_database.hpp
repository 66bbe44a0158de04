#pragma once

// A hub's database at bring-up: the wait until the database accepts connections, and the
// preparation of services' databases for the builds they run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/backup/backup_error.hpp"
#include "core/bringup/bringup_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

inline constexpr std::chrono::seconds kDatabaseWaitLimit{60};

// Runs `pg_isready` (over TCP) in the `db` container every 250 ms until it succeeds; after the first failure
// sends "Waiting for the database to accept connections…" once. An attempt failing after the limit
// has passed ends the wait.
std::expected<void, BackupError> wait_for_database(const std::filesystem::path& folder,
                                                   const records::HubConfig& config,
                                                   ProgressCallback<StartEvent> progress,
                                                   std::chrono::milliseconds limit = kDatabaseWaitLimit);

// Runs the preparation job of every service whose image build the lock has not recorded as
// prepared, the database started alone first; records each build prepared. Any failure refuses.
std::expected<void, StartError> prepare_service_databases(const std::filesystem::path& folder,
                                                          const records::HubConfig& config,
                                                          ProgressCallback<StartEvent> progress);

}  // namespace zimbrel::core
