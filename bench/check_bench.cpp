// Whole-process timing of `zimbrel check` on a hub of N services behind a stand-in gateway where
// every service answers after 200 ms and one after 1 s: asked at once, the wall time stays close to
// the slowest probe (1 s plus start-up), not the sum of all of them.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With literals such as 200ms the constants carry their unit, so sleep_for takes them directly and
// count() in BM_Check yields milliseconds.
constexpr auto kProbe = 200ms;
constexpr auto kSlowProbe = 1000ms;

// Answers every path: the first service's after kSlowProbe, every other after kProbe.
class StandInGateway {
 public:
  explicit StandInGateway(std::string slow_prefix) {
    // A handler holds its pool thread for the whole sleep, so the pool has to be at least as large
    // as the number of probes in flight. With 64 threads the probes sleep side by side; with too
    // few, some would queue and the server's own delay would be timed.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get(".*", [slow = std::move(slow_prefix)](const httplib::Request& request, httplib::Response& response) {
      std::this_thread::sleep_for(request.path.starts_with(slow) ? kSlowProbe : kProbe);
      response.status = 200;
    });
    // Binding happens before the thread starts, so port_ holds the port the system picked by the
    // time the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StandInGateway() {
    // stop() makes listen_after_bind return in the thread; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A hub folder with `count` catalogue services (and the object store) that advertises 127.0.0.1.
class CheckedHub {
 public:
  explicit CheckedHub(int count) {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-check-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern is a mutable string
    // and not a literal.
    root_ = ::mkdtemp(pattern.data());
    auto options = zimbrel::core::default_hub_options();
    options.coord_server = "https://coord.example.org";
    std::vector<std::string> services;
    for (const auto& row : zimbrel::core::catalogue_rows()) {
      // Services are taken in catalogue order until `count` is reached; a larger count simply
      // takes the whole catalogue.
      if (static_cast<int>(services.size()) == count) break;
      services.emplace_back(row.slug);
    }
    options.services = services;
    auto config = zimbrel::core::build_hub_config(options);
    const auto names = zimbrel::core::enabled_service_names(config);
    // The gateway has to exist before the profile is saved, because the profile carries its port.
    // The first enabled service becomes the slow one, through its host as the path prefix.
    gateway_ = std::make_unique<StandInGateway>("/" + zimbrel::core::hub_service_by_name(config, names.front()).host);
    probes_ = static_cast<int>(names.size()) + (config.minio.enabled ? 1 : 0);
    config.gateway.ssl = false;
    config.gateway.exposed_http_port = static_cast<std::uint16_t>(gateway_->port());
    if (!zimbrel::core::save_profile(root_, zimbrel::core::new_hub_profile(config)))
      throw std::runtime_error("the profile could not be written");
    zimbrel::core::HubCredentials credentials;
    credentials.version = 1;
    credentials.server = "https://coord.example.org";
    credentials.identifier = "bench";
    credentials.authorized_at = "2026-12-01T10:00:00Z";
    credentials.envelope.token_type = "Bearer";
    credentials.envelope.client_id = "bench";
    credentials.advertised_hosts = {{"127.0.0.1", zimbrel::records::HostCategory::Loopback}};
    if (!zimbrel::core::save_hub_credentials(root_, credentials))
      throw std::runtime_error("the credentials could not be written");
  }
  ~CheckedHub() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& folder() const { return root_; }
  int probes() const { return probes_; }

 private:
  fs::path root_;
  std::unique_ptr<StandInGateway> gateway_;
  int probes_ = 0;
};

void BM_Check(benchmark::State& state) {
  // The hub is built before the timed loop and outlives it, so its set-up costs nothing in the
  // figure and the gateway is there for each child.
  const CheckedHub hub(static_cast<int>(state.range(0)));
  zimbrel::bench::run_program(state, {"check", "--in", hub.folder().string()}, ZIMBREL_BINARY);
  state.counters["probes"] = hub.probes();
  state.counters["slowest_probe_ms"] = static_cast<double>(kSlowProbe.count());
  // One probe is slow and the rest are not: with 5 probes this is 1000 + 4 * 200 = 1800 ms,
  // against a slowest probe of 1000 ms.
  state.counters["sum_of_probes_ms"] =
      static_cast<double>(kSlowProbe.count() + (hub.probes() - 1) * std::chrono::milliseconds(kProbe).count());
}

}  // namespace

// The fixed count of five iterations bounds the run, since one check waits about a second or more.
BENCHMARK(BM_Check)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
