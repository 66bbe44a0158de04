#pragma once

// The containers that copy a hub's data, replay into its database or run a job of a service (its
// migrations) run under names of their own and carry the hub's mark. A run of the program that was
// killed (SIGKILL cannot be caught) leaves them behind; the next holder of the hub removes them
// before it touches the data. Only a holder of the hub runs them, so none of the hub's own belongs
// to another run; a copy of the folder is another hub (hub_ownership), whose runs are not these.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/bringup/hub_ownership.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kCopyContainerPrefix = "zimbrel-copy-";
inline constexpr std::string_view kReplayContainerPrefix = "zimbrel-replay-";

// "{prefix}" and 12 random hex digits.
std::string run_container_name(std::string_view prefix);

// Whether an engine's container name (with or without its leading "/") is one of these runs.
bool is_leftover_run_name(std::string_view name);

// Removes every copy, replay or job container among the hub's own objects of the survey; answers
// their names. Fails when one that was listed stays.
std::expected<std::vector<std::string>, std::string> stop_leftover_runs(const std::filesystem::path& folder,
                                                                        const HubSurvey& survey);

}  // namespace zimbrel::core
