#pragma once

// `hub regenerate`: writes a hub's generated files again from its profile.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/program.hpp"
#include "core/generate/reconcile.hpp"

namespace zimbrel::cli {

// "new database: a, b", then buckets and secrets, one line for each kind that has names.
std::vector<std::string> new_needs_lines(const core::NewNeeds& needs);

// Asks the engine whether it accepts the folder's compose file (with the compose commands).
CommandResult validate_compose_file(const std::filesystem::path& folder);

}  // namespace zimbrel::cli
