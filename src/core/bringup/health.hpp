#pragma once

// Whether a hub that was just started again is serving: its containers settle, its database
// accepts connections, every service answers through the gateway, and the periodic runner's
// container says it is healthy. An unhealthy component is a verdict, never an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/containers.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The update's outcome has a verdict record of its own under the same name; this one lives in an
// inline namespace so the two never share a symbol.
inline namespace hub_health {
struct ServiceVerdict {
  std::string name;  // "db", a service's host, or the runner's compose service
  std::string detail;
  std::optional<std::string> container_state;
  std::optional<std::string> url;               // for services probed through the gateway
  std::optional<std::uint16_t> status;          // of the last answer, when one came
  bool seen_going_down = false;
  bool serving = false;
  bool asked = true;  // false: nothing could ask it from this machine, so nothing is known
  bool operator==(const ServiceVerdict&) const = default;
};
}  // namespace hub_health

enum class ContainerHealth { Starting, Healthy, Unhealthy };

// The first of "(healthy)", "(unhealthy)" and "(health: starting)" (Podman: "(starting)") found in
// a container's status.
std::optional<ContainerHealth> container_health_from_status(std::string_view status);

// "{scheme}://localhost:{port}/{host}/{health path}?format=json".
std::string gateway_health_url(std::string_view scheme, std::uint16_t port, std::string_view host,
                               std::string_view health_path);

// What the check asks of the world, so that tests can stand in for the engine, the gateway and time.
struct HubHealthProbes {
  std::function<std::expected<std::vector<ContainerRecord>, std::string>()> list_containers;
  // `pg_isready` in the database container succeeded.
  std::function<bool()> database_ready;
  // Makes the phase's HTTP client, or fails with its error; the getter it answers sends one GET
  // and answers the status, or none when nothing answered. Getters may run on several threads.
  using Getter = std::function<std::optional<std::uint16_t>(const std::string& url)>;
  std::function<std::expected<Getter, std::string>()> make_getter;
  // Whether the compose file has the runner's service.
  std::function<bool(std::string_view service)> compose_has_service;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The probes of the real hub in `folder`, with a 10-second time-out for each GET.
HubHealthProbes hub_health_probes(const std::filesystem::path& folder, const records::HubConfig& hub);

// The verdicts: the database first, then the services in the service order, then the runner when
// the hub has one. Fails only when the containers cannot be listed while they settle, or when no
// HTTP client can be made. The services are probed at once, each for up to 90 seconds; their
// verdicts are sent in the service order when the last probe has ended. A hub that publishes no
// port on this machine cannot be asked through its gateway: its services' verdicts say so, are
// not asked, and are not sent.
std::expected<std::vector<ServiceVerdict>, std::string> check_hub_health(const std::filesystem::path& folder,
                                                                         const records::HubConfig& hub,
                                                                         ProgressCallback<HealthEvent> progress);
std::expected<std::vector<ServiceVerdict>, std::string> check_hub_health(const records::HubConfig& hub,
                                                                         ProgressCallback<HealthEvent> progress,
                                                                         const HubHealthProbes& probes);

}  // namespace zimbrel::core
