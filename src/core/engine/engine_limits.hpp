#pragma once

// How long each kind of engine and git run may take before its process group is killed, and the
// texts that say so. Every limit is in this one table.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zimbrel::core {

enum class EngineWork {
  version,        // the program's own "--version": 10 s
  query,          // "version", "info", "ps", inspections, volume and network queries: 10 s
  compose_query,  // "compose config", "compose ps", a short command through "compose exec": 30 s
  removal,        // removing one container or volume: 60 s
  statement,      // one SQL statement through "compose exec psql": 2 min
  restart,        // restarting one container: 120 s
  stop,           // "compose stop", "down", "rm", "kill": 5 min
  start,          // "compose up", "start", "restart", "create": 15 min (it may pull what is missing)
  wait,           // "compose wait" for a one-off container: 15 min
  pull,           // "compose pull", "pull": 30 min
  job,            // a one-off job of the program's own ("compose run", "compose exec" of a script): 30 min
  dump,           // a database dump: 2 h
  replay,         // a dump replayed into the database: 10 min and 1 s per MiB of the dump
  copy,           // a copy of a data store: 10 min and 1 s per MiB copied; 2 h when the size is unknown
  database_wait,  // the wait until the database accepts connections: its healthcheck's budget and 1 min: 3 min
};

// The database's own healthcheck in the compose file: a try every 3 s, 40 tries before it is unhealthy.
inline constexpr std::chrono::seconds kDatabaseHealthInterval{3};
inline constexpr int kDatabaseHealthRetries = 40;

// The work an engine argument list does, read from its subcommand (options of "compose" skipped).
EngineWork engine_work(std::span<const std::string> args);

// The limit of that work; the measurable kinds scale with the bytes they carry.
std::chrono::milliseconds engine_limit(EngineWork work, std::optional<std::uintmax_t> bytes = std::nullopt);
// engine_limit of engine_work.
std::chrono::milliseconds engine_limit_for(std::span<const std::string> args);

// Whether a run of that length is long enough to be announced before it starts.
bool limit_is_long(std::chrono::milliseconds limit);

// "docker compose up", "docker image inspect", "docker run": the engine command a user would type,
// from its arguments ("docker" whichever engine runs).
std::string engine_command_label(std::span<const std::string> args);

// "15 min", "2 h", "90 s": a limit as its largest whole unit.
std::string limit_text(std::chrono::milliseconds limit);

// "docker info did not answer within 10s".
std::string engine_silence_text(std::string_view label, std::chrono::milliseconds limit);
// "docker compose up did not answer within 15 min; `zimbrel doctor` checks the engine".
std::string engine_timeout_text(std::string_view label, std::chrono::milliseconds limit);

// "docker compose pull may take up to 30 min; it is stopped after that."
std::string engine_limit_notice(std::string_view label, std::chrono::milliseconds limit);

enum class GitWork {
  version,  // "git --version": 10 s
  local,    // status, branches, revisions and checkouts of a local repository: 60 s
  fetch,    // a fetch from the remote: 60 s
  clone,    // a clone: 10 min (a remote that sends nothing for 60 s ends it sooner, over HTTP)
};

std::chrono::milliseconds git_limit(GitWork work);

// "git clone did not answer within 10 min: the remote may be unreachable".
std::string git_timeout_text(std::string_view command, std::chrono::milliseconds limit);

}  // namespace zimbrel::core
