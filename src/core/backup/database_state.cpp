/*
 * Asks docker which containers the `db` service has and reduces their inspections to a list sorted
 * by id, so that two looks at the service can be compared with `==`. The listing runs first
 * because the ids it prints become the arguments of the inspection. The JSON that comes back
 * passes through one strict reader, and an answer with gaps becomes an error instead of a shorter
 * list.
 */
#include "core/backup/database_state.hpp"

#include <algorithm>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"

namespace zimbrel::core {

namespace {

// A missing key and a value of another type both give nothing, so one check covers both. The type
// is tested before `get`, which throws on a mismatch.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::optional<DatabaseObservation> read_database_states(std::span<const nlohmann::json> documents) {
  DatabaseObservation states;
  for (const auto& document : documents) {
    if (!document.is_object()) return std::nullopt;
    const auto id = text_of(document, "Id");
    const auto state = document.find("State");
    if (!id || state == document.end() || !state->is_object()) return std::nullopt;
    const auto status = text_of(*state, "Status");
    const auto started = text_of(*state, "StartedAt");
    const auto finished = text_of(*state, "FinishedAt");
    if (!status || !started || !finished) return std::nullopt;
    // One sign is enough: a status of "restarting" counts as running even with `Running` false. A
    // missing flag reads as false and does not reject the document, unlike a missing text field.
    const bool running = flag_of(*state, "Running") || flag_of(*state, "Paused") || flag_of(*state, "Restarting") ||
                         *status == "running" || *status == "paused" || *status == "restarting";
    states.push_back({*id, *status, running, *started, *finished});
  }
  // Vectors compare position by position, so without the sort the same two containers listed in
  // another order would look like a change.
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return states;
}

std::expected<DatabaseObservation, BackupError> observe_database_containers(const std::filesystem::path& folder) {
  auto listed = run_engine_child(engine_in_folder(folder, {"compose", "ps", "-a", "-q", "db"}),
                                 engine_limit(EngineWork::compose_query));
  if (!listed) return std::unexpected(engine_failure("docker compose ps", listed.error()));
  if (!listed->status.success()) {
    return std::unexpected(BackupError{BackupError::Step{"docker compose ps", child_failure_text(*listed)}});
  }
  std::vector<std::string> args{"inspect", "--type", "container"};
  const std::string listing = platform::utf8_lossy(listed->out);
  std::string_view rest = listing;
  while (auto line = platform::next_nonblank_line(rest)) args.emplace_back(platform::trim_ascii(*line));
  // The first three arguments are "inspect", "--type" and "container"; five arguments thus mean
  // two containers.
  const std::size_t listed_count = args.size() - 3;
  // `docker inspect` needs at least one name, so a service without containers ends here, as a
  // success with an empty observation.
  if (listed_count == 0) return DatabaseObservation{};
  auto inspected = run_engine_child(engine_in_folder(folder, std::move(args)), engine_limit(EngineWork::query));
  if (!inspected) return std::unexpected(engine_failure("docker inspect", inspected.error()));
  if (!inspected->status.success()) {
    return std::unexpected(BackupError{BackupError::Step{"docker inspect", child_failure_text(*inspected)}});
  }
  // Every listed container is accounted for, or nothing is known.
  auto states = read_database_states(parse_json_documents(inspected->out));
  if (!states || states->size() != listed_count) {
    return std::unexpected(
        BackupError{BackupError::Step{"docker inspect", "its answer does not give every container's state"}});
  }
  return std::move(*states);
}

bool database_may_run(const DatabaseObservation& observation) {
  return std::any_of(observation.begin(), observation.end(), [](const auto& state) { return state.running; });
}

// The equality also compares the start and finish times: a container that ran briefly between the
// looks is "exited" in both, yet differs in `started_at`. Two empty observations count as stopped.
bool database_stayed_stopped(const DatabaseObservation& before, const DatabaseObservation& after) {
  return !database_may_run(before) && !database_may_run(after) && before == after;
}

}  // namespace zimbrel::core
