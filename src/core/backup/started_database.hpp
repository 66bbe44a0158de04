#pragma once

// A hub's database that a step started only for its own work, and stops again however the step
// ends: also when a terminating signal ends the process first. The stop never comes while the
// server still sets up a new data folder, which a server stopped then leaves unusable.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signal_cleanup.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The engine's answers a stop after a signal is made from.
struct DatabaseStopSteps {
  std::function<std::optional<bool>()> runs;  // whether the `db` container runs; nothing: not known
  std::function<bool()> accepts_connections;  // over TCP: the server that set up its data has started for good
  std::function<std::expected<void, std::string>()> stop;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void()> pause;  // between two looks at the server; 250 ms when none
};

// Stops the database, first waiting, unless it is known to be ready, until it accepts connections
// or no longer runs: for at most `wait_limit`. Answers nothing once the database is stopped or
// runs no more; otherwise what was left running and how to stop it, naming `folder`.
std::string stop_started_database(const DatabaseStopSteps& steps, bool known_ready,
                                  std::chrono::milliseconds wait_limit, std::string_view folder);

// How long a signal's stop waits for the database to finish setting up its data, and how long the
// stop itself may take.
std::chrono::milliseconds database_setup_wait_limit();
std::chrono::milliseconds database_signal_stop_limit();

// The `db` service of the deployment, started by the holder for its own work. While the guard
// lives, a terminating signal stops the database (stop_started_database with the engine); once the
// holder has stopped it, it lets go with release().
class StartedDatabase {
 public:
  StartedDatabase(const std::filesystem::path& folder, const records::HubConfig& config);

  // The database has been seen accepting connections: a stop needs no wait.
  void ready() { ready_->store(true); }
  // Whether a signal has taken the stop over: the holder leaves it to the signal, and says nothing.
  bool taken_by_signal() const { return guard_ && guard_->taken(); }
  void release() { guard_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::CleanupOnSignal> guard_;
};

}  // namespace zimbrel::core
