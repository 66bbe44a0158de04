#pragma once

// Whether a deployment's mesh sidecar is connected, and under which name and IPv4 address the
// node is reachable on the mesh, as the sidecar's own client reports it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zimbrel::core {

struct MeshStatus {
  bool connected = false;
  std::optional<std::string> hostname;  // trailing dots removed; absent when nothing is left
  std::optional<std::string> ipv4;      // the first mesh address holding a "."
  bool operator==(const MeshStatus&) const = default;
};

// The script the sidecar runs; its shell expands the socket path.
inline constexpr std::string_view kMeshStatusScript =
    R"(tailscale --socket "${TS_SOCKET:-/tmp/tailscaled.sock}" status --json)";

// Reads the mesh client's `status --json` document; missing or mistyped members stay absent or false.
MeshStatus parse_mesh_status(const nlohmann::json& document);

// Asks the sidecar service of the deployment through `compose exec`. Any failure (no engine, the
// sidecar not running, the command failing, output that is not JSON) answers nothing.
std::optional<MeshStatus> mesh_status(const std::filesystem::path& folder, std::string_view sidecar);

// `connected`, then `hostname` and `ipv4` only when known.
nlohmann::ordered_json write_mesh_status_json(const MeshStatus& status);

}  // namespace zimbrel::core
