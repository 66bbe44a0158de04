#pragma once

// A backup's dump replayed into the hub's running `db` service through psql, screened so that
// psql runs its SQL and nothing else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/restore/restore_error.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// A psql error line that replaying over a live cluster always gives: the role it connects as, or
// something the cluster already has. Any other error is a statement that did not run.
bool is_expected_psql_error(std::string_view line);

// The dump's `ALTER ROLE <role> WITH … PASSWORD '…';` line without its password: the role the hub
// connects as keeps the password the hub holds, whichever hub's backup is replayed (the replay's
// own reconnections and the hub's services log in with it). Nothing for any other line.
std::optional<std::string> line_keeping_role_password(std::string_view line, std::string_view role);

// Counts one standard-error line of psql; blank lines are dropped, every other line is reported.
struct PsqlErrorReader {
  ProgressCallback<RestoreEvent> progress;
  std::uint32_t count = 0;
  bool ended = false;  // a line that is not UTF-8 ends the reading
  void operator()(std::string_view line);
};

// The engine's arguments of the replay: psql in a one-off container of the `db` service named
// `name`, with the hub's mark label when it has one, connecting to the service as `user`.
std::vector<std::string> replay_run_args(const std::string& name, const std::string& user, const std::string& database,
                                         const std::optional<std::string>& label);

// The query whose answer missing_cluster_databases reads.
inline constexpr const char* kClusterDatabasesQuery =
    "SELECT datname FROM pg_database WHERE datname IN ('template1', 'postgres')";

// Of `template1` and `postgres`, those a listing of database names (one a line) lacks.
std::vector<std::string> missing_cluster_databases(std::string_view listing);

// The statement that makes one of them again, empty: `template1` as a template, from `template0`.
std::string cluster_database_statement(const std::string& name);

// Replays postgres/dump.sql of the backup; answers the number of statements that failed.
std::expected<std::uint32_t, RestoreError> replay_dump(const std::filesystem::path& folder,
                                                       const std::filesystem::path& backup,
                                                       const records::HubConfig& config,
                                                       ProgressCallback<RestoreEvent> progress);

}  // namespace zimbrel::core
