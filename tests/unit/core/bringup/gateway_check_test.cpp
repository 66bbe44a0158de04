/*
 * Checks the gateway check from the hub's configuration to its JSON report. The configuration
 * gives the services to ask and the addresses to ask them at; check_gateways first tests whether
 * an address can be reached, then requests each service's health path there and returns one row
 * per address, which any_address_failing and write_host_checks_json take up. Loopback servers play
 * the gateway, and the option hooks for the mesh status, the reachability test and the gateway's
 * root certificate are replaced, so the tests need neither a sidecar nor foreign hosts.
 */
#include "core/bringup/gateway_check.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state/credentials.hpp"
#include "records/json_output.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::AdvertisedHost;
using records::HubConfig;
using records::ServiceBlock;
using testing::LocalServer;

// Without an image the service is not deployable, and without a health path the default "ht" is
// asked.
ServiceBlock service(std::string host, std::optional<std::string> image, bool enabled,
                     std::optional<std::string> health = std::nullopt) {
  ServiceBlock block;
  block.host = std::move(host);
  block.image = std::move(image);
  block.enabled = enabled;
  block.health = std::move(health);
  return block;
}

// The order of these calls matters: the probes and the report rows are expected in the order the
// services were added, not by name.
void add_service(HubConfig& config, std::string_view name, ServiceBlock block) {
  config.services.emplace(records::intern_service_name(name), std::move(block));
}

// The category is the same for every host, also for names like hub.lan, because the expected
// targets and rows do not contain it.
AdvertisedHost advertised(std::string host) { return AdvertisedHost{std::move(host), records::HostCategory::Loopback}; }

// The process id keeps test processes running side by side apart, and the counter keeps folders
// within one process apart. Process ids are reused, so a folder left by an earlier process is
// cleared before this one is made.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("zimbrel-gateway-check-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The path starts with the service's host, not its name, so pimsel is asked at pim/ht. The
// disabled wendle and the cobbard without an image are left out. The object store is reported as
// s3 under the rustfs path, without the format query the other services get.
TEST(GatewayProbeServices, AskEveryDeployableServiceAtItsHealthPathAndTheObjectStoreLast) {
  HubConfig config;
  add_service(config, "tarrow", service("tarrow", "yormund/tarrow:7", true, "api/health"));
  add_service(config, "pimsel", service("pim", "yormund/pimsel:7", true));
  add_service(config, "wendle", service("wendle", "yormund/wendle:4", false));
  add_service(config, "cobbard", service("cobbard", std::nullopt, true));
  config.minio.enabled = true;
  EXPECT_EQ(gateway_probe_services(config), (std::vector<GatewayService>{
                                                {"tarrow", "tarrow/api/health?format=json"},
                                                {"pim", "pim/ht?format=json"},
                                                {"s3", "rustfs/health"},
                                            }));
  // Only the s3 entry depends on this switch, so the two deployable services remain.
  config.minio.enabled = false;
  EXPECT_EQ(gateway_probe_services(config).size(), 2u);
}

