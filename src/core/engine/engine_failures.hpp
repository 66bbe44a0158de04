#pragma once

// Engine failures that a user meets without knowing what they mean, recognised in what the engine
// printed, and the sentence that says what they mean and what helps.

#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core {

// Docker refuses to make another network once its default address pools are used up.
inline constexpr std::string_view kNoAddressPoolLeft =
    "Docker has no address range left for another network (each hub takes two, and Docker's default address pools "
    "hold about 30). `docker network prune` frees the networks no container uses; more pools can be added under "
    "`default-address-pools` in the daemon's configuration (/etc/docker/daemon.json), then Docker restarted.";

// What a failure whose text holds `said` means and what helps, when the engine's message in it is
// one of those above.
std::optional<std::string> engine_failure_cause(std::string_view said);

}  // namespace zimbrel::core
