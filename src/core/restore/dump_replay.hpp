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

#include "core/restore/dump_screen.hpp"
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

// Has the screen hand the lines that begin statements to line_keeping_role_password: a row of a
// table's data that reads like that statement is data, and passes as it is.
void keep_role_password(DumpScreen& screen, std::string role);

// A statement line of the dump that drops a role or a database: `DROP ROLE [IF EXISTS] name;` or
// `DROP DATABASE [IF EXISTS] name;`, the name bare or quoted as pg_dump quotes it.
struct DumpDrop {
  enum class Kind { role, database };
  Kind kind;
  std::string name;  // as the cluster spells it: a bare name in lower case, a quoted one unquoted
  bool operator==(const DumpDrop&) const = default;
};
std::optional<DumpDrop> dump_drop_statement(std::string_view line);

// The roles and the databases the statements of a dump drop, each once, in the dump's order.
struct DumpDrops {
  std::vector<std::string> roles;
  std::vector<std::string> databases;
  bool operator==(const DumpDrops&) const = default;
};
// Reads the dump through the screen; what a refused or unreadable dump said before it stopped.
DumpDrops read_dump_drops(const std::filesystem::path& script);

// An identifier quoted for SQL, and a text as an SQL string literal.
std::string sql_identifier(std::string_view name);
std::string sql_literal(std::string_view text);

// The query, run in the database the replay connects to, that names which of the dump's roles
// stand here other than the role the replay connects as ("r" and the name), and which of the
// databases the dump drops stand here and can be connected to ("d" and the name, "o" for one that
// such a role owns): one a line.
std::string standing_drops_query(const DumpDrops& drops);
struct StandingDrops {
  std::vector<std::string> roles;
  std::vector<std::string> databases;
  std::vector<std::string> owned_databases;  // databases the roles own, among `databases`
};
StandingDrops read_standing_drops(std::string_view listing);

// The text the replay's psql gives: a line with "psql:<stdin>:N: " before the message it prints
// for a failed statement, then the statement itself as "STATEMENT:  …" (--echo-errors).
struct ReplayFailure {
  std::string error;      // the message after "ERROR:", e.g. `role "x" cannot be dropped …`
  std::string statement;  // the first line of the statement that failed
  bool operator==(const ReplayFailure&) const = default;
};

// The line with each `PASSWORD '…'` literal's content left out.
std::string without_password_literals(std::string_view line);

// Counts one standard-error line of psql; blank lines are dropped, every other line is reported
// with the passwords it quotes left out. The first failed statement that counts is kept.
struct PsqlErrorReader {
  ProgressCallback<RestoreEvent> progress;
  std::uint32_t count = 0;
  bool ended = false;  // a line that is not UTF-8 ends the reading
  std::optional<ReplayFailure> first_failure = {};
  bool awaiting_statement = false;  // the statement of first_failure is still to come
  void operator()(std::string_view line);
};

struct ReplayOutcome {
  std::uint32_t errors = 0;  // statements that failed
  std::optional<ReplayFailure> first_failure;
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

// Replays postgres/dump.sql of the backup; answers the number of statements that failed and the
// first of them. What an earlier restore left owned by the roles the dump drops, in the databases
// it drops, goes first, as dropping those roles needs.
std::expected<ReplayOutcome, RestoreError> replay_dump(const std::filesystem::path& folder,
                                                       const std::filesystem::path& backup,
                                                       const records::HubConfig& config,
                                                       ProgressCallback<RestoreEvent> progress);

}  // namespace zimbrel::core
