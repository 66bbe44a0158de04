#pragma once

// What the engine says of the hub's database containers at one moment: looked at just before and
// just after the raw copy of the database's files, it tells whether a server could have written
// to them while they were copied.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/backup/backup_error.hpp"

namespace zimbrel::core {

// One container of the `db` service, from its inspection.
struct DatabaseContainerState {
  std::string id;
  std::string status;       // State.Status: "running", "exited", "created", ...
  bool running = false;     // running, paused or restarting: a server may hold the files
  std::string started_at;   // State.StartedAt: changes with every start
  std::string finished_at;  // State.FinishedAt: changes with every stop
  bool operator==(const DatabaseContainerState&) const = default;
};

// Every container of the `db` service, in id order.
using DatabaseObservation = std::vector<DatabaseContainerState>;

// The states of the inspected containers, in id order; nothing when a document does not say its
// id and state.
std::optional<DatabaseObservation> read_database_states(std::span<const nlohmann::json> documents);

// Lists the `db` service's containers, running or not, and inspects them: two engine runs, one
// when there is none. A run that cannot be made or fails is an error.
std::expected<DatabaseObservation, BackupError> observe_database_containers(const std::filesystem::path& folder);

// Whether some container of the observation may be running a server.
bool database_may_run(const DatabaseObservation& observation);

// Whether no server can have run between the two looks: the same containers, none running at
// either, and none started or stopped in between.
bool database_stayed_stopped(const DatabaseObservation& before, const DatabaseObservation& after);

}  // namespace zimbrel::core
