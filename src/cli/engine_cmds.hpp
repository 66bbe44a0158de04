#pragma once

// The commands that hand a deployment to the engine's own commands: stop, pull, down, restart,
// ps and logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/compose.hpp"
#include "core/engine/containers.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::cli {

using platform::ErrorChain;
using HandlerResult = std::expected<void, ErrorChain>;

// Resolves the target, holds it as `command` when it is a hub, writes the heading "{verb} {folder}…",
// runs the engine with the compose arguments on this terminal in the deployment folder and ends
// with "Done.".
HandlerResult run_compose_for_target(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                                     core::ComposeArgs args, std::string_view verb, std::string_view command);

HandlerResult run_stop(const std::optional<std::string>& positional, const std::optional<std::string>& in);
HandlerResult run_pull(const std::optional<std::string>& positional, const std::optional<std::string>& in);

// Removes the containers; with `volumes` also the data, which needs --yes or a yes at a terminal.
HandlerResult run_down(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                       bool volumes, bool yes);

// Restarts the deployment's containers (or those of one service) one after another. Every one is
// tried; when some did not restart the command fails naming how many.
HandlerResult run_restart(const std::optional<std::string>& service, const std::optional<std::string>& in_deployment);

// The containers whose service is the name, or all when no name is given, in their order.
std::vector<core::ContainerRecord> rows_for_service_filter(std::span<const core::ContainerRecord> containers,
                                                           const std::optional<std::string>& service);

HandlerResult run_ps(const std::optional<std::string>& positional, const std::optional<std::string>& in, bool json);

HandlerResult run_logs(const std::optional<std::string>& positional, const std::optional<std::string>& in,
                       const std::optional<std::string>& service, std::optional<std::uint32_t> tail, bool follow);

// "{n} of {m} containers did not restart" ("container" when m is 1).
std::string restart_failure_text(std::size_t failed, std::size_t total);

}  // namespace zimbrel::cli
