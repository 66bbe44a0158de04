/*
 * Works out which host and port pairs a hub's gateway should answer on, then tests each with a
 * bare TCP connection followed by one HTTP GET per service. check_gateways drives the rest: it
 * settles the services and targets first, then makes up to two HTTP clients, one ordinary and one
 * that carries the gateway's own root, and then walks the targets in order. A target that cannot
 * be reached is recorded with its reason and costs no HTTP request. The probes of one target run
 * concurrently and borrow that turn's locals, so the turn waits for them all before it ends.
 */
#include "core/bringup/gateway_check.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>

#include "core/config/hub.hpp"
#include "core/engine/hosts.hpp"
#include "core/generate/caddyfile.hpp"
#include "core/state/credentials.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace {

// An empty optional becomes JSON null instead of a left-out key, so readers find the same keys in
// every row.
nlohmann::ordered_json optional_json(const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// One connection attempt bounded by the time-out; the socket is closed again at once.
bool connects(const addrinfo& address, std::chrono::milliseconds timeout) {
  // A non-blocking socket makes connect return at once, so poll can bound the wait instead of the
  // kernel's own, much longer, time-out. SOCK_CLOEXEC keeps the descriptor out of child processes
  // started meanwhile.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  // A connection can succeed on the spot. Otherwise only EINPROGRESS is worth waiting for; another
  // errno means the attempt has already failed.
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    // A poll cut short by a signal is repeated and not taken for a failed connection.
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // Poll also wakes for a refused connection, so being writable proves nothing yet; SO_ERROR
    // tells how the attempt ended. A result of 0 is the time-out and leaves connected false.
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

// Only the port of the active scheme counts: with ssl, an exposed HTTP port of 8080 and no HTTPS
// port, the result is 443, not 8080.
std::uint16_t gateway_published_port(const records::GatewayBlock& gateway) {
  return gateway.ssl ? gateway.exposed_https_port.value_or(443) : gateway.exposed_http_port.value_or(80);
}

// The paths carry no leading slash because check_gateways appends them to a base that ends in one.
// A block with host "a" and no health path gives "a/ht?format=json".
std::vector<GatewayService> gateway_probe_services(const records::HubConfig& config) {
  std::vector<GatewayService> services;
  for (const ServiceName name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    services.push_back(
        GatewayService{block.host, fmt::format("{}/{}?format=json", block.host, block.health.value_or("ht"))});
  }
  // The object store has a fixed label and path, taken from no service block, and comes last.
  if (config.minio.enabled) services.push_back(GatewayService{"s3", "rustfs/health"});
  return services;
}

std::vector<ProbeTarget> advertised_probe_targets(std::span<const records::AdvertisedHost> hosts,
                                                  const records::HubConfig& config) {
  const std::uint16_t port = gateway_published_port(config.gateway);
  std::vector<ProbeTarget> targets;
  targets.reserve(hosts.size());
  for (const auto& host : hosts) targets.push_back(ProbeTarget{host.host, port, "advertised"});
  return targets;
}

// The mesh target takes the scheme's standard port, not the published one. With ssl and HTTPS
// exposed on 8443, a name that is both advertised and the mesh name is kept twice, on 8443 and on
// 443. With HTTPS on 443 the two coincide, and the entry that stays has the kind "advertised".
std::vector<ProbeTarget> gateway_check_targets(std::span<const records::AdvertisedHost> hosts,
                                               const std::optional<std::string>& mesh_name,
                                               const records::HubConfig& config) {
  std::vector<ProbeTarget> all = advertised_probe_targets(hosts, config);
  if (mesh_name) all.push_back(ProbeTarget{*mesh_name, static_cast<std::uint16_t>(config.gateway.ssl ? 443 : 80), "mesh"});
  std::vector<ProbeTarget> kept;
  for (auto& target : all) {
    // Comparing against the kept targets only lets the first of equals win and preserves the
    // order. The kind is left out of the comparison on purpose of address: the same host and port
    // would be probed twice for one answer.
    const bool seen = std::ranges::any_of(
        kept, [&](const ProbeTarget& earlier) { return earlier.host == target.host && earlier.port == target.port; });
    if (!seen) kept.push_back(std::move(target));
  }
  return kept;
}

// Meant for statuses outside 200-299, since a 200 would also read "answered 200". The three 5xx
// codes are the ones a proxy gives when its upstream fails, so they point at the service behind
// the gateway; a plain 500 falls through to "answered 500".
std::string gateway_status_detail(std::uint16_t status) {
  if (status == 502 || status == 503 || status == 504)
    return fmt::format("{} \u2014 the gateway could not reach the service", status);
  if (status == 404) return "404 \u2014 the gateway does not route this path";
  return fmt::format("answered {}", status);
}

ServiceHealthRow probe_gateway_target(const platform::HttpClient& client, std::string_view name, std::string url) {
  // The url is moved into the row here, so the request below must read row.url and not the
  // parameter.
  ServiceHealthRow row{std::string(name), std::move(url), std::nullopt, false, std::nullopt};
  const auto answer = client.get(row.url);
  if (!answer) {
    // The time-out is tested before the kind, so an error that timed out gets this text whatever
    // its kind is. The status stays empty in all three cases.
    if (answer.error().timed_out()) {
      row.detail = "no answer in time";
    } else if (answer.error().kind == platform::HttpError::Kind::tls) {
      row.detail = "its certificate was not accepted: " + answer.error().text();
    } else {
      row.detail = "the connection failed";
    }
    return row;
  }
  row.status = answer->status;
  row.healthy = answer->success();
  if (!row.healthy) row.detail = gateway_status_detail(answer->status);
  return row;
}

std::optional<std::string> address_unreachable(std::string_view host, std::uint16_t port,
                                               std::chrono::milliseconds connect_timeout) {
  // The name lookup takes an IPv6 literal without its brackets.
  std::string name(host);
  // "[::1]" becomes "::1". The size check keeps a lone "[" as it is, and "[]" becomes an empty
  // name, which counts as unresolved below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without this hint the lookup may also return datagram entries, and connect on those succeeds
  // without any peer answering.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (name.empty() || ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return std::string(kDoesNotResolveText);
  bool reached = false;
  // The time-out applies to each address, so a name with three silent addresses and a limit of 2 s
  // can take about 6 s.
  for (const addrinfo* address = found; address != nullptr && !reached; address = address->ai_next)
    reached = connects(*address, connect_timeout);
  ::freeaddrinfo(found);
  if (reached) return std::nullopt;
  return std::string(kNotReachableText);
}

std::vector<records::AdvertisedHost> hub_advertised_hosts(const std::filesystem::path& folder,
                                                          const records::HubConfig& config) {
  // A file that loads ends the search even when its list is empty; the fallback is used only when
  // loading fails.
  if (auto credentials = load_hub_credentials(folder)) return std::move(credentials->advertised_hosts);
  if (const auto* ostel = ostel_block_if_enabled(config)) return ostel->advertised_hosts;
  return {};
}

std::vector<HostCheckRow> check_gateways(const std::filesystem::path& folder, const records::HubConfig& config,
                                         const GatewayCheckOptions& options) {
  const std::string_view scheme = config.gateway.ssl ? "https" : "http";
  const std::vector<GatewayService> services = gateway_probe_services(config);
  const std::vector<records::AdvertisedHost> hosts = hub_advertised_hosts(folder, config);

  // The mesh query has three outcomes: a status adds a target under its hostname, no answer adds
  // nothing, and an error becomes a finished row. That row is held back here so that it lands
  // after the rows of all targets.
  std::optional<std::string> mesh_name;
  std::optional<HostCheckRow> mesh_stopped;
  if (config.mesh && config.mesh->enabled && options.mesh) {
    if (auto mesh = options.mesh(folder, config.mesh->host); !mesh) {
      mesh_stopped = HostCheckRow{config.mesh->host, static_cast<std::uint16_t>(config.gateway.ssl ? 443 : 80), "mesh",
                                  false, mesh.error().message(), {}};
    } else if (*mesh) {
      mesh_name = (*mesh)->hostname;
    }
  }
  const std::vector<ProbeTarget> targets = gateway_check_targets(hosts, mesh_name, config);

  auto made = platform::HttpClient::create(platform::HttpClientOptions{options.request_timeout});
  // A second try with default options, in which the configured request time-out no longer applies.
  if (!made) made = platform::HttpClient::create();
  // Without any client every probe reads as a failed connection.
  const std::optional<platform::HttpClient> client =
      made ? std::optional<platform::HttpClient>(std::move(*made)) : std::nullopt;

  // With HTTPS the gateway's own authority vouches for every address but the public names, and
  // nothing else does.
  const std::optional<GatewayTls> tls = gateway_tls(config);
  // Answers false for every host when there is no tls, so callers test tls first before reading
  // false as "needs the gateway's own root".
  const auto served_publicly = [&](const std::string& host) {
    return tls && std::ranges::find(tls->public_names, host) != tls->public_names.end();
  };
  std::optional<platform::HttpClient> own_client;
  std::string own_unmade;
  // The root is fetched only when some target needs it. With public names alone, or no targets at
  // all, the container is not asked and own_client stays empty.
  if (tls && !std::ranges::all_of(targets, [&](const ProbeTarget& t) { return served_publicly(t.host); })) {
    // A failure here does not end the check: the reason is kept in own_unmade and becomes the
    // detail of each service row that needed this client.
    if (auto root = options.gateway_root(folder, config); !root) {
      own_unmade = std::move(root.error());
    } else {
      platform::HttpClientOptions trusting{options.request_timeout};
      trusting.ca_pem = std::move(*root);
      if (auto trusted = platform::HttpClient::create(std::move(trusting))) {
        own_client = std::move(*trusted);
      } else {
        own_unmade = trusted.error().text();
      }
    }
  }

  std::vector<HostCheckRow> rows;
  rows.reserve(targets.size());
  for (const auto& target : targets) {
    HostCheckRow row{target.host, target.port, target.kind, false, std::nullopt, {}};
    // The sense is inverted: a value is the reason for failure, and none means the address
    // accepted a connection.
    if (auto why = options.reach(target.host, target.port)) {
      row.detail = std::move(*why);
      rows.push_back(std::move(row));
      continue;
    }
    row.reachable = true;
    const std::string base = fmt::format("{}://{}:{}/", scheme, bracket_ipv6(target.host), target.port);
    const bool own_authority = tls && !served_publicly(target.host);
    // Binds to one of two clients that outlive the loop, so no client is copied per target.
    const std::optional<platform::HttpClient>& chosen = own_authority ? own_client : client;
    const std::string unmade = own_authority && !own_client ? own_unmade : std::string("the connection failed");
    std::vector<platform::Task<ServiceHealthRow>> probes;
    probes.reserve(services.size());
    for (const auto& service : services) {
      std::string url = base + service.path;
      // The chosen client and the text are borrowed and live until this turn ends, while name and
      // url belong to the task. The lambda is mutable because it moves its url out.
      probes.push_back(platform::spawn([&chosen, &unmade, name = service.name, url = std::move(url)]() mutable {
        if (!chosen) return ServiceHealthRow{name, std::move(url), std::nullopt, false, unmade};
        return probe_gateway_target(*chosen, name, std::move(url));
      }));
    }
    // Every probe must be finished before the first result is taken, because the tasks still refer
    // to locals of this turn. Reading them in spawn order then gives the service order, whichever
    // answered first.
    for (auto& probe : probes) probe.wait();
    for (auto& probe : probes) {
      try {
        row.services.push_back(probe.get());
      } catch (...) {
        // A probe that ended without a result leaves no row.
      }
    }
    rows.push_back(std::move(row));
  }
  if (mesh_stopped) rows.push_back(std::move(*mesh_stopped));
  return rows;
}

// No rows at all give false, and so does a reachable address with an empty service list.
bool any_address_failing(std::span<const HostCheckRow> rows) {
  return std::ranges::any_of(rows, [](const HostCheckRow& row) {
    return !row.reachable || std::ranges::any_of(row.services, [](const ServiceHealthRow& s) { return !s.healthy; });
  });
}

// The ordered JSON type keeps the keys in the order they are assigned, so moving a line here
// changes the output.
nlohmann::ordered_json write_service_health_row_json(const ServiceHealthRow& row) {
  nlohmann::ordered_json out;
  out["service"] = row.service;
  out["url"] = row.url;
  out["status"] = optional_json(row.status);
  out["healthy"] = row.healthy;
  out["detail"] = optional_json(row.detail);
  return out;
}

nlohmann::ordered_json write_host_check_row_json(const HostCheckRow& row) {
  nlohmann::ordered_json out;
  out["host"] = row.host;
  out["port"] = row.port;
  out["kind"] = row.kind;
  out["reachable"] = row.reachable;
  out["detail"] = optional_json(row.detail);
  // Starts as an array and not as null, so an unreachable address is written with "services": [].
  auto services = nlohmann::ordered_json::array();
  for (const auto& service : row.services) services.push_back(write_service_health_row_json(service));
  out["services"] = std::move(services);
  return out;
}

nlohmann::ordered_json write_host_checks_json(std::span<const HostCheckRow> rows) {
  // Created as an array for the same reason: no rows are written as [].
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(write_host_check_row_json(row));
  return out;
}

}  // namespace zimbrel::core
