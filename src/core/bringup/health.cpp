/*
 * Judges whether a started hub is really up and gives one verdict per part. check_hub_health first
 * watches the containers until they stay running, then asks the database, then each service
 * through the gateway on localhost, and last reads the runner's container health. What the watch
 * saw is carried into the later verdicts: a container seen going down is not reported as serving,
 * even if it answers afterwards. Container listings, HTTP, the clock and the pauses all go through
 * HubHealthProbes, so the same steps can run on substitutes.
 */
#include "core/bringup/health.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/bringup/readiness.hpp"
#include "core/bringup/gateway_trust.hpp"
#include "core/config/hub.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/compose_file.hpp"
#include "platform/environment.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The containers must all stay running for this long without a break; the limit below bounds the
// whole wait.
constexpr auto kSettleFor = 10s;
constexpr auto kSettleLimit = 120s;
constexpr auto kPollEvery = 2s;
// Used by the retry loops for the services and for the runner. Each loop counts from its own
// start, and the service loops run side by side, so their limits do not add up.
constexpr auto kProbeLimit = 90s;
constexpr auto kProbeEvery = 3s;

// How long the containers may take to settle. The test build lets its end-to-end tests shorten it, so
// that a hub with a container that stays down is not waited for two minutes.
std::chrono::seconds settle_limit() {
#ifdef ZIMBREL_TEST_HOOKS
  if (const auto seconds = platform::system_environment().positive_seconds("ZIMBREL_TEST_SETTLE_LIMIT_SECONDS"))
    return *seconds;
#endif
  return kSettleLimit;
}

// A record without a state counts as not running.
bool is_running(const ContainerRecord& record) { return record.state && *record.state == "running"; }

void send_line(ProgressCallback<HealthEvent> progress, std::string text) {
  progress(health_event::Progress{std::move(text)});
}

void send_verdict(ProgressCallback<HealthEvent> progress, std::vector<ServiceVerdict>& verdicts,
                  ServiceVerdict verdict) {
  // The event is built first because the next line moves the verdict away.
  progress(health_event::Verdict{verdict.name, verdict.detail, verdict.serving});
  verdicts.push_back(std::move(verdict));
}

// The containers as last seen while they settled, and which of them were seen going down.
struct Watched {
  // Keyed by compose service name. A container that drops out of a later listing keeps its last
  // entry here.
  std::map<std::string, ContainerRecord> latest;
  std::set<std::string> going_down;

  // None covers both a container that was not seen and one listed without a state.
  std::optional<std::string> state_of(const std::string& key) const {
    const auto found = latest.find(key);
    return found == latest.end() ? std::nullopt : found->second.state;
  }
  bool went_down(const std::string& key) const { return going_down.contains(key); }
};

// Fails only when the containers cannot be listed. Running out of time is reported as a progress
// line and still returns what was seen, so the later steps can say which part is down.
std::expected<Watched, std::string> watch_containers_settle(ProgressCallback<HealthEvent> progress,
                                                            const HubHealthProbes& probes) {
  send_line(progress, "Waiting for every container to be running\u2026");
  Watched watched;
  const auto start = probes.now();
  const auto limit = settle_limit();
  bool stable = false;
  Clock::time_point stable_since{};
  for (;;) {
    auto listed = probes.list_containers();
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto records = counted_containers(*listed);
    for (const ContainerRecord* record : records) {
      const std::string key = record->service.value_or("");
      // The previous record must be looked up before insert_or_assign replaces it. Running before
      // and not running now counts as going down; a container that has not run yet, say one in
      // state "created", does not.
      const auto before = watched.latest.find(key);
      if (!is_running(*record) && before != watched.latest.end() && is_running(before->second))
        watched.going_down.insert(key);
      // "restarting" counts even on the first sighting, since the container must already have
      // stopped once.
      if (record->state && *record->state == "restarting") watched.going_down.insert(key);
      watched.latest.insert_or_assign(key, *record);
    }
    // all_of is true for an empty list, so without the first test a hub with no containers would
    // pass as running.
    const bool all_running = !records.empty() && std::ranges::all_of(records, [](const ContainerRecord* r) {
      return is_running(*r);
    });
    if (all_running) {
      // The start is set only on the change to stable, and one poll with a stopped container
      // clears it. Up at 4 s, down at 10 s and up again at 12 s means the wait ends at 22 s at the
      // earliest.
      if (!stable) stable_since = probes.now();
      stable = true;
      // The cast drops fractions: 9.9 s counts as 9 and needs another poll.
      if (std::chrono::duration_cast<std::chrono::seconds>(probes.now() - stable_since) >= kSettleFor) break;
    } else {
      stable = false;
    }
    // Tested after the stable check, so containers that complete their ten seconds in this very
    // turn still count as settled.
    if (probes.now() - start > limit) {
      send_line(progress, "Not every container came up in time.");
      break;
    }
    probes.sleep(kPollEvery);
  }
  return watched;
}

