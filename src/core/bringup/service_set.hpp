#pragma once

// Bringing a hub's running stack to the service set its files now describe: the services'
// databases made first, the hub brought up with the containers of dropped services removed, the
// object storage's init container run again for new buckets, and the containers whose
// configuration was rewritten restarted.

#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>

#include "core/bringup/bringup_error.hpp"

namespace zimbrel::core {

// `restart` names the container hosts whose configuration was rewritten; hosts the compose file
// does not define are dropped. Stops at the first failing step; what already ran stays. `stop`
// abandons the image runs of the start.
std::expected<StartOutcome, StartError> apply_service_set_change(const std::filesystem::path& folder,
                                                                 std::span<const std::string> restart,
                                                                 ProgressCallback<StartEvent> progress,
                                                                 std::stop_token stop = {});

}  // namespace zimbrel::core