TEST(GatewayCheckTargets, PortsByTheGatewayAndRepeatsDropped) {
  // Each case changes a default configuration, so a case that changes nothing shows the default
  // port.
  struct Case {
    std::string what;
    std::function<void(HubConfig&)> change;
    std::vector<std::string> hosts;
    std::optional<std::string> mesh;
    std::vector<ProbeTarget> targets;
  };
  // Repeats are dropped by host and port together, and the first entry stays. With the default
  // port, hub.tail.net is 80 both as advertised host and as mesh name, so one advertised target is
  // left; with port 2754 exposed the two differ and both stay.
  const std::vector<Case> cases = {
      {"exposed http port", [](HubConfig& c) { c.gateway.exposed_http_port = 2754; }, {"hub.lan", "10.0.0.2"},
       std::nullopt, {{"hub.lan", 2754, "advertised"}, {"10.0.0.2", 2754, "advertised"}}},
      {"no exposed port is 80", [](HubConfig&) {}, {"hub.lan"}, std::nullopt, {{"hub.lan", 80, "advertised"}}},
      {"ssl takes the https port",
       [](HubConfig& c) {
         // The http port is set as well, to show that it is not used once ssl is on.
         c.gateway.ssl = true;
         c.gateway.exposed_http_port = 2754;
         c.gateway.exposed_https_port = 2755;
       },
       {"hub.lan"}, std::nullopt, {{"hub.lan", 2755, "advertised"}}},
      {"ssl without its port is 443",
       [](HubConfig& c) {
         // The exposed http port is no substitute for a missing https port: the target is 443, not
         // 2754.
         c.gateway.ssl = true;
         c.gateway.exposed_http_port = 2754;
       },
       {"hub.lan"}, std::nullopt, {{"hub.lan", 443, "advertised"}}},
      {"the mesh name ignores the exposed ports", [](HubConfig& c) { c.gateway.exposed_http_port = 2754; },
       {"hub.lan"}, "hub.tail.net", {{"hub.lan", 2754, "advertised"}, {"hub.tail.net", 80, "mesh"}}},
      {"a host listed twice is probed once", [](HubConfig&) {}, {"hub.lan", "hub.lan", "10.0.0.2"}, std::nullopt,
       {{"hub.lan", 80, "advertised"}, {"10.0.0.2", 80, "advertised"}}},
      {"a mesh name equal to an advertised host on the same port", [](HubConfig&) {}, {"hub.tail.net"},
       "hub.tail.net", {{"hub.tail.net", 80, "advertised"}}},
      {"the same host on another port stays", [](HubConfig& c) { c.gateway.exposed_http_port = 2754; },
       {"hub.tail.net"}, "hub.tail.net", {{"hub.tail.net", 2754, "advertised"}, {"hub.tail.net", 80, "mesh"}}},
  };
  for (const auto& c : cases) {
    HubConfig config;
    c.change(config);
    std::vector<AdvertisedHost> hosts;
    for (const auto& host : c.hosts) hosts.push_back(advertised(host));
    EXPECT_EQ(gateway_check_targets(hosts, c.mesh, config), c.targets) << c.what;
  }
}

