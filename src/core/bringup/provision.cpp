/*
 * Creates the databases and buckets that services newly need, by running compose commands in the
 * deployment folder. provision_new_needs() is the entry that ties the rest together: it makes sure
 * `db` runs and answers, creates the databases one by one through run_psql(), and then has
 * create_buckets() rerun the storage's init container. Engine and SQL failures come back as
 * Compose step errors, while a missing extension is only narrated.
 */
#include "core/bringup/provision.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/backup/database_wait.hpp"
#include "core/bringup/bringup_database.hpp"
#include "core/config/catalogue.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensions[] = {"cube", "vector", "postgis"};


// Trims the text because engine and psql messages tend to end in a newline, and returns an
// unexpected that converts to whichever expected type the caller has.
std::unexpected<StepError> compose_failure(std::string_view message) {
  return std::unexpected(StepError{StepError::Compose{std::string(platform::trim_ascii(message))}});
}

// Compose output lines go on as the step's own output.
ComposeProgress forward_lines(ProgressCallback<ProgressLine> progress) {
  return [progress](const ComposeOutputLine& line) { progress(ProgressLine{line.text, static_cast<std::uint8_t>(line.notice ? 1 : 0)}); };
}


}  // namespace

// PostgreSQL cuts identifiers to 63 bytes, so a longer name would create a database under another
// name than the one looked up.
bool is_plain_database_name(std::string_view name) { return name.size() < 64 && is_valid_service_name(name); }

std::expected<std::string, std::string> run_psql(const fs::path& folder, const records::HubConfig& config,
                                                 std::string_view database, std::string_view sql) {
  // `-t` and `-A` drop headers and padding, so `SELECT 1` prints a bare "1", the text
  // provision_database() compares with. ON_ERROR_STOP makes psql exit with a failure on an SQL
  // error. The statement is one argument of its own and needs no shell quoting.
  auto run = run_with_deadline(engine_in_folder(folder, {"compose", "exec", "-T", "db", "psql", "-v", "ON_ERROR_STOP=1",
                                                         "-U", config.db.postgres_user, "-d", std::string(database),
                                                         "-tAc", std::string(sql)}),
                               engine_limit(EngineWork::statement));
  // Two failures share the error type: the engine command not completing, and psql completing with
  // a failure status, which is answered with its standard error.
  if (!run) return std::unexpected(run.error());
  if (!run->status.success()) return std::unexpected(std::string(platform::trim_ascii(platform::utf8_lossy(run->err))));
  return std::string(platform::trim_ascii(platform::utf8_lossy(run->out)));
}

bool service_is_running(const fs::path& folder, std::string_view service) {
  auto run = run_engine_bounded(engine_in_folder(folder, {"compose", "ps", "--status", "running", "-q", std::string(service)}));
  return run && !platform::trim_ascii(platform::utf8_lossy(run->out)).empty();
}

std::expected<void, StepError> provision_database(const fs::path& folder, const records::HubConfig& config,
                                                  std::string_view name, TextCallback narrate) {
  // Must come before any SQL is built: the name goes into the statements below as a literal and as
  // an unquoted identifier, with no escaping.
  if (!is_plain_database_name(name)) {
    return std::unexpected(StepError{StepError::Refused{
        fmt::format("the database name `{}` is not a plain identifier; create it by hand", name)}});
  }
  // Connects to the `postgres` maintenance database, since the wanted one may not exist yet.
  auto exists = run_psql(folder, config, "postgres", fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name));
  if (!exists) return compose_failure(exists.error());
  // An existing database is left as it is; its role, grants and extensions are not looked at.
  if (*exists == "1") return {};
  narrate(fmt::format("Creating the database {}\u2026", name));
  // Each statement gets its own psql call because CREATE DATABASE cannot run inside a transaction
  // block, which several statements in one `-c` would form. The role comes before the GRANT that
  // names it, and the DO block stands in for the IF NOT EXISTS that CREATE ROLE lacks.
  const std::string statements[] = {
      fmt::format("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{0}') THEN CREATE ROLE {0} LOGIN; "
                  "END IF; END $$",
                  name),
      fmt::format("CREATE DATABASE {}", name),
      fmt::format("GRANT ALL PRIVILEGES ON DATABASE {0} TO {0}", name),
  };
  for (const auto& sql : statements) {
    if (auto done = run_psql(folder, config, "postgres", sql); !done) {
      return compose_failure(fmt::format("creating the database {}: {}", name, done.error()));
    }
  }
  for (std::string_view extension : kExtensions) {
    // Extensions belong to a single database, so this connects to the new one, not to `postgres`.
    // A failure is narrated and the loop goes on, so the step still succeeds without the
    // extension.
    if (auto done = run_psql(folder, config, name, fmt::format("CREATE EXTENSION IF NOT EXISTS {}", extension)); !done) {
      narrate(fmt::format("{}: could not create the {} extension: {}", name, extension, done.error()));
    }
  }
  return {};
}

