/*
 * Writes a hub's databases as SQL into `postgres/dump.sql` of a backup folder by running
 * `pg_dumpall` in the `db` container. A database that is already running is dumped as it stands;
 * one that is not is first checked for data, then started, awaited, dumped and stopped again. The
 * small functions each put one question or command to the engine, and dump_database sets their
 * order and owns the undoing of the start.
 */
#include "core/backup/dump.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/backup/backup_child.hpp"
#include "core/backup/data_store.hpp"
#include "core/backup/database_wait.hpp"
#include "core/backup/leftover_runs.hpp"
#include "core/backup/started_database.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/state/hub_mark.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

std::expected<bool, BackupError> service_is_running(const std::filesystem::path& folder, const std::string& service) {
  auto output = run_engine_child(engine_in_folder(folder, {"compose", "ps", "--status", "running", "-q", service}),
                                 engine_limit(EngineWork::compose_query));
  if (!output) return std::unexpected(engine_failure("docker compose ps", output.error()));
  // A query that failed answers nothing: taking it for "not running" would start and stop a
  // database that runs.
  if (!output->status.success()) {
    return std::unexpected(BackupError{BackupError::Step{"docker compose ps", child_failure_text(*output)}});
  }
  // With `-q` the listing holds container ids alone, so any text left after trimming means the
  // service runs.
  return !platform::trim_unicode(platform::utf8_lossy(output->out)).empty();
}

std::expected<void, BackupError> run_compose_step(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args, std::string_view step,
                                                  ProgressCallback<BackupEvent> progress) {
  // `--ansi` is an option of compose itself and has to stand before the subcommand: {"stop", "db"}
  // becomes `compose --ansi never stop db`.
  std::vector<std::string> full{"compose", "--ansi", "never"};
  full.insert(full.end(), args.begin(), args.end());
  auto output = run_backup_child(engine_in_folder(folder, std::move(full)), step, progress);
  if (!output) return std::unexpected(output.error());
  if (output->status.success()) return {};
  return std::unexpected(BackupError{BackupError::Step{
      "docker compose", std::string(platform::trim_unicode(output->stdout_text + output->stderr_text))}});
}

