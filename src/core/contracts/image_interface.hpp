#pragma once

// The runs through which a service image answers the hub: the engine arguments of its
// self-description, and of rendering its configuration, and what a render run's exit means. A job runs
// through run_compose_job.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core {

// Where a render run finds the hub's facts and the user's overrides inside the container.
inline constexpr std::string_view facts_mount_path = "/hub/facts.yaml";
inline constexpr std::string_view overrides_mount_path = "/hub/overrides.yaml";
// The exit code of an image that cannot be configured for the hub; its reason is on standard error.
inline constexpr int cannot_configure_exit_code = 78;

// What follows "run --rm --name {run}" in a render run: "-v" facts read-only, then "-v" overrides
// read-only when there are any, the image and the contract's render arguments. Paths are the host
// side of the bind mounts.
std::vector<std::string> render_run_args(std::string_view facts_path, const std::optional<std::string>& overrides_path,
                                         std::string_view image, std::span<const std::string> render);

}  // namespace zimbrel::core