// "db" is both the name shown and the compose service name under which the watch recorded the
// container. Serving needs both a successful pg_isready and no sighting of the container going
// down.
ServiceVerdict database_verdict(const Watched& watched, bool accepts) {
  ServiceVerdict verdict;
  verdict.name = "db";
  verdict.seen_going_down = watched.went_down("db");
  verdict.container_state = watched.state_of("db");
  if (!accepts) {
    verdict.detail = "pg_isready did not succeed";
  } else if (verdict.seen_going_down) {
    verdict.detail = "accepts connections, but the container was seen going down";
  } else {
    verdict.detail = "accepts connections";
    verdict.serving = true;
  }
  return verdict;
}

// GETs until an answer below 500 comes or 90 seconds have passed; the last status, if any.
std::optional<std::uint16_t> probe_until_answered(const HubHealthProbes::Getter& get, const std::string& url,
                                                  const HubHealthProbes& probes) {
  const auto t0 = probes.now();
  std::optional<std::uint16_t> last;
  for (;;) {
    // An answer of 500 or above is remembered but asked again: 502, 502, 200 gives 200, and 502 up
    // to the limit gives 502. A 404 ends the loop at once, because the service or gateway has
    // settled on an answer. A later silence does not erase an earlier status.
    if (const auto status = get(url)) {
      last = status;
      if (*status < 500) break;
    }
    // Checked after the request, so at least one is made.
    if (probes.now() - t0 > kProbeLimit) break;
    probes.sleep(kProbeEvery);
  }
  return last;
}

ServiceVerdict service_verdict(std::string host, std::string url, const Watched& watched,
                               std::optional<std::uint16_t> status) {
  ServiceVerdict verdict;
  // The host is the key for both lookups, so it may be moved into the name only after them.
  verdict.container_state = watched.state_of(host);
  verdict.seen_going_down = watched.went_down(host);
  verdict.name = std::move(host);
  verdict.url = std::move(url);
  verdict.status = status;
  if (status) {
    const bool success = *status >= 200 && *status <= 299;
    // Going down outweighs the status: a 200 from such a container is reported but not counted as
    // serving.
    if (verdict.seen_going_down) {
      verdict.detail = fmt::format("answered {}, but the container was seen going down", *status);
    } else if (success) {
      verdict.detail = fmt::format("answered {}", *status);
      // A good answer alone is not enough; the last state seen must be "running". An absent state
      // compares unequal and gives false.
      verdict.serving = verdict.container_state == "running";
    } else {
      verdict.detail = fmt::format("answered {} \u2014 not healthy", *status);
    }
  } else if (!verdict.container_state) {
    verdict.detail = "no container";
  } else if (*verdict.container_state == "running") {
    verdict.detail = "did not answer through the gateway";
  } else {
    verdict.detail = fmt::format("container is {}; nothing answered", *verdict.container_state);
  }
  return verdict;
}

// The runner is judged by the health its container status reports, with no HTTP request. The
// containers are listed again on each turn because the records from the watch may be out of date
// by now.
ServiceVerdict runner_verdict(std::string name, bool seen_going_down, const HubHealthProbes& probes) {
  const auto t0 = probes.now();
  std::optional<ContainerRecord> found;
  std::optional<ContainerHealth> health;
  for (;;) {
    // Cleared on each turn so that a container that has vanished is not judged by its earlier
    // record.
    found.reset();
    if (auto listed = probes.list_containers()) {
      for (auto& record : *listed) {
        if (record.service == name) {
          found = std::move(record);
          break;
        }
      }
    }
    // A failed listing ends the loop here just as a missing container does. health may still hold
    // an older value then, which is why the verdict below tests found first.
    if (!found) break;
    health = found->status ? container_health_from_status(*found->status) : std::nullopt;
    // Healthy and Unhealthy are final. Starting, and a status without any health, are polled again
    // until more than 90 s have passed.
    if (health == ContainerHealth::Healthy || health == ContainerHealth::Unhealthy) break;
    if (probes.now() - t0 > kProbeLimit) break;
    probes.sleep(kProbeEvery);
  }
  ServiceVerdict verdict;
  verdict.name = std::move(name);
  verdict.seen_going_down = seen_going_down;
  if (found) verdict.container_state = found->state;
  if (!found || !found->state) {
    verdict.detail = "no container";
  } else if (!health) {
    verdict.detail = fmt::format("container is {}", *found->state);
  } else if (*health == ContainerHealth::Healthy) {
    if (seen_going_down) {
      verdict.detail = "healthy, but the container was seen going down";
    } else {
      verdict.detail = "serving";
      verdict.serving = true;
    }
  } else if (*health == ContainerHealth::Starting) {
    verdict.detail = "still starting";
  } else {
    verdict.detail = "not serving: it waits for Tarrow's migrations, its database and redis";
  }
  return verdict;
}