std::expected<bool, StepError> create_buckets(const fs::path& folder, const records::HubConfig& config,
                                              std::span<const std::string> buckets,
                                              ProgressCallback<ProgressLine> progress) {
  // The emptiness test comes first and saves an engine query when there is nothing to create.
  if (buckets.empty() || !service_is_running(folder, config.minio.host)) return false;
  progress(ProgressLine{
      fmt::format("Creating the bucket{} {}\u2026", buckets.size() == 1 ? "" : "s", fmt::join(buckets, ", ")), 1});
  const std::string& init = config.minio.init_container_host;
  // `--force-recreate` makes the init container run again even though its configuration is
  // unchanged, and `--no-deps` keeps compose from touching the services it depends on.
  const ComposeArgs run_init{"compose", "up", "-d", "--no-deps", "--force-recreate", init};
  if (auto ran = run_compose(run_init, folder, forward_lines(progress)); !ran) {
    return compose_failure(compose_failure_text(run_init, ran.error()));
  }
  // `up -d` returns once the container has started. `compose wait` blocks until it exits and
  // passes on its exit code, which is how a failed bucket creation is noticed.
  const ComposeArgs wait_init{"compose", "wait", init};
  if (auto waited = run_compose(wait_init, folder, forward_lines(progress)); !waited) {
    return compose_failure(
        fmt::format("the buckets could not be created: {}", compose_failure_text(wait_init, waited.error())));
  }
  return true;
}

std::expected<void, StepError> provision_new_needs(const fs::path& folder, const records::HubConfig& config,
                                                   const NewNeeds& needs, ProgressCallback<ProgressLine> progress,
                                                   std::optional<bool> database_running) {
  if (!needs.databases.empty()) {
    // Remembered before anything is started, because it decides at the end whether `db` is stopped
    // again.
    const bool was_running = database_running ? *database_running : service_is_running(folder, "db");
    if (!was_running) {
      const ComposeArgs start_db{"compose", "up", "-d", "--no-deps", "db"};
      auto started = run_compose(start_db, folder, forward_lines(progress));
      if (!started) return compose_failure(compose_failure_text(start_db, started.error()));
    }
    // The wait is not narrated here: a database that starts takes a moment, and says nothing new.
    if (auto ready = wait_for_database_step(folder, config, "database", discard_step_event); !ready) {
      return compose_failure(ready.error().message());
    }
    const auto narrate = narrate_as_line(progress);
    for (const auto& name : needs.databases) {
      // The first database that fails ends the step: later databases and the buckets are not
      // attempted.
      if (auto made = provision_database(folder, config, name, narrate); !made) return made;
    }
    // Only a `db` started here is stopped. The result is dropped on purpose, as the databases
    // exist by then and a failed stop does not undo them.
    if (!was_running) (void)run_compose({"compose", "stop", "db"}, folder, forward_lines(progress));
  }
  // A false answer, meaning the init container was not run, is not a failure; only an error is
  // passed on.
  if (auto made = create_buckets(folder, config, needs.buckets, progress); !made) return std::unexpected(made.error());
  return {};
}

}  // namespace zimbrel::core