TEST(GatewayStatusDetail, NamesWhatTheGatewaySaid) {
  // Only 502, 503, 504 and 404 have a text of their own. The other statuses here, a redirect and a
  // refused login among them, are given as the bare number.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {502, "502 \u2014 the gateway could not reach the service"},
      {503, "503 \u2014 the gateway could not reach the service"},
      {504, "504 \u2014 the gateway could not reach the service"},
      {404, "404 \u2014 the gateway does not route this path"},
      {500, "answered 500"},
      {301, "answered 301"},
      {401, "answered 401"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(gateway_status_detail(status), text) << status;
}

TEST(AddressUnreachable, ConnectsOrSaysWhy) {
  LocalServer<> server;
  server.start();
  EXPECT_EQ(address_unreachable("127.0.0.1", static_cast<std::uint16_t>(server.port()), 2s), std::nullopt);
  // A port that was listening a moment ago and is closed now refuses the connection, which gives
  // the not reachable text without depending on a fixed port number.
  const auto closed = static_cast<std::uint16_t>(server.port());
  server.stop();
  EXPECT_EQ(address_unreachable("127.0.0.1", closed, 2s), std::string(kNotReachableText));
  // An empty host fails at the name lookup, before a connection is tried, and so gets the other
  // text.
  EXPECT_EQ(address_unreachable("", 80, 2s), std::string(kDoesNotResolveText));
}

// A gateway on loopback that answers by path; the hub advertises it through its identity server.
class GatewayCheck : public ::testing::Test {
 protected:
  // Gives each service a different fate: pimsel answers 200, wendle 502, the object store 404, and
  // tarrow does not answer within the client's limit. One run then covers each kind of service
  // row.
  void SetUp() override {
    auto& s = gateway_.server();
    s.Get("/pimsel/ht", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/wendle/ht", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
    s.Get("/rustfs/health", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/tarrow/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      // Stored before the hold, so the test can see the query although the request itself times
      // out.
      queries_ = req.get_param_value("format");
      // Ten times the client's 500ms limit, so the client gives up well before the answer is sent.
      gateway_.hold(5s);
      res.status = 200;
    });
    gateway_.start();

    config_.gateway.exposed_http_port = static_cast<std::uint16_t>(gateway_.port());
    add_service(config_, "tarrow", service("tarrow", "yormund/tarrow:7", true, "api/health"));
    add_service(config_, "pimsel", service("pimsel", "yormund/pimsel:7", true));
    add_service(config_, "wendle", service("wendle", "yormund/wendle:4", true));
    config_.minio.enabled = true;
    records::OstelBlock ostel;
    ostel.enabled = true;
    ostel.host = "ostel";
    // Loopback is listed twice around a name that fails, so a run shows both the dropped repeat
    // and that one bad address does not end the check.
    ostel.advertised_hosts = {advertised("127.0.0.1"), advertised("nowhere.test"), advertised("127.0.0.1")};
    config_.ostel = ostel;

    options_.request_timeout = 500ms;
    // No status means there is no mesh name to add, so only the advertised hosts are checked
    // unless a test replaces this hook.
    options_.mesh = [](const fs::path&, std::string_view) -> std::optional<MeshStatus> { return std::nullopt; };
    // No value means the address can be reached; a text is the reason it cannot and becomes the
    // row's detail. The hook opens no connection, so no name lookup is made for nowhere.test at
    // this step.
    options_.reach = [this](std::string_view host, std::uint16_t port) -> std::optional<std::string> {
      asked_.emplace_back(host, port);
      if (host == "nowhere.test") return std::string(kDoesNotResolveText);
      return std::nullopt;
    };
  }

  LocalServer<> gateway_;
  HubConfig config_;
  GatewayCheckOptions options_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
  std::string queries_;
  TempFolder folder_;
};

TEST_F(GatewayCheck, ReportsEveryServiceOfEveryReachableAddressInServiceOrder) {
  const auto port = static_cast<std::uint16_t>(gateway_.port());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto rows = check_gateways(folder_.path(), config_, options_);
  ASSERT_EQ(rows.size(), 2u) << "the repeated address is dropped";

  EXPECT_EQ(rows[0].host, "127.0.0.1");
  EXPECT_EQ(rows[0].port, port);
  EXPECT_EQ(rows[0].kind, "advertised");
  EXPECT_TRUE(rows[0].reachable);
  EXPECT_EQ(rows[0].detail, std::nullopt);
  // A status is present whenever the gateway answered, also for a failure such as 502 or 404; the
  // timed-out tarrow has none. Its row still comes first, because the order follows the services
  // and not the time of the answers.
  EXPECT_EQ(rows[0].services,
            (std::vector<ServiceHealthRow>{
                {"tarrow", base + "tarrow/api/health?format=json", std::nullopt, false, "no answer in time"},
                {"pimsel", base + "pimsel/ht?format=json", 200, true, std::nullopt},
                {"wendle", base + "wendle/ht?format=json", 502, false,
                 "502 \u2014 the gateway could not reach the service"},
                {"s3", base + "rustfs/health", 404, false, "404 \u2014 the gateway does not route this path"},
            }));
  EXPECT_EQ(queries_, "json");

  // An address that cannot be reached keeps its row, with the reason as detail and no services,
  // since nothing was asked there.
  EXPECT_EQ(rows[1], (HostCheckRow{"nowhere.test", port, "advertised", false, std::string(kDoesNotResolveText), {}}));
  EXPECT_TRUE(any_address_failing(rows));
}

TEST_F(GatewayCheck, TheStoredAuthorizationNamesTheAddressesBeforeTheIdentityServer) {
  records::HubCredentials credentials;
  credentials.version = 1;
  credentials.server = "https://coord.example.org";
  credentials.identifier = "lab";
  credentials.authorized_at = "2026-01-01T00:00:00Z";
  credentials.envelope.token_type = "Bearer";
  credentials.envelope.access_token = "access";
  credentials.envelope.client_id = "client";
  // The identity server's block from the fixture is still set, so the single row below shows that
  // the stored list replaces those hosts and is not merged with them.
  credentials.advertised_hosts = {advertised("stored.test")};
  ASSERT_TRUE(save_hub_credentials(folder_.path(), credentials).has_value());

  const auto rows = check_gateways(folder_.path(), config_, options_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "stored.test");
  EXPECT_TRUE(rows[0].reachable) << "the test's reach says every other host is reachable";

  // An empty list is still a stored answer and differs from having no credentials file, so it
  // leads to no rows at all.
  credentials.advertised_hosts.clear();
  ASSERT_TRUE(save_hub_credentials(folder_.path(), credentials).has_value());
  EXPECT_TRUE(check_gateways(folder_.path(), config_, options_).empty())
      << "an empty stored list does not fall back to the identity server's";
}

TEST_F(GatewayCheck, TheMeshNameIsAskedOnlyOfAnEnabledSidecar) {
  // With no advertised hosts left, a row can only come from the mesh.
  config_.ostel->advertised_hosts.clear();
  std::vector<std::string> sidecars;
  // Collects the sidecar names it is asked about, so the test can tell a query that was not made
  // from one without a result.
  options_.mesh = [&](const fs::path&, std::string_view sidecar) -> std::optional<MeshStatus> {
    sidecars.emplace_back(sidecar);
    return MeshStatus{true, "hub.tail.net", "100.64.0.1"};
  };
  EXPECT_TRUE(check_gateways(folder_.path(), config_, options_).empty());
  EXPECT_TRUE(sidecars.empty()) << "no mesh block";

  // Both the block and its enabled flag are set here; the sidecar is then asked under the block's
  // host.
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  config_.mesh = mesh;
  // Refusing every address keeps the check from sending requests to hub.tail.net, which does not
  // exist for this test.
  options_.reach = [](std::string_view, std::uint16_t) -> std::optional<std::string> {
    return std::string(kNotReachableText);
  };
  const auto rows = check_gateways(folder_.path(), config_, options_);
  EXPECT_EQ(sidecars, std::vector<std::string>{"tailscale"});
  EXPECT_EQ(rows, (std::vector<HostCheckRow>{{"hub.tail.net", 80, "mesh", false, std::string(kNotReachableText), {}}}));
  EXPECT_TRUE(any_address_failing(rows)) << "an address where nothing could be asked fails the check";

  // A query that was stopped leaves a row of its own with its error, and nothing is probed there.
  options_.mesh = [](const fs::path&, std::string_view)
      -> std::expected<std::optional<MeshStatus>, MeshStatusError> {
    // A failed query differs from a query without a status: the latter adds nothing, while this
    // error has to show up in the report.
    return std::unexpected(MeshStatusError{"the mesh sidecar `tailscale` did not answer within 20s"});
  };
  // No mesh name is known after the failure, so the row is listed under the sidecar's own host
  // with the error text as its detail.
  EXPECT_EQ(check_gateways(folder_.path(), config_, options_),
            (std::vector<HostCheckRow>{
                {"tailscale", 80, "mesh", false, std::string("the mesh sidecar `tailscale` did not answer within 20s"),
                 {}}}));
}

TEST(GatewayCheckConcurrency, ProbesOfOneAddressRunTogether) {
  // Each handler waits until every service has been asked; probes made one after another would
  // each run into the client's time-out and read as failures.
  LocalServer<> gateway;
  std::mutex mutex;
  std::condition_variable all_asked;
  int asked = 0;
  const std::vector<std::string> hosts = {"tarrow", "cobbard", "pimsel", "wendle", "voskel", "gryne"};
  gateway.server().Get(R"(/(\w+)/ht)", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++asked;
    all_asked.notify_all();
    // wait_for releases the lock while it waits, so the other handlers can count themselves in,
    // and it returns whether the condition held. The first request therefore gets a 200 only if
    // the other five arrive within 10s while it is still open; otherwise it gets a 500.
    const bool all = all_asked.wait_for(lock, 10s, [&] { return asked >= static_cast<int>(hosts.size()); });
    res.status = all ? 200 : 500;
  });
  gateway.start();
  HubConfig config;
  config.gateway.exposed_http_port = static_cast<std::uint16_t>(gateway.port());
  // Each host is both the service name and the first part of its path, which the route's pattern
  // picks up with the default health path.
  for (const auto& host : hosts) add_service(config, host, service(host, "yormund/" + host + ":1", true));
  records::OstelBlock ostel;
  ostel.enabled = true;
  ostel.advertised_hosts = {advertised("127.0.0.1")};
  config.ostel = ostel;
  GatewayCheckOptions options;
  // Longer than the handlers' 10s wait, so the client does not give up while a handler is still
  // waiting for the others.
  options.request_timeout = 20s;
  options.mesh = [](const fs::path&, std::string_view) -> std::optional<MeshStatus> { return std::nullopt; };
  TempFolder folder;

  const auto rows = check_gateways(folder.path(), config, options);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].reachable);
  ASSERT_EQ(rows[0].services.size(), hosts.size());
  // The handlers finish in no fixed order, so comparing by index shows that the rows follow the
  // configuration and not the order of the answers.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(rows[0].services[i].service, hosts[i]) << "rows keep the service order";
    EXPECT_EQ(rows[0].services[i].status, 200) << hosts[i];
  }
  EXPECT_FALSE(any_address_failing(rows));
}

