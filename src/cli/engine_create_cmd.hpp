#pragma once

// `engine create`: settles the engine's folder, name, coordination server and identifier, shows
// them, and hands the creation to the core with a Ctrl-C watcher on its wait for acceptance.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/records.hpp"
#include "cli/ui.hpp"
#include "core/create/engine_create.hpp"

namespace zimbrel::cli {

// The creation options from the arguments and the settled folder and hub folder.
core::EngineCreateOptions engine_create_options(const EngineCreateArgs& args, const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& hub_folder);

// folder, coordination, identifier, runs; then "attached to" with a hub and "mesh" with --mesh.
std::vector<Row> engine_summary_rows(const core::EngineCreateOptions& options);

}  // namespace zimbrel::cli
