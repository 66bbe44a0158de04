#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zimbrel::core {

// What a deployment folder holds.
enum class DeploymentKind { Hub, PluginEngine, CoordinationServer };

// The kind's words in messages: "hub", "plugin engine", "coordination server".
std::string_view deployment_kind_words(DeploymentKind kind);

// The kind of deployment a folder holds, judged by which of its core records exist, in the order
// hub_config.yaml (of any type), configs/ostel.yaml, configs/deployer.yaml, docker-compose.yaml
// (regular files, through symbolic links). Reads only file metadata; nothing when none matches.
std::optional<DeploymentKind> deployment_kind_of_folder(const std::filesystem::path& folder);

}  // namespace zimbrel::core
