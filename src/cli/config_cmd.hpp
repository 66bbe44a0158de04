#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "cli/handlers.hpp"
#include "core/contracts/config_change.hpp"
#include "platform/cancel_token.hpp"

namespace zimbrel::cli {

// Applies the edit to the service's overrides in the hub named by `in_deployment` and renders the
// hub's service configurations again, saying what became of the change. A Ctrl-C cancels `cancel`,
// which the renderer watches: a change cut short is undone, and the command ends as the signal does.
CommandResult run_config_change(const std::optional<std::string>& in_deployment, const std::string& service,
                                const core::OverrideEdit& edit, const core::ServiceConfigRenderer& render,
                                const platform::CancelToken& cancel);

// What renders a hub's service configurations after a change of its overrides, its runs abandoned
// when `stop` is requested.
core::ServiceConfigRenderer service_config_renderer(std::stop_token stop = {});

}  // namespace zimbrel::cli