// Returns the whole file as text. A file that cannot be opened gives an empty string and no error,
// so a wrong name shows up only in the checks that use the text.
std::string test_file(const std::string& name) {
  std::ifstream in(std::string(ZIMBREL_TEST_DATA) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GatewayCheckOverHttps, LocalAddressesAreVouchedForByTheGatewaysRootAlone) {
  // The test authority's certificate names localhost and 127.0.0.1.
  LocalServer<httplib::SSLServer> gateway((std::string(ZIMBREL_TEST_DATA) + "/registry/server.crt").c_str(),
                                          (std::string(ZIMBREL_TEST_DATA) + "/registry/server.key").c_str());
  gateway.server().Get("/pimsel/ht", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  gateway.start();
  const auto port = static_cast<std::uint16_t>(gateway.port());
  HubConfig config;
  config.gateway.host = "gateway";
  config.gateway.ssl = true;
  config.gateway.exposed_https_port = port;
  add_service(config, "pimsel", service("pimsel", "yormund/pimsel:1", true));
  records::OstelBlock ostel;
  ostel.enabled = true;
  // Both names are in the server's certificate, so name checking passes for both and only the root
  // decides the result.
  ostel.advertised_hosts = {advertised("localhost"), advertised("127.0.0.1")};
  config.ostel = ostel;
  GatewayCheckOptions options;
  options.request_timeout = 5s;
  options.mesh = [](const fs::path&, std::string_view) -> std::optional<MeshStatus> { return std::nullopt; };
  int roots_read = 0;
  // The hook returns the certificate text itself, not a path, and counts its calls.
  options.gateway_root = [&](const fs::path&, const HubConfig&) -> std::expected<std::string, std::string> {
    ++roots_read;
    return test_file("registry/ca.crt");
  };
  TempFolder folder;

  const auto rows = check_gateways(folder.path(), config, options);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.services.size(), 1u) << row.host;
    // The request goes to the address as it was advertised, so localhost stays localhost in the
    // URL and is the name the certificate is checked against.
    EXPECT_EQ(row.services[0].url, "https://" + row.host + ":" + std::to_string(port) + "/pimsel/ht?format=json");
    EXPECT_TRUE(row.services[0].healthy) << row.host << ": " << row.services[0].detail.value_or("");
  }
  EXPECT_EQ(roots_read, 1) << "the root is read once for every address";

  // A root that does not vouch for the gateway fails every local address.
  options.gateway_root = [](const fs::path&, const HubConfig&) -> std::expected<std::string, std::string> {
    // A certificate from outside the authority that signed the gateway's, so the TLS handshake
    // fails.
    return test_file("http/self_signed.crt");
  };
  for (const auto& row : check_gateways(folder.path(), config, options)) {
    ASSERT_EQ(row.services.size(), 1u);
    EXPECT_FALSE(row.services[0].healthy) << row.host;
    // The failure comes before any HTTP answer, so there is no status, only the detail.
    EXPECT_EQ(row.services[0].status, std::nullopt);
    EXPECT_THAT(row.services[0].detail.value_or(""), ::testing::StartsWith("its certificate was not accepted: "));
  }

  // A root that cannot be read says so on every local address, and nothing is asked there.
  options.gateway_root = [](const fs::path&, const HubConfig&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("the root certificate of the gateway `gateway` could not be read"));
  };
  const auto unread = check_gateways(folder.path(), config, options);
  ASSERT_EQ(unread.size(), 2u);
  // The error returned by the hook becomes the service's detail word for word, so the reader
  // learns why nothing was asked.
  EXPECT_EQ(unread[0].services[0].detail,
            std::optional<std::string>("the root certificate of the gateway `gateway` could not be read"));
  EXPECT_TRUE(any_address_failing(unread));

  // Without ssl the root is never read.
  config.gateway.ssl = false;
  // The exposed http port now points at the same server, which still speaks TLS, so the rows are
  // of no interest and are discarded; only the number of root reads counts.
  config.gateway.exposed_http_port = port;
  int plain_reads = 0;
  options.gateway_root = [&](const fs::path&, const HubConfig&) -> std::expected<std::string, std::string> {
    ++plain_reads;
    return std::unexpected(std::string("no"));
  };
  (void)check_gateways(folder.path(), config, options);
  EXPECT_EQ(plain_reads, 0);
}

