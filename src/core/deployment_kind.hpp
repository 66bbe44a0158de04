#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zimbrel::core {

// What a deployment folder holds.
enum class DeploymentKind { Hub, PluginEngine, CoordinationServer };

// The kind's words in messages: "hub", "plugin engine", "coordination server".
std::string_view deployment_kind_words(DeploymentKind kind);

// The kind's text in records and documents: "hub", "engine", "coord".
std::string_view deployment_kind_text(DeploymentKind kind);
// The kind a record's text names; nothing for any other text.
std::optional<DeploymentKind> deployment_kind_from_text(std::string_view text);

// The kind of deployment a folder holds, judged by which of its core records exist, in the order
// hub_config.yaml (of any type), configs/ostel.yaml, configs/deployer.yaml, docker-compose.yaml
// (regular files, through symbolic links). Reads only file metadata; nothing when none matches.
std::optional<DeploymentKind> deployment_kind_of_folder(const std::filesystem::path& folder);

}  // namespace zimbrel::core