std::expected<void, std::string> probe_services(const records::HubConfig& hub, const Watched& watched,
                                                ProgressCallback<HealthEvent> progress, const HubHealthProbes& probes,
                                                std::vector<ServiceVerdict>& verdicts) {
  const std::string_view scheme = hub.gateway.ssl ? "https" : "http";
  const std::uint16_t port =
      hub.gateway.ssl ? hub.gateway.exposed_https_port.value_or(443) : hub.gateway.exposed_http_port.value_or(80);
  // One getter serves all the probes, so failing to make it fails the whole step before any
  // service is asked.
  auto get = probes.make_getter();
  if (!get) return std::unexpected(std::move(get.error()));
  struct Probed {
    std::string host;
    std::string url;
  };
  std::vector<Probed> probed;
  std::vector<platform::Task<std::optional<std::uint16_t>>> answers;
  for (const ServiceName name : enabled_service_names(hub)) {
    const auto& block = hub_service_by_name(hub, name);
    std::string url = gateway_health_url(scheme, port, block.host, block.health.value_or("ht"));
    // The tasks borrow get and probes, but copy the url, because the original is moved into probed
    // on the next line.
    answers.push_back(platform::spawn([&get, &probes, url] { return probe_until_answered(*get, url, probes); }));
    probed.push_back(Probed{block.host, std::move(url)});
  }
  // Nothing may leave this function while a task still uses get, and sending a verdict runs the
  // caller's callback. Waiting first also means the verdicts come in service order, whichever
  // answered first.
  for (auto& answer : answers) answer.wait();
  // probed and answers were filled in step, so the same index names one service in both.
  for (std::size_t i = 0; i < probed.size(); ++i) {
    std::optional<std::uint16_t> status;
    try {
      status = answers[i].get();
    } catch (...) {
      // A probe that failed on its own reads as no answer.
    }
    send_verdict(progress, verdicts, service_verdict(probed[i].host, probed[i].url, watched, status));
  }
  return {};
}

}  // namespace

// The opening bracket is part of each search text, so "Up 5 minutes (unhealthy)" is not mistaken
// for "(healthy)". A status that mentions no health gives none.
std::optional<ContainerHealth> container_health_from_status(std::string_view status) {
  if (status.find("(healthy)") != std::string_view::npos) return ContainerHealth::Healthy;
  if (status.find("(unhealthy)") != std::string_view::npos) return ContainerHealth::Unhealthy;
  if (status.find("(health: starting)") != std::string_view::npos) return ContainerHealth::Starting;
  // Podman's spelling of the same state.
  if (status.find("(starting)") != std::string_view::npos) return ContainerHealth::Starting;
  return std::nullopt;
}

// The host is a path segment here and not a network name: host "a" with health path "ht" is asked
// on localhost under /a/ht.
std::string gateway_health_url(std::string_view scheme, std::uint16_t port, std::string_view host,
                               std::string_view health_path) {
  return fmt::format("{}://localhost:{}/{}/{}?format=json", scheme, port, host, health_path);
}

namespace {
constexpr std::chrono::milliseconds kProbeTimeout{10000};
}  // namespace

