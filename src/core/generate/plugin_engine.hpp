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

#include "core/engine.hpp"
#include "records/hub_config.hpp"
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

// The deployer's fixed application identifier (22 characters).
inline constexpr std::string_view kDeployerIdentifier = "org.molvane.deployer.a";

// "/var/run/docker.sock" or "/run/podman/podman.sock".
std::string_view default_engine_socket(EngineKind kind);

// The server address as the deployer uses it: trimmed, "https://" added when it has no scheme,
// trailing "/" removed.
std::string engine_server_url(std::string_view server);

// `sub`-`organization`-`hub`, each with every character that is not an ASCII letter or digit as "_".
std::string engine_node_identifier(std::string_view sub, std::string_view organization, std::string_view hub);

records::YamlNode render_engine_compose(const EngineComposeInputs& inputs);

// Path -> text, in path order.
using EngineFiles = std::map<std::string, std::string>;
EngineFiles render_engine_files(std::string_view server, std::string_view identifier, const EngineToken& token,
                                const EngineComposeInputs& inputs);

// Writes the files into the folder, each owner-only (they hold the client secret and the mesh key).
std::expected<void, std::error_code> write_engine_files(const std::filesystem::path& folder, const EngineFiles& files);

}  // namespace zimbrel::core
