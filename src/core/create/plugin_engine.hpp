#pragma once

// The generated files of a plugin engine: the deployer's settings, its compose document and the
// mesh block it runs behind.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/create/create_error.hpp"
#include "core/engine/engine.hpp"
#include "core/state/registry.hpp"
#include "platform/environment.hpp"
#include "records/hub_config.hpp"
#include "records/manifest_json.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

struct EngineComposeInputs {
  std::string server;
  std::string project;
  std::optional<std::string> socket;
  std::optional<std::string> hub_network;
  std::optional<records::MeshBlock> mesh;
  EngineKind kind = EngineKind::docker;
};

// What the coordination server answered for the engine's application.
struct EngineToken {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> refresh_token;
};

// The deployer's fixed application identifier, in the platform's reverse domain.
inline constexpr std::string_view kDeployerIdentifier = "org.molvane.deploy.app";

// The image a plugin engine runs.
inline constexpr std::string_view kDeployerImage = "yormund/deployer:next";

// "/var/run/docker.sock" or "/run/podman/podman.sock".
std::string_view default_engine_socket(EngineKind kind);

records::YamlNode render_engine_compose(const EngineComposeInputs& inputs);

// The file among them that holds the engine's login at its coordination server.
inline constexpr std::string_view kEngineLoginFile = "configs/deployer.yaml";

// Path -> text, in path order.
using EngineFiles = std::map<std::string, std::string>;
EngineFiles render_engine_files(std::string_view server, std::string_view identifier, const EngineToken& token,
                                const EngineComposeInputs& inputs);

// Writes the files into the folder, each owner-only (they hold the client secret and the mesh key).
std::expected<void, std::error_code> write_engine_files(const std::filesystem::path& folder, const EngineFiles& files);

// What the engine tells the coordination server: the identifier trimmed as its instance id, the
// description trimmed and left out when blank, scopes read and write.
records::AppManifest engine_app_manifest(std::string_view identifier, const std::optional<std::string>& description,
                                         std::optional<std::string> node_id);

// Readers of what an engine's folder holds. None of them fails: a file that is missing, does not
// parse, lacks a key on the path or holds anything but a text there gives nothing.

// `plenn` -> `endpoint_url` of configs/deployer.yaml.
std::optional<std::string> engine_plenn_endpoint(const std::filesystem::path& folder);

// `networks` -> `hub` -> `name` of docker-compose.yaml.
std::optional<std::string> engine_hub_network(const std::filesystem::path& folder);

// The registered hub whose internal network is the engine's hub network.
std::optional<DeploymentRecord> engine_attached_hub(const std::filesystem::path& folder,
                                                    const platform::Environment& env = platform::system_environment());
inline std::optional<DeploymentRecord> engine_attached_hub_name(
    const std::filesystem::path& folder, const platform::Environment& env = platform::system_environment()) {
  return engine_attached_hub(folder, env);
}

// The mesh block of configs/mesh.yaml; a disabled block reads as none.
std::optional<records::MeshBlock> read_engine_mesh_block(const std::filesystem::path& folder);
inline std::optional<records::MeshBlock> read_mesh_config(const std::filesystem::path& folder) {
  return read_engine_mesh_block(folder);
}

// The internal network of the hub in that folder; a folder whose profile does not load is refused
// as `Answers`.
std::expected<std::string, CreateError> hub_network_for_engine(const std::filesystem::path& hub_folder);

}  // namespace zimbrel::core
