/*
 * Stops a database that was started only for a step's own work, without cutting off a server that
 * still sets up its data. The decision is made in stop_started_database from callbacks, so it
 * needs no engine itself; StartedDatabase supplies callbacks that run compose commands and hands
 * the whole to a signal guard. The ready flag is shared between the holder and the guard's
 * function, and once set it skips the wait.
 */
#include "core/backup/started_database.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

using namespace std::chrono_literals;

std::string left_running(std::string_view why, std::string_view how, std::string_view folder) {
  return fmt::format("the database it had started was left running{}: {}`zimbrel stop {}` stops it", why, how, folder);
}

}  // namespace

std::string stop_started_database(const DatabaseStopSteps& steps, bool known_ready,
                                  std::chrono::milliseconds wait_limit, std::string_view folder) {
  if (!known_ready) {
    const auto began = steps.now();
    for (;;) {
      // Only a definite "not running" ends the wait as done. An unknown answer falls through to
      // the connection test and another round, because the database may still be up.
      if (const auto runs = steps.runs(); runs && !*runs) return {};
      if (steps.accepts_connections()) break;
      // The limit is tested after both questions, so even a limit of zero gives the server one
      // look. On timeout the database is left running on purpose.
      if (steps.now() - began > wait_limit) {
        return left_running(fmt::format(", still setting up its data after {}", limit_text(wait_limit)),
                            "stopping it before it accepts connections would leave its data unusable; once it does, ",
                            folder);
      }
      if (steps.pause) {
        steps.pause();
      } else {
        std::this_thread::sleep_for(250ms);
      }
    }
  }
  if (auto stopped = steps.stop(); !stopped) return left_running(fmt::format(" ({})", stopped.error()), "", folder);
  return {};
}

std::chrono::milliseconds database_setup_wait_limit() {
  // The engine's limit counts only below a minute: 20 s stays 20 s, while 5 min becomes 60 s.
  return std::min<std::chrono::milliseconds>(engine_limit(EngineWork::database_wait), 60s);
}

std::chrono::milliseconds database_signal_stop_limit() {
  return std::min<std::chrono::milliseconds>(engine_limit(EngineWork::stop), 60s);
}

StartedDatabase::StartedDatabase(const std::filesystem::path& folder, const records::HubConfig& config) {
  // Everything the stop needs is made now: after a signal only its children run.
  struct Commands {
    platform::Command runs;
    platform::Command accepts;
    platform::Command stop;
  };
  // Held by a shared pointer that the guard's function copies, so the commands outlive this
  // constructor.
  auto commands = std::make_shared<const Commands>(Commands{
      engine_in_folder(folder, {"compose", "ps", "--status", "running", "-q", "db"}),
      engine_in_folder(folder,
                       {"compose", "exec", "-T", "db", "pg_isready", "-h", "127.0.0.1", "-U", config.db.postgres_user}),
      engine_in_folder(folder, {"compose", "--ansi", "never", "stop", "db"}),
  });
  const std::string shown = platform::utf8_lossy(folder.string());
  // The function gets its own copy of the pointer to the flag, not of its value: a later ready()
  // is seen when the signal comes.
  guard_.emplace([commands, ready = ready_, shown] {
    DatabaseStopSteps steps;
    steps.runs = [&]() -> std::optional<bool> {
      auto listed = run_engine_child(commands->runs, engine_limit(EngineWork::compose_query));
      // A failed query must not read as "not running", which would end the stop with the database
      // still up.
      if (!listed || !listed->status.success()) return std::nullopt;
      // With -q the listing is container ids only, so blank output means that no `db` container
      // runs.
      return !platform::trim_unicode(platform::utf8_lossy(listed->out)).empty();
    };
    steps.accepts_connections = [&] {
      auto answered = run_engine_child(commands->accepts, engine_limit(EngineWork::compose_query));
      return answered && answered->status.success();
    };
    steps.stop = [&]() -> std::expected<void, std::string> {
      const auto limit = database_signal_stop_limit();
      auto stopped = run_engine_child(commands->stop, limit);
      if (!stopped) return std::unexpected(engine_run_error_text(commands->stop, stopped.error()));
      if (!stopped->status.success()) return std::unexpected("docker compose stop failed: " + child_failure_text(*stopped));
      return {};
    };
    return stop_started_database(steps, ready->load(), database_setup_wait_limit(), shown);
  });
}

}  // namespace zimbrel::core
