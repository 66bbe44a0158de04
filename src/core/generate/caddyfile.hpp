#pragma once

// The gateway's configuration text, configs/Caddyfile: one plain-HTTP site that routes path prefixes
// to the services, the buckets and the identity server, and a site for the media server's signal port.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// One deployable service as the gateway sees it.
struct GatewayRoute {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> buckets;
  std::optional<std::string> agent_upstream;  // the periodic runner beside the task service
  std::uint16_t agent_port = 8080;
  bool operator==(const GatewayRoute&) const = default;
};

struct IdentityRoute {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> buckets;
  bool operator==(const IdentityRoute&) const = default;
};

struct MediaRoute {
  std::string host;
  std::uint16_t signal_port = 0;
  std::uint16_t upstream_port = 7880;
  bool operator==(const MediaRoute&) const = default;
};

// One route per name, in the given order. A name the hub lacks is a fault (std::logic_error).
std::vector<GatewayRoute> gateway_routes(std::span<const records::ServiceName> deployable,
                                         const records::HubConfig& config);
// The identity server's route when it is on.
std::optional<IdentityRoute> identity_gateway_route(const records::HubConfig& config);
// The media server's route when it is on.
std::optional<MediaRoute> media_gateway_route(const records::HubConfig& config);

// The Caddyfile text. A bucket name that is not a plain name is refused: it would become a matcher
// and a path of the text.
std::expected<std::string, UnsafeNameError> render_caddyfile(std::span<const GatewayRoute> routes,
                                                             const std::optional<IdentityRoute>& identity,
                                                             std::string_view storage_host,
                                                             std::uint16_t storage_port,
                                                             const std::optional<MediaRoute>& media);

// The routes of a hub's configuration rendered together.
std::expected<std::string, UnsafeNameError> render_hub_caddyfile(const records::HubConfig& config,
                                                                 std::span<const records::ServiceName> deployable);

}  // namespace zimbrel::core
