#pragma once

// The gateway's configuration text, configs/Caddyfile: the routes that send path prefixes to the
// services, the buckets and the identity server, served on plain HTTP or, with the gateway's ssl, on
// HTTPS for the names the hub advertises; and a site for the media server's signal port.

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

// The gateway's HTTPS: the names it serves with certificates of its own authority, the names it
// serves with certificates it obtains for public names, and where plain HTTP is redirected.
struct GatewayTls {
  std::vector<std::string> local_names;
  std::vector<std::string> public_names;
  std::uint16_t https_port = 443;          // the published HTTPS port
  std::optional<std::uint16_t> http_port;  // the published plain-HTTP port, when there is one
  // The gateway's name on the stack's own network, also answered on plain HTTP there (the health
  // reporter asks it so).
  std::string internal_name;
  bool operator==(const GatewayTls&) const = default;
};

// Where the gateway keeps its certificates and its own authority inside its container, and the
// root certificate of that authority.
inline constexpr std::string_view kGatewayDataFolder = "/data";
inline constexpr std::string_view kGatewayRootCertificate = "/data/caddy/pki/authorities/local/root.crt";
inline constexpr std::string_view kGatewayDataVolume = "gateway_data";

// Whether the gateway gets a certificate for a name from a public authority: a DNS name with dots
// that is neither an address, a mesh name nor a local name. Every other name gets one of the
// gateway's own authority.
bool gateway_name_is_public(const records::AdvertisedHost& host);

// With the gateway's ssl: "localhost", the gateway's own host, the mesh host name and every host the
// identity server advertises, then the hub's domain, each once, split by `gateway_name_is_public`;
// the gateway's host is its internal name. Nothing without ssl.
std::optional<GatewayTls> gateway_tls(const records::HubConfig& config);

// One route per name, in the given order. A name the hub lacks is a fault (std::logic_error).
std::vector<GatewayRoute> gateway_routes(std::span<const records::ServiceName> deployable,
                                         const records::HubConfig& config);
// The identity server's route when it is on.
std::optional<IdentityRoute> identity_gateway_route(const records::HubConfig& config);
// The media server's route when it is on.
std::optional<MediaRoute> media_gateway_route(const records::HubConfig& config);

// The Caddyfile text. A bucket name that is not a plain name is refused: it would become a matcher
// and a path of the text; so is a served name that is not a host name or an address.
std::expected<std::string, UnsafeNameError> render_caddyfile(std::span<const GatewayRoute> routes,
                                                             const std::optional<IdentityRoute>& identity,
                                                             std::string_view storage_host,
                                                             std::uint16_t storage_port,
                                                             const std::optional<MediaRoute>& media,
                                                             const std::optional<GatewayTls>& tls = std::nullopt);

// The routes of a hub's configuration rendered together.
std::expected<std::string, UnsafeNameError> render_hub_caddyfile(const records::HubConfig& config,
                                                                 std::span<const records::ServiceName> deployable);

}  // namespace zimbrel::core
