#pragma once

// The containers that copy a hub's data, replay into its database or run a job of a service (its
// migrations) run under names of their own and carry the hub's mark. A run of the program that was
// killed (SIGKILL cannot be caught) leaves them behind; the next holder of the hub removes them
// before it touches the data. Only a holder of the hub runs them, so none belongs to another run.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core {

inline constexpr std::string_view kCopyContainerPrefix = "zimbrel-copy-";
inline constexpr std::string_view kReplayContainerPrefix = "zimbrel-replay-";

// "{prefix}" and 12 random hex digits.
std::string run_container_name(std::string_view prefix);

// Whether an engine's container name (with or without its leading "/") is one of these runs.
bool is_leftover_run_name(std::string_view name);

// Removes every copy, replay or job container that carries the hub's mark; answers their names. A hub
// with no mark recorded has none, and so has an engine that cannot be asked: nothing then runs on
// the hub's data, and what the command asks of the engine next fails on its own. Fails when one
// that was listed stays.
std::expected<std::vector<std::string>, std::string> stop_leftover_runs(const std::filesystem::path& folder);

}  // namespace zimbrel::core
