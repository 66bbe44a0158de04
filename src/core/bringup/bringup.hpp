#pragma once

// Bringing a deployment up: a hub, a plugin engine or a coordination server, made to run as its
// folder describes it. A hub first gets its database major checked, its mesh sidecar repaired, its
// images pinned, its service configuration rendered and its databases prepared; after `up`, the
// running services whose configuration changed are restarted and due catalogue jobs re-run.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/bringup/bringup_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

class EngineFacts;

// `stop` abandons the image runs that ask the hub's images what they are and render their configs.
// The engine is asked through `facts` when given (what the caller learned before is not asked
// again), else through facts of its own; either way they are told of the containers and images
// the start changed.
std::expected<StartOutcome, StartError> start_deployment(const std::filesystem::path& folder,
                                                         ProgressCallback<StartEvent> progress, bool remove_orphans,
                                                         std::stop_token stop = {}, EngineFacts* facts = nullptr);

// Asks at once what the steps of a start ask of the engine: the folder's containers with the
// inspection of its database container when it runs or ran, and in one run every image the hub's
// containers run (by their pinned references where the lock pins them).
void ask_start_facts(EngineFacts& facts, const records::HubConfig& config);

// The refusal when the compose file joins an external network that does not exist: the first
// missing one, named after the registered hub that owns it when there is one.
std::optional<std::string> check_external_networks(const std::filesystem::path& folder);

// Pins every container image of the hub the lock has no pin for to the build the engine holds,
// fetching it first when it is absent or comes from a registry; rewrites the compose file's image
// lines and records the pins. Failures leave images unpinned; an image the engine could not be asked
// about (its inspection failed or passed its limit) is named in one of the notices answered. The
// images are asked of `facts` when given, else of the engine.
std::vector<std::string> pin_images_at_start(const std::filesystem::path& folder, const records::HubConfig& config,
                                             ProgressCallback<StartEvent> progress, EngineFacts* facts = nullptr);

// `compose up -d` with the services, "--remove-orphans" right after "-d" when asked.
ComposeArgs bring_up_args(const std::vector<std::string>& services, bool remove_orphans);

}  // namespace zimbrel::core
