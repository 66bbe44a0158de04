#pragma once

// The local part of destroying a deployment: its stack with its volumes, then every file it owns.

#include <expected>
#include <filesystem>
#include <optional>

#include "core/bringup/destroy_error.hpp"
#include "core/bringup/removal.hpp"
#include "core/state/deployment_kind.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// What became of the hub's listing on its coordination server before the local removal.
enum class DeregistrationOutcome { Removed, AlreadyGone, NotAsked };

// "compose down --volumes --remove-orphans", then the removal of the deployment's files (and of
// the folder when it may go and nothing else is in it). Nothing is deleted when the stack cannot
// be taken down; after a deregistration that failure says the hub is already gone from its server.
// Blocking: run it on the runtime's blocking pool.
std::expected<DestroyOutcome, DestroyError> destroy_local_deployment(
    const std::filesystem::path& folder, DeploymentKind kind, const records::HubConfig* profile, bool folder_may_go,
    DeregistrationOutcome deregistration, const std::optional<std::filesystem::path>& home = user_home_folder());

}  // namespace zimbrel::core
