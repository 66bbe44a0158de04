#pragma once

// Whether a deployment's mesh sidecar is connected, and under which name and IPv4 address the
// node is reachable on the mesh, as the sidecar's own client reports it.

#include <chrono>
#include <cstddef>
#include <expected>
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

// How long the sidecar has to answer, and how much it may write.
inline constexpr std::chrono::seconds mesh_status_time_limit{20};
inline constexpr std::size_t mesh_status_output_limit = std::size_t{4} << 20;

// A query that was stopped: it outlived its limit or wrote past its bound.
struct MeshStatusError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const MeshStatusError&) const = default;
};

// Asks the sidecar service of the deployment through `compose exec`. Any failure of the sidecar's
// (no engine, the sidecar not running, the command failing, output that is not JSON) answers no
// status; a query past `limit` or mesh_status_output_limit is stopped and fails, naming the limit.
std::expected<std::optional<MeshStatus>, MeshStatusError> mesh_status(
    const std::filesystem::path& folder, std::string_view sidecar,
    std::chrono::milliseconds limit = mesh_status_time_limit);

// `connected`, then `hostname` and `ipv4` only when known.
nlohmann::ordered_json write_mesh_status_json(const MeshStatus& status);

}  // namespace zimbrel::core
