#pragma once

// The folder a create command makes its deployment in: created with its parents, resolved to its
// absolute form, and refused when a deployment is already there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_chain.hpp"

namespace zimbrel::cli {

// The platform's public coordination server: where hubs and engines authorize unless told otherwise.
inline constexpr std::string_view kDefaultCoordinationServer = "coord.molvane.org";

// `dir`, or the current folder when absent. `what` names the deployment in the refusal: "{folder}
// already holds a {kind}. Create the {what} in an empty folder."
std::expected<std::filesystem::path, platform::ErrorChain> prepare_new_deployment_folder(
    const std::optional<std::string>& dir, std::string_view what);

// The empty line, the heading painted bold and the empty line that open a create command.
void print_create_heading(std::string_view title);

}  // namespace zimbrel::cli
