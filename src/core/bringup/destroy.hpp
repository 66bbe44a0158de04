#pragma once

// The local part of destroying a deployment: its stack with its volumes, then every file it owns.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bringup/destroy_error.hpp"
#include "core/bringup/removal.hpp"
#include "core/state/deployment_kind.hpp"
#include "records/hub_config.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::core {

// What became of the hub's listing on its coordination server before the local removal.
enum class DeregistrationOutcome { Removed, AlreadyGone, NotAsked };

// The names under which the deployment's containers and volumes may exist: its compose project
// names (the one its row records and the one its folder's name gives), and with a hub's profile
// each of its volumes under those projects. Sorted, without duplicates.
std::vector<std::string> deployment_leftover_names(const records::DeploymentRecord& record,
                                                   const std::filesystem::path& folder,
                                                   const records::HubConfig* profile);

// Removes the containers of those projects and the volumes of those names that are still there,
// but for those that carry another hub's mark or name another folder than `folder`; answers why
// they could not be listed or removed.
std::expected<void, std::string> remove_engine_leftovers(std::span<const std::string> names,
                                                        const std::filesystem::path& folder);

// The deployment's engine objects (remove_hub_objects), then what of the deployment's names is
// still in the engine, then the removal of its files (and of the folder when it may go and nothing
// else is in it). No file is deleted when the stack cannot be taken down or something of it stays;
// after a deregistration that failure says the hub is already gone from its server. Blocking: run
// it on the runtime's blocking pool.
std::expected<DestroyOutcome, DestroyError> destroy_local_deployment(
    const std::filesystem::path& folder, DeploymentKind kind, const records::HubConfig* profile, bool folder_may_go,
    DeregistrationOutcome deregistration, std::span<const std::string> leftover_names = {},
    const std::optional<std::filesystem::path>& home = user_home_folder());

}  // namespace zimbrel::core