TEST(HostChecksJson, KeysInOrderAbsentValuesNull) {
  // The first row has one service with a status and one without, and the second has no services,
  // so both the null values and the empty list appear in the output.
  const std::vector<HostCheckRow> rows = {
      {"hub.lan", 2754, "advertised", true, std::nullopt,
       {{"pimsel", "http://hub.lan:2754/pimsel/ht?format=json", 200, true, std::nullopt},
        {"s3", "http://hub.lan:2754/rustfs/health", std::nullopt, false, "the connection failed"}}},
      {"gone.lan", 80, "mesh", false, "not reachable from this machine", {}},
  };
  // The whole text is compared, which fixes the order of the keys and the indentation. Absent
  // details and statuses are written as null and not left out, so each object has the same keys.
  EXPECT_EQ(records::render_pretty_json(write_host_checks_json(rows)),
            R"([
  {
    "host": "hub.lan",
    "port": 2754,
    "kind": "advertised",
    "reachable": true,
    "detail": null,
    "services": [
      {
        "service": "pimsel",
        "url": "http://hub.lan:2754/pimsel/ht?format=json",
        "status": 200,
        "healthy": true,
        "detail": null
      },
      {
        "service": "s3",
        "url": "http://hub.lan:2754/rustfs/health",
        "status": null,
        "healthy": false,
        "detail": "the connection failed"
      }
    ]
  },
  {
    "host": "gone.lan",
    "port": 80,
    "kind": "mesh",
    "reachable": false,
    "detail": "not reachable from this machine",
    "services": []
  }
])");
  // No rows give an empty array, so a reader of the output gets a list in this case too.
  EXPECT_EQ(records::render_pretty_json(write_host_checks_json({})), "[]");
}

}  // namespace
}  // namespace zimbrel::core
