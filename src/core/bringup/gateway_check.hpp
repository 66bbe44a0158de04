#pragma once

// Whether every service of a hub answers through the gateway on every address the hub advertises
// (and on its mesh name): which addresses this machine can reach at all, and on each reachable one
// every service probed at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bringup/gateway_trust.hpp"
#include "core/bringup/mesh_status.hpp"
#include "platform/http.hpp"
#include "records/advertised_host.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// One address to check: a host as advertised (or the mesh node's name), the gateway port there,
// and "advertised" or "mesh".
struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string kind;
  bool operator==(const ProbeTarget&) const = default;
};

// One service to ask on every address: its label and the path under the gateway.
struct GatewayService {
  std::string name;
  std::string path;
  bool operator==(const GatewayService&) const = default;
};

struct ServiceHealthRow {
  std::string service;
  std::string url;
  std::optional<std::uint16_t> status;
  bool healthy = false;                // the status is 200-299
  std::optional<std::string> detail;   // absent when healthy
  bool operator==(const ServiceHealthRow&) const = default;
};

struct HostCheckRow {
  std::string host;
  std::uint16_t port = 0;
  std::string kind;
  bool reachable = false;
  std::optional<std::string> detail;  // why the address is not reachable
  std::vector<ServiceHealthRow> services;  // empty when not reachable
  bool operator==(const HostCheckRow&) const = default;
};

inline constexpr std::string_view kDoesNotResolveText = "does not resolve from this machine";
inline constexpr std::string_view kNotReachableText = "not reachable from this machine";

// The gateway's published port: with ssl the exposed HTTPS port (443 when absent), else the
// exposed HTTP port (80 when absent).
std::uint16_t gateway_published_port(const records::GatewayBlock& gateway);

// Each deployable service under its host at "{host}/{health}?format=json", its block's health path
// or "ht" when it sets none, then the object store at "rustfs/health" when it is enabled.
std::vector<GatewayService> gateway_probe_services(const records::HubConfig& config);

// Each advertised host with kind "advertised" and the gateway's published port.
std::vector<ProbeTarget> advertised_probe_targets(std::span<const records::AdvertisedHost> hosts,
                                                  const records::HubConfig& config);

// The advertised hosts, then the mesh name (port 443 with ssl, else 80), without any later
// target whose host and port an earlier one has.
std::vector<ProbeTarget> gateway_check_targets(std::span<const records::AdvertisedHost> hosts,
                                               const std::optional<std::string>& mesh_name,
                                               const records::HubConfig& config);

// The detail of an answer outside 200-299.
std::string gateway_status_detail(std::uint16_t status);

// A GET of the url through the shared client, turned into a row.
ServiceHealthRow probe_gateway_target(const platform::HttpClient& client, std::string_view name, std::string url);

// Resolves the host and port and tries a TCP connection to each address in turn, each bounded by
// the time-out. None when one connects; else why not (kDoesNotResolveText or kNotReachableText).
std::optional<std::string> address_unreachable(std::string_view host, std::uint16_t port,
                                               std::chrono::milliseconds connect_timeout);

struct GatewayCheckOptions {
  // The sidecar's view of the mesh; none when it does not answer, an error when it was stopped.
  std::function<std::expected<std::optional<MeshStatus>, MeshStatusError>(const std::filesystem::path& folder,
                                                                         std::string_view sidecar)>
      mesh = [](const std::filesystem::path& folder, std::string_view sidecar) { return mesh_status(folder, sidecar); };
  // Why an address cannot be reached from here, or none.
  std::function<std::optional<std::string>(std::string_view host, std::uint16_t port)> reach =
      [](std::string_view host, std::uint16_t port) {
        return address_unreachable(host, port, std::chrono::seconds(2));
      };
  std::chrono::milliseconds request_timeout{10000};
  // With the gateway's ssl: the root of the gateway's own authority, which alone vouches for the
  // hub's local addresses.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path& folder,
                                                        const records::HubConfig& config)>
      gateway_root = [](const std::filesystem::path& folder, const records::HubConfig& config) {
        return read_gateway_root(folder, config);
      };
};

// The rows of every address, in address order. The addresses are examined one after another; on a
// reachable one every service is probed at once and the rows keep the service order. A mesh query
// that was stopped gives a last row for the sidecar, unreachable, with the query's error.
std::vector<HostCheckRow> check_gateways(const std::filesystem::path& folder, const records::HubConfig& config,
                                         const GatewayCheckOptions& options = {});

// The advertised hosts: those of hub_credentials.json when it loads, else the identity server's
// when it is enabled, else none.
std::vector<records::AdvertisedHost> hub_advertised_hosts(const std::filesystem::path& folder,
                                                          const records::HubConfig& config);

// Whether some address fails the check: no service could be asked there (it does not resolve or
// does not accept a connection), or a service did not answer healthily.
bool any_address_failing(std::span<const HostCheckRow> rows);

nlohmann::ordered_json write_service_health_row_json(const ServiceHealthRow& row);
nlohmann::ordered_json write_host_check_row_json(const HostCheckRow& row);
nlohmann::ordered_json write_host_checks_json(std::span<const HostCheckRow> rows);

}  // namespace zimbrel::core