std::optional<std::string> database_server_version(const std::filesystem::path& folder) {
  // `postgres --version` prints the program's version without connecting, so the container has to
  // run but the server need not accept connections yet. Failures give nothing rather than an
  // error, since the version is only reported alongside the dump.
  auto output = run_engine_child(engine_in_folder(folder, {"compose", "exec", "-T", "db", "postgres", "--version"}),
                                 engine_limit(EngineWork::compose_query));
  if (!output || !output->status.success()) return std::nullopt;
  const std::string text(platform::trim_unicode(platform::utf8_lossy(output->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string no_database_to_dump(std::string_view detail) {
  return fmt::format("there is no database to dump: {}", detail);
}

// Looks into the store from a throwaway container that mounts it read-only, so one test serves a
// volume and a host folder alike. A store that does not exist is answered before any container
// runs.
std::expected<DatabaseData, BackupError> database_data(const std::filesystem::path& folder,
                                                       const records::HubConfig& config) {
  const DataStoreLocation location = data_store_location(folder, config.db.mount, config.db.volume_name);
  const auto* volume = std::get_if<DataStoreLocation::EngineVolume>(&location.value);
  const std::string store = volume != nullptr
                                ? fmt::format("the volume `{}`", volume->key)
                                : platform::utf8_lossy(std::get<DataStoreLocation::HostFolder>(location.value).path.string());
  // The volume's engine name as the compose file gives it, else as compose works it out.
  const auto names = compose_file_volume_names(folder);
  auto mount = names ? resolve_compose_volume(folder, location, *names) : resolve_compose_volume(folder, location);
  if (!mount) return std::unexpected(mount.error());
  if (!*mount) {
    return DatabaseData{DatabaseData::Kind::None,
                        volume != nullptr ? fmt::format("{} does not exist yet \u2014 the hub has never been started", store)
                                          : fmt::format("{} does not exist yet \u2014 nothing has been stored", store)};
  }
  // Under a name of its own and the hub's mark, as the copies run: a signal, or the next holder of
  // the hub, removes it.
  const std::string name = run_container_name(kCopyContainerPrefix);
  const platform::RemovalOnSignal remove_on_signal(engine_in_folder(folder, {"rm", "--force", name}));
  std::vector<std::string> args{"run", "--rm", "--name", name};
  for (std::string& option : hub_object_label_options(read_hub_mark(folder), folder)) args.push_back(std::move(option));
  // `test` replaces the image's entrypoint, so what follows the image name is its arguments: `test
  // -s /source/PG_VERSION` succeeds when that file exists and is not empty. PostgreSQL keeps this
  // file at the top of a data folder it has set up.
  for (std::string arg : {std::string("--mount"), mount_option(**mount, "/source", true), std::string("--entrypoint"),
                          std::string("test"), std::string(kRsyncImage), std::string("-s"),
                          std::string("/source/PG_VERSION")}) {
    args.push_back(std::move(arg));
  }
  // The copy image may have to be pulled first, as a start pulls what is missing.
  auto probed = run_engine_child(engine_in_folder(folder, std::move(args)), engine_limit(EngineWork::start));
  if (!probed) return std::unexpected(engine_failure("docker run", probed.error()));
  if (probed->status.success()) return DatabaseData{DatabaseData::Kind::Present, {}};
  // `test` exits with 1 when its condition is false. Docker reports its own failures with other
  // codes, such as 125, and those must not pass for an empty store, so they end as Unknown below.
  if (probed->status == platform::ExitStatus::exited(1)) {
    return DatabaseData{DatabaseData::Kind::None, fmt::format("{} holds no database yet", store)};
  }
  return DatabaseData{DatabaseData::Kind::Unknown, child_failure_text(*probed)};
}

// Once `started` is set, an early return on an error has to go through `failed`, or the database
// this step started would miss its stop.
std::expected<DumpOutcome, BackupError> dump_database(const std::filesystem::path& folder,
                                                      const records::HubConfig& config,
                                                      const std::filesystem::path& backup_folder,
                                                      ProgressCallback<BackupEvent> progress) {
  report_backup_step(progress, "dump", "Dumping the database");
  DumpOutcome outcome;
  // A first readiness attempt and the version query need only a running database: they run beside
  // the question whether it runs, and their answers count only when it does.
  auto first_probe = platform::spawn([folder, config] { return database_accepts_connections(folder, config); });
  auto early_version = platform::spawn([folder] { return database_server_version(folder); });
  auto running = service_is_running(folder, "db");
  // Both answers are collected before `running` is judged, so an early return does not leave these
  // two queries at work.
  const auto probed = first_probe.get();
  std::optional<std::string> version = early_version.get();
  if (!running) return std::unexpected(running.error());
  outcome.was_running = *running;
  // A database with nothing to dump is not started: a first start would set up a new data folder
  // only to have it stopped again.
  if (!outcome.was_running) {
    auto data = database_data(folder, config);
    if (!data) return std::unexpected(data.error());
    // Nothing to dump is a success with `no_data` set, not an error. The event takes its text from
    // `detail` before the move empties it.
    if (data->kind == DatabaseData::Kind::None) {
      progress(backup_event::Skipped{"dump", no_database_to_dump(data->detail)});
      outcome.no_data = std::move(data->detail);
      return outcome;
    }
    // An unanswered question does not skip the dump: a backup that silently lacked an existing
    // database would be worse than a needless start.
    if (data->kind == DatabaseData::Kind::Unknown) {
      report_backup_line(progress, "dump",
                         fmt::format("Whether the database holds data could not be told: {}", data->detail));
    }
  }
  // A database this step starts is stopped again however the step ends: by the step, or after a
  // signal by the signal's cleanup, which waits until the database has set up its data.
  std::optional<StartedDatabase> started;
  // Dereferences `started`, so callers check it first.
  const auto stop_again = [&]() -> std::expected<void, BackupError> {
    // Once a signal has taken the stop over, nothing more is done or said here.
    if (started->taken_by_signal()) return {};
    report_backup_line(progress, "dump", "Stopping the database again");
    auto stopped = run_compose_step(folder, {"stop", "db"}, "dump", progress);
    // Asked a second time because a signal can arrive while `compose stop` runs; the outcome of
    // that stop is then no longer this step's to report. `release` follows only a stop that
    // worked.
    if (started->taken_by_signal()) return {};
    if (stopped) started->release();
    return stopped;
  };
  // Returns the error that ended the dump even when the stop fails too; the failed stop goes out
  // as a line, so it cannot hide the cause.
  const auto failed = [&](BackupError error) -> std::unexpected<BackupError> {
    if (started) {
      if (auto stopped = stop_again(); !stopped) {
        progress(backup_event::Line{"dump", fmt::format("The database was left running: {}", stopped.error().message()), 1});
      }
    }
    return std::unexpected(std::move(error));
  };
  if (!outcome.was_running) {
    report_backup_line(progress, "dump", "The database is not running; starting it for the dump");
    // Set before `up`, so that a signal during the start finds it in place and a start that fails
    // halfway is still followed by a stop.
    started.emplace(folder, config);
    if (auto up = run_compose_step(folder, {"up", "-d", "--no-deps", "db"}, "dump", progress); !up) {
      return failed(std::move(up.error()));
    }
  }
  // `probed` holds an error or an answer, hence the two tests. A first probe that failed is not
  // fatal here: the wait simply asks again.
  const bool ready_at_once = outcome.was_running && probed && *probed;
  if (!ready_at_once) {
    if (auto ready = wait_for_database_step(folder, config, "dump", progress); !ready) {
      return failed(std::move(ready.error()));
    }
  }
  if (started) started->ready();
  // The early version counts only if the database was running. If it was running but that query
  // gave nothing, the version is asked once more.
  outcome.server_version = outcome.was_running && version ? std::move(version) : database_server_version(folder);
  if (outcome.server_version) report_backup_line(progress, "dump", *outcome.server_version);

  const std::filesystem::path dump_folder = backup_folder / "postgres";
  if (auto made = platform::create_private_folder(dump_folder); !made) {
    return failed(backup_error_with_path(dump_folder, made.error()));
  }
  const std::filesystem::path dump_file = dump_folder / "dump.sql";
  // Created before the child runs, because the child needs the open descriptor. The dump holds all
  // the hub's data and its database roles, hence the owner-only access.
  const auto file = platform::create_owner_only_file(dump_file);
  if (!file) return failed(backup_error_with_path(dump_file, file.error()));

  // The dump goes from the child straight into the file: nothing of it passes through this process.
  platform::Command command = engine_in_folder(
      folder, {"compose", "exec", "-T", "db", "pg_dumpall", "-U", config.db.postgres_user, "--clean", "--if-exists"});
  command.out = platform::Stdio::descriptor;
  // The child writes to this descriptor, so `file` has to stay open until the run has ended.
  command.out_descriptor = file->get();
  command.own_process_group = true;
  const auto limit = engine_limit(EngineWork::dump);
  report_backup_line(progress, "dump", engine_limit_notice(engine_command_label(command.args), limit));
  std::string errors;
  // Standard output goes to the file, so only error lines matter here. They are shown as they come
  // and also gathered, to explain a failure afterwards.
  auto status = platform::run_streamed(std::move(command), [&](platform::OutputStream stream, std::string_view line) {
    if (stream != platform::OutputStream::err) return;
    // The conversion replaces invalid bytes, so a line that differs from its converted form is not
    // valid UTF-8 and is left out.
    if (platform::utf8_lossy(line) != line) return;
    if (platform::trim_unicode(line).empty()) return;
    errors.append(line);
    errors.push_back('\n');
    progress(backup_event::Line{"dump", std::string(line), 1});
  }, platform::Limits{limit, {}});
  if (!status) return failed(engine_failure("docker compose exec", status.error()));
  // Flushed before success is reported, as data still in the system's cache could be lost in a
  // crash after the backup was called done.
  if (::fsync(file->get()) != 0) return failed(backup_error_with_path(dump_file, platform::last_os_error()));
  struct stat written {};
  // This process has not seen the bytes go by, so the size is asked of the open file.
  if (::fstat(file->get(), &written) != 0) return failed(backup_error_with_path(dump_file, platform::last_os_error()));
  outcome.bytes = static_cast<std::uint64_t>(written.st_size);
  if (!status->success()) {
    std::string detail(platform::trim_unicode(errors));
    // A child that failed without a readable message still gets a reason, its exit status.
    if (detail.empty()) detail = fmt::format("exit status {}", status->text());
    return failed(BackupError{BackupError::Step{"pg_dumpall", std::move(detail)}});
  }
  report_backup_line(progress, "dump", fmt::format("Wrote postgres/dump.sql ({} bytes)", outcome.bytes));
  if (started) {
    // A failed stop fails the whole step here, though the dump is written, because the hub is not
    // back in the state it was found in. Going through `failed` would only try the stop a second
    // time.
    if (auto stopped = stop_again(); !stopped) return std::unexpected(stopped.error());
  }
  return outcome;
}

}  // namespace zimbrel::core
