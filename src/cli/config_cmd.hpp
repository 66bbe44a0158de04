#pragma once

#include <optional>
#include <string>

#include "cli/handlers.hpp"
#include "core/contracts/config_change.hpp"

namespace zimbrel::cli {

// Applies the edit to the service's overrides in the hub named by `in_deployment` and renders the
// hub's service configurations again, saying what became of the change.
CommandResult run_config_change(const std::optional<std::string>& in_deployment, const std::string& service,
                                const core::OverrideEdit& edit, const core::ServiceConfigRenderer& render);

// What renders a hub's service configurations after a change of its overrides.
core::ServiceConfigRenderer service_config_renderer();

}  // namespace zimbrel::cli