// Each closure holds its own copies of the folder and settings, so the probes can outlive the
// arguments.
HubHealthProbes hub_health_probes(const std::filesystem::path& folder, const records::HubConfig& hub) {
  HubHealthProbes probes;
  probes.list_containers = [folder] { return list_deployment_containers(folder); };
  probes.database_ready = [folder, user = hub.db.postgres_user] {
    platform::Command command = engine_command(selected_engine());
    command.args = {"compose", "exec", "-T", "db", "pg_isready", "-U", user};
    in_deployment_folder(command, folder);
    const auto output = run_engine_child(std::move(command), engine_limit(EngineWork::compose_query));
    // pg_isready exits with 0 only when the server accepts connections. A command that could not
    // be run at all counts as not ready.
    return output && output->status.success();
  };
  probes.make_getter = [make_client = local_client_maker(folder, hub),
                        ssl = hub.gateway.ssl]() -> std::expected<HubHealthProbes::Getter, std::string> {
    struct Shared {
      std::mutex guard;
      std::optional<platform::HttpClient> client;
    };
    // Held through a shared pointer because a std::function must be copyable and a mutex is not.
    // Copies of the getter thereby use one and the same client.
    auto shared = std::make_shared<Shared>();
    // Without ssl the client needs nothing from the container, so failing to make it is a real
    // error and is reported at once.
    if (!ssl) {
      auto client = make_client(kProbeTimeout);
      if (!client) return std::unexpected(std::move(client.error()));
      shared->client = std::move(*client);
    }
    // With HTTPS the gateway's root is read once it is there: until then nothing answers.
    return [shared, make_client](const std::string& url) -> std::optional<std::uint16_t> {
      std::optional<platform::HttpClient> client;
      {
        // The lock is held while the client is made, so probes that start together wait for one
        // reading of the root instead of each starting their own.
        const std::lock_guard held(shared->guard);
        if (!shared->client) {
          auto made = make_client(kProbeTimeout);
          // The shared client stays empty, so the next attempt of the retry loop tries to make it
          // again.
          if (!made) return std::nullopt;
          shared->client = std::move(*made);
        }
        // Copied out under the lock so that the request below runs without it; otherwise the
        // services would be asked one at a time.
        client = shared->client;
      }
      const auto answer = client->get(url);
      if (!answer) return std::nullopt;
      return answer->status;
    };
  };
  probes.compose_has_service = [folder](std::string_view service) { return compose_file_has_service(folder, service); };
  probes.now = [] { return Clock::now(); };
  probes.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return probes;
}

std::expected<std::vector<ServiceVerdict>, std::string> check_hub_health(const std::filesystem::path& folder,
                                                                         const records::HubConfig& hub,
                                                                         ProgressCallback<HealthEvent> progress) {
  return check_hub_health(hub, progress, hub_health_probes(folder, hub));
}

std::expected<std::vector<ServiceVerdict>, std::string> check_hub_health(const records::HubConfig& hub,
                                                                         ProgressCallback<HealthEvent> progress,
                                                                         const HubHealthProbes& probes) {
  auto watched = watch_containers_settle(progress, probes);
  if (!watched) return std::unexpected(std::move(watched.error()));

  std::vector<ServiceVerdict> verdicts;
  // Asked once and not retried, since the containers have had their time to settle by now.
  const bool accepts = probes.database_ready();
  send_line(progress, fmt::format("Postgres {}", accepts ? "accepts connections" : "is not accepting connections"));
  send_verdict(progress, verdicts, database_verdict(*watched, accepts));

  // Must come before probe_services, which falls back to 443 or 80 when a port is absent and would
  // ask ports this hub does not publish.
  if (!hub.gateway.exposed_http_port && !hub.gateway.exposed_https_port) {
    send_line(progress,
              "The services were not asked: this hub publishes no port on this machine, so there is nothing here to ask");
    for (const ServiceName name : enabled_service_names(hub)) {
      const auto& block = hub_service_by_name(hub, name);
      ServiceVerdict verdict;
      verdict.name = block.host;
      verdict.container_state = watched->state_of(block.host);
      verdict.seen_going_down = watched->went_down(block.host);
      verdict.detail = "not asked: this hub publishes no port on this machine";
      // Marks the verdict as not tested, to tell it apart from a service that failed. No event is
      // sent for these; the line above speaks for them all.
      verdict.asked = false;
      verdicts.push_back(std::move(verdict));
    }
  } else if (auto probed = probe_services(hub, *watched, progress, probes, verdicts); !probed) {
    // The verdicts gathered so far are dropped with the error, though their events have already
    // been sent.
    return std::unexpected(std::move(probed.error()));
  }

  // Outside the branches above because the runner is not asked through the gateway: it is judged
  // even when no port is published, provided the compose file contains it.
  if (const auto runner = ricker_container_name(hub); runner && probes.compose_has_service(*runner))
    send_verdict(progress, verdicts, runner_verdict(*runner, watched->went_down(*runner), probes));
  return verdicts;
}

}  // namespace zimbrel::core
