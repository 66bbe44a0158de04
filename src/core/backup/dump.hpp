#pragma once

// The database dump of a backup, and the small compose operations on a hub's `db` service that
// the backup, the restore and the backup check are built from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Whether compose lists the service as running; a listing that failed is the error.
std::expected<bool, BackupError> service_is_running(const std::filesystem::path& folder, const std::string& service);

// "compose --ansi never" and the arguments, its output lines reported under `step` after it ended.
std::expected<void, BackupError> run_compose_step(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args, std::string_view step,
                                                  ProgressCallback<BackupEvent> progress);

// `postgres --version` in the running `db` container, trimmed; nothing when it cannot be had.
std::optional<std::string> database_server_version(const std::filesystem::path& folder);

struct DumpOutcome {
  bool was_running = false;               // the database ran when the dump began
  std::optional<std::string> server_version;
  std::uint64_t bytes = 0;
  // Why nothing was dumped: what the database's store lacks (it is missing, or holds no database);
  // nothing was started.
  std::optional<std::string> no_data;
};

// "there is no database to dump: " and what the store lacks.
std::string no_database_to_dump(std::string_view detail);

// What the store of a database that does not run holds.
struct DatabaseData {
  enum class Kind { Present, None, Unknown };
  Kind kind = Kind::Unknown;
  std::string detail;  // None: what the store lacks; Unknown: why it could not be told
};

// The database's files looked at in a throwaway container of the copy image, the store mounted
// read-only: a store that does not exist, or one without PG_VERSION, holds no database. Only an
// engine program that cannot be run is an error.
std::expected<DatabaseData, BackupError> database_data(const std::filesystem::path& folder,
                                                       const records::HubConfig& config);

// Writes `postgres/dump.sql` in the backup folder with pg_dumpall, straight from the child into the
// owner-only file. A database that was not running is started for it and stopped again, also when
// the dump fails, and also after a terminating signal; never before it has set up a new data
// folder. One that was not running and has no data to dump is not started: the outcome says why.
std::expected<DumpOutcome, BackupError> dump_database(const std::filesystem::path& folder,
                                                      const records::HubConfig& config,
                                                      const std::filesystem::path& backup_folder,
                                                      ProgressCallback<BackupEvent> progress);

}  // namespace zimbrel::core
