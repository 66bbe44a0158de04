#pragma once

// `engine attach` and `engine detach`: rewrite a plugin engine's compose file to join a hub's
// network or leave it, and restart the engine when it runs.

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/handlers.hpp"
#include "core/create/plugin_engine.hpp"

namespace zimbrel::cli {

// What the engine's compose file is made from, read from its folder: the coordination server of
// configs/deployer.yaml, the project name, the hub's network (with a hub folder) and the mesh
// block. The engine kind and socket are left for the caller. Reads only.
std::expected<core::EngineComposeInputs, ErrorChain> engine_attach_inputs(
    const std::filesystem::path& engine_folder, const std::optional<std::filesystem::path>& hub_folder);

// Renders the compose document and writes it as the folder's docker-compose.yaml, readable by its
// owner only.
std::expected<void, ErrorChain> write_engine_compose(const std::filesystem::path& engine_folder,
                                                     const core::EngineComposeInputs& inputs);

}  // namespace zimbrel::cli
