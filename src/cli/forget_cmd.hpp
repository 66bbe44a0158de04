#pragma once

// `forget`: takes a deployment off the registry and leaves its folder, files and containers alone.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_chain.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::cli {

// The record that `forget` would remove for the text: a registered name first, else the row of
// the folder the text names (a hub's by the id it holds, and only where that row names this very
// folder; another deployment's by its path; for a folder that is gone, a row at that path whose hub
// is found nowhere else). Nothing when none is registered; refused, changing nothing, when a word
// names a registered deployment and a folder holding another, or the row names another folder.
std::expected<std::optional<records::DeploymentRecord>, platform::ErrorChain> record_to_forget(
    const records::RegistryFile& registry, std::string_view text);

}  // namespace zimbrel::cli
