#pragma once

// A mesh sidecar whose container is attached to fewer networks than its compose definition lists
// is removed with the gateway, which shares its network stack, so that the next `up` creates both
// again.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bringup/bringup_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Nothing to repair, or repaired (the message added to `notices`, `mesh_recreated` set); a failed
// removal is a Compose error.
std::expected<void, StartError> repair_mesh_sidecar(const std::filesystem::path& folder,
                                                    const records::HubConfig& config,
                                                    ProgressCallback<StartEvent> progress,
                                                    std::vector<std::string>& notices, bool& mesh_recreated);

}  // namespace zimbrel::core
