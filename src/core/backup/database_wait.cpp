/*
 * Polls `pg_isready` inside the `db` container until it succeeds or the time limit has passed. One
 * function makes a single attempt, the wait repeats it, and the step variant turns the wait's
 * progress line into a backup event.
 */
#include "core/backup/database_wait.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

std::expected<bool, BackupError> database_accepts_connections(const std::filesystem::path& folder,
                                                              const records::HubConfig& config) {
  // Over TCP: while a new data folder is set up the server listens on its socket alone, and stops
  // again before it starts for good.
  platform::Command command = engine_in_folder(
      folder, {"compose", "exec", "-T", "db", "pg_isready", "-h", "127.0.0.1", "-U", config.db.postgres_user});
  // Each attempt has its own bound: an engine that never answers one must not hold the wait.
  auto output = run_engine_child(std::move(command), engine_limit(EngineWork::compose_query));
  if (!output) return std::unexpected(engine_failure("docker compose exec", output.error()));
  // An unsuccessful exit reads as "not yet", whether the server refuses or the container is not
  // up, so the wait goes on through both.
  return output->status.success();
}

std::string database_wait_text(std::chrono::milliseconds limit) {
  return fmt::format("Waiting for the database to accept connections (up to {})\u2026", limit_text(limit));
}

std::expected<void, BackupError> wait_for_database(const std::filesystem::path& folder,
                                                   const records::HubConfig& config,
                                                   ProgressCallback<ProgressLine> progress,
                                                   std::chrono::milliseconds limit) {
  // A steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    auto ready = database_accepts_connections(folder, config);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return {};
    // Checked only after a failed attempt, so even a limit of zero gets one try, and an attempt
    // begun at 179 s of 180 s still counts if it succeeds late.
    if (std::chrono::steady_clock::now() - began > limit) {
      return std::unexpected(BackupError{BackupError::DatabaseNotReady{
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())}});
    }
    if (!told) {
      told = true;
      progress(ProgressLine{database_wait_text(limit), 0});
    }
    // The pause follows each failed attempt, so attempts are 250 ms plus their own duration apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::expected<void, BackupError> wait_for_database_step(const std::filesystem::path& folder,
                                                        const records::HubConfig& config, std::string_view step,
                                                        ProgressCallback<BackupEvent> progress) {
  // Captures by reference, which holds because the wait runs within this call. Each event gets its
  // own copy of `step`, which is only a view.
  auto as_line = [&](ProgressLine line) { progress(backup_event::Line{std::string(step), std::move(line.text), 0}); };
  return wait_for_database(folder, config, as_line);
}

}  // namespace zimbrel::core
