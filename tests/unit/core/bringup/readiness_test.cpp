/*
 * Tests the way from a hub's configuration to the answer whether it is up, against real HTTP and
 * HTTPS servers on this machine. hub_local_urls turns the configuration into rows, a pass of
 * probes fills in status, ready and detail, and wait_until_ready repeats passes until the rows are
 * ready, a detail shows that waiting is useless, or time runs out. The Gateway's queued answers
 * let a service come up after a known number of requests, and its hit counts show which rows were
 * asked. Over HTTPS a client can be made only once the gateway's root certificate has been
 * fetched, so that fetch is part of the wait too.
 */
#include "core/bringup/readiness.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/json_output.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using records::HubConfig;
using records::ServiceBlock;
using testing::LocalServer;

// Without `health` the block names no path of its own, and the expected address ends in `ht`; with
// "api/health" it ends in that instead.
ServiceBlock service(std::string host, std::optional<std::string> image, bool enabled,
                     std::optional<std::string> health = std::nullopt) {
  ServiceBlock block;
  block.host = std::move(host);
  block.image = std::move(image);
  block.enabled = enabled;
  block.health = std::move(health);
  return block;
}

void add_service(HubConfig& config, std::string_view name, ServiceBlock block) {
  config.services.emplace(records::intern_service_name(name), std::move(block));
}

// A hub with the identity server, the object store and four services, one of each kind.
HubConfig full_hub(std::uint16_t http_port) {
  HubConfig config;
  config.gateway.exposed_http_port = http_port;
  config.gateway.exposed_https_port = 2755;
  records::OstelBlock ostel;
  ostel.enabled = true;
  ostel.host = "ostel";
  config.ostel = ostel;
  config.minio.enabled = true;
  // Only the first two give a row: wendle is disabled and cobbard has no image. They are added
  // tarrow first, while the expected list has pimsel first, so the order of adding does not carry
  // through.
  add_service(config, "tarrow", service("tarrow", "yormund/tarrow:1", true, "api/health"));
  add_service(config, "pimsel", service("pimsel", "yormund/pimsel:1", true));
  add_service(config, "wendle", service("wendle", "yormund/wendle:1", false));
  add_service(config, "cobbard", service("cobbard", std::nullopt, true));
  return config;
}

// Keeps the order of the rows, so one comparison checks names, addresses and order together.
std::vector<std::pair<std::string, std::string>> names_and_urls(const std::vector<ReadyRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) out.emplace_back(row.name, row.url);
  return out;
}

TEST(HubLocalUrls, ListsTheAddressesAClientOpensInTheirOrder) {
  const auto rows = hub_local_urls(full_hub(2754));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(names_and_urls(*rows), (std::vector<std::pair<std::string, std::string>>{
                                       {"plenn", "http://localhost:2754/.well-known/plenn"},
                                       {"ostel", "http://localhost:2754/ostel/ht"},
                                       {"pimsel", "http://localhost:2754/pimsel/ht"},
                                       {"tarrow", "http://localhost:2754/tarrow/api/health"},
                                       {"s3", "http://localhost:2754/rustfs/health"},
                                   }));
  // New rows start as not ready and without a status, the state in which the probing pass picks
  // them up.
  for (const auto& row : *rows) {
    EXPECT_FALSE(row.ready);
    EXPECT_EQ(row.status, std::nullopt);
    EXPECT_EQ(row.detail, std::nullopt);
  }
}

TEST(HubLocalUrls, PortSchemeAndOptionalBlocks) {
  struct Case {
    std::string what;
    std::function<void(HubConfig&)> change;
    // None stands for a hub that publishes no port: hub_local_urls then gives no list at all,
    // which differs from an empty one.
    std::optional<std::vector<std::string>> urls;
  };
  const std::vector<Case> cases = {
      {"no published port",
       [](HubConfig& c) {
         c.gateway.exposed_http_port.reset();
         c.gateway.exposed_https_port.reset();
       },
       std::nullopt},
      {"identity server and object store off",
       [](HubConfig& c) {
         // Switching off the identity server takes two rows away, its own health address and the
         // discovery document `plenn`.
         c.ostel->enabled = false;
         c.minio.enabled = false;
       },
       std::vector<std::string>{"http://localhost:2754/pimsel/ht", "http://localhost:2754/tarrow/api/health"}},
      {"ssl takes the https port",
       [](HubConfig& c) {
         c.gateway.ssl = true;
         // With the identity server and the services gone, only the object store's row is left, so
         // the case turns on scheme and port alone.
         c.ostel.reset();
         c.services.clear();
       },
       std::vector<std::string>{"https://localhost:2755/rustfs/health"}},
      {"ssl without its port is 443",
       [](HubConfig& c) {
         // The HTTP port 2754 is still published here, but it is not used in place of the missing
         // HTTPS one.
         c.gateway.ssl = true;
         c.gateway.exposed_https_port.reset();
         c.ostel.reset();
         c.services.clear();
       },
       std::vector<std::string>{"https://localhost:443/rustfs/health"}},
      {"only the https port, without ssl, is 80",
       [](HubConfig& c) {
         // The HTTPS port 2755 still counts as a published port, so there is a list; but without
         // ssl the scheme stays http, and its missing port falls back to 80 instead of borrowing
         // 2755.
         c.gateway.exposed_http_port.reset();
         c.ostel.reset();
         c.services.clear();
       },
       std::vector<std::string>{"http://localhost:80/rustfs/health"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change does not reach the next.
    HubConfig config = full_hub(2754);
    c.change(config);
    const auto rows = hub_local_urls(config);
    if (!c.urls) {
      EXPECT_FALSE(rows.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << c.what;
    std::vector<std::string> urls;
    for (const auto& row : *rows) urls.push_back(row.url);
    EXPECT_EQ(urls, *c.urls) << c.what;
  }
}

TEST(CheckTokenEndpointMatches, TheEndpointMustLieUnderTheAddressAsked) {
  const std::string asked = "http://localhost:2754/.well-known/plenn";
  const std::string elsewhere_prefix =
      "asked at http://localhost:2754/, the coordination server advertises its token endpoint at `";
  const std::string elsewhere_suffix =
      "`: this Ostel image does not support `discovery_follows_request`, which a hub that runs its own "
      "coordination server needs — use a newer one (`--image ostel=…`)";
  // The expected error is the prefix, the advertised endpoint and the suffix. JSON without a
  // usable string there, be it a missing key, the number 42 or an array at the top, leaves nothing
  // between the backticks. A body that does not parse as JSON, the empty one included, has a
  // message of its own.
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"token_endpoint":"http://localhost:2754/o/token"})", std::nullopt},
      {" \n{\"issuer\":\"x\",\"token_endpoint\":\"http://localhost:2754/\"}\n", std::nullopt},
      {R"({"token_endpoint":"https://coord.example/o/token"})",
       elsewhere_prefix + "https://coord.example/o/token" + elsewhere_suffix},
      {R"({"token_endpoint":"http://localhost:2755/o/token"})",
       elsewhere_prefix + "http://localhost:2755/o/token" + elsewhere_suffix},
      {R"({"issuer":"x"})", elsewhere_prefix + elsewhere_suffix},
      {R"({"token_endpoint":42})", elsewhere_prefix + elsewhere_suffix},
      {R"(["token_endpoint"])", elsewhere_prefix + elsewhere_suffix},
      {"<html>not found</html>", "the well-known is not JSON"},
      {"", "the well-known is not JSON"},
  };
  for (const auto& c : cases) {
    const auto result = check_token_endpoint_matches(asked, c.body);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_EQ(result.error(), *c.error) << c.body;
    } else {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.body << ": " << result.error();
    }
  }
  // Every trailing copy of the document's path goes, not only the last one.
  EXPECT_TRUE(check_token_endpoint_matches("http://h/.well-known/plenn.well-known/plenn",
                                           R"({"token_endpoint":"http://h/o/token"})")
                  .has_value());
}

// A gateway stand-in: each path answers with the status its table gives, counting hits.
class Gateway {
 public:
  Gateway() {
    // One request per connection, so that stopping does not wait for idle kept-alive ones.
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The server runs this handler on its own threads while the test thread calls answer() and
      // hits(), so both maps are touched only under the mutex.
      std::lock_guard lock(mutex_);
      // Counted before the look-up, so that a request for a path without an answer, which gets a
      // 404, counts as well.
      ++hits_[req.path];
      const auto found = answers_.find(req.path);
      if (found == answers_.end()) {
        res.status = 404;
        return;
      }
      auto& queue = found->second;
      // A copy and not a reference, because the erase below destroys the front element. front()
      // needs a queue that is not empty, so answer() must be given at least one answer.
      const auto [status, body] = queue.front();
      if (queue.size() > 1) queue.erase(queue.begin());
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.start();
  }

  // Answers in turn, the last one for good.
  void answer(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
    // Replaces what the path had before, so a test can call serve_healthy_hub and then change a
    // single path. Hits counted so far are kept.
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answers);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Looking up a path that was not asked adds it with a count of 0, which is why this method is
    // not const.
    return hits_[path];
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  // Ends in a slash, so paths are appended without a leading one. It is also the text that the
  // discovery check compares the token endpoint with.
  std::string base() const { return "http://localhost:" + std::to_string(server_.port()) + "/"; }
  void stop() { server_.stop(); }

 private:
  LocalServer<> server_;
  std::mutex mutex_;
  // Both maps are keyed by the path with its leading slash, as httplib gives it in `req.path`.
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers_;
  std::map<std::string, int> hits_;
};

TEST(ReadinessProbes, APassFillsEachRowFromItsAnswer) {
  Gateway gateway;
  // The token endpoint lies under the gateway's own address, whose port is known only at run time,
  // so the discovery check passes.
  gateway.answer("/.well-known/plenn", {{200, R"({"token_endpoint":")" + gateway.base() + R"(o/token"})"}});
  gateway.answer("/ostel/ht", {{200, "ok"}});
  gateway.answer("/pimsel/ht", {{503, "starting"}});
  auto client = platform::HttpClient::create(platform::HttpClientOptions{5s});
  ASSERT_TRUE(client.has_value());

  const std::string base = gateway.base();
  // The rows cover an answer whose body is checked, a plain 200, a 503, a path the gateway does
  // not know and so answers with 404, and a row that is ready from the start.
  std::vector<ReadyRow> rows = {
      {"plenn", base + ".well-known/plenn", std::nullopt, false, std::nullopt},
      {"ostel", base + "ostel/ht", std::nullopt, false, std::nullopt},
      {"pimsel", base + "pimsel/ht", std::nullopt, false, std::nullopt},
      {"tarrow", base + "tarrow/ht", std::nullopt, false, std::nullopt},
      {"done", base + "done/ht", 200, true, std::nullopt},
  };
  await_readiness_probes(*client, rows);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(rows[0], (ReadyRow{"plenn", base + ".well-known/plenn", 200, true, std::nullopt}));
  EXPECT_EQ(rows[1], (ReadyRow{"ostel", base + "ostel/ht", 200, true, std::nullopt}));
  EXPECT_EQ(rows[2], (ReadyRow{"pimsel", base + "pimsel/ht", 503, false, std::nullopt}));
  EXPECT_EQ(rows[3], (ReadyRow{"tarrow", base + "tarrow/ht", 404, false, std::nullopt}));
  EXPECT_EQ(rows[4], (ReadyRow{"done", base + "done/ht", 200, true, std::nullopt}));
  // The gateway has no answer for this path either, so a probe would have turned the row's 200
  // into a 404. The row kept it because it was not asked.
  EXPECT_EQ(gateway.hits("/done/ht"), 0);

  // With the gateway gone, rows that were ready stay so; the others lose their status.
  gateway.stop();
  await_readiness_probes(*client, rows);
  EXPECT_TRUE(rows[0].ready);
  EXPECT_EQ(rows[0].status, 200);
  // The 503 of the first pass must not linger: the status tells what the latest probe got, and no
  // answer is no status.
  EXPECT_EQ(rows[2].status, std::nullopt);
  EXPECT_FALSE(rows[2].ready);
  EXPECT_EQ(rows[3].status, std::nullopt);
}

TEST(ReadinessProbes, ADiscoveryDocumentThatPointsElsewhereIsNotReady) {
  Gateway gateway;
  gateway.answer("/.well-known/plenn", {{200, R"({"token_endpoint":"https://coord.example/o/token"})"}});
  auto client = platform::HttpClient::create(platform::HttpClientOptions{5s});
  ASSERT_TRUE(client.has_value());
  ReadyRow row{"plenn", gateway.base() + ".well-known/plenn", std::nullopt, false, std::nullopt};
  readiness_probe(*client, row);
  // The request itself went well, so the status is kept; only the detail says why a row with 200
  // is not ready.
  EXPECT_EQ(row.status, 200);
  EXPECT_FALSE(row.ready);
  ASSERT_TRUE(row.detail.has_value());
  EXPECT_THAT(*row.detail, ::testing::HasSubstr("asked at " + gateway.base() +
                                                ", the coordination server advertises its token endpoint at "
                                                "`https://coord.example/o/token`"));

  // The check belongs to the discovery row alone.
  ReadyRow other{"ostel", gateway.base() + ".well-known/plenn", std::nullopt, false, std::nullopt};
  // The address and the body are the same as before; the row's name decides whether the body is
  // looked at.
  readiness_probe(*client, other);
  EXPECT_TRUE(other.ready);
  EXPECT_EQ(other.detail, std::nullopt);
}

// Leaves the four rows that serve_healthy_hub has answers for. With tarrow still there, its path
// would answer 404 and no pass could find everything ready. The order of the rows gives the
// indexes used below: 0 for plenn and 2 for pimsel.
HubConfig hub_on(const Gateway& gateway) {
  HubConfig config = full_hub(gateway.port());
  config.services.erase(config.services.find("tarrow"));
  return config;  // plenn, ostel, pimsel, s3
}

// Call this before giving a single path other answers, since a later answer() for the same path
// wins.
void serve_healthy_hub(Gateway& gateway) {
  gateway.answer("/.well-known/plenn", {{200, R"({"token_endpoint":")" + gateway.base() + R"(o/token"})"}});
  gateway.answer("/ostel/ht", {{200, "ok"}});
  gateway.answer("/pimsel/ht", {{200, "ok"}});
  gateway.answer("/rustfs/health", {{200, "ok"}});
}

// Shared by the waiting tests; those that need their own make_client set it on a copy.
const ReadyWaitOptions quick{5000ms, 10ms};

TEST(WaitUntilReady, EndsAtTheFirstPassWhereEverythingIsReady) {
  Gateway gateway;
  serve_healthy_hub(gateway);
  // Three answers make three passes: 502 and 503 leave pimsel waiting, and the 200 ends the wait.
  gateway.answer("/pimsel/ht", {{502, ""}, {503, ""}, {200, "ok"}});
  int passes = 0;
  std::vector<std::vector<std::string>> waiting;
  const auto rows = wait_until_ready(
      hub_on(gateway), 60s,
      [&](std::span<const ReadyRow> seen) {
        // Runs once after each pass and sees the rows as that pass left them, so the third call
        // finds nobody waiting.
        ++passes;
        std::vector<std::string> names;
        for (const auto& row : seen)
          if (!row.ready) names.push_back(row.name);
        waiting.push_back(names);
      },
      quick);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(waiting, (std::vector<std::vector<std::string>>{{"pimsel"}, {"pimsel"}, {}}));
  for (const auto& row : *rows) EXPECT_TRUE(row.ready) << row.name;
  // ostel was ready after the first pass and is not asked again, while pimsel is asked in all
  // three.
  EXPECT_EQ(gateway.hits("/ostel/ht"), 1);
  EXPECT_EQ(gateway.hits("/pimsel/ht"), 3);
}

TEST(WaitUntilReady, ATimeOutOfZeroProbesOnce) {
  Gateway gateway;
  serve_healthy_hub(gateway);
  gateway.answer("/pimsel/ht", {{503, "starting"}});
  int passes = 0;
  const auto rows = wait_until_ready(hub_on(gateway), 0s, [&](std::span<const ReadyRow>) { ++passes; }, quick);
  // Running out of time is no error once the rows could be probed: they come back as the last pass
  // left them, so a caller has to look at `ready` and not only at has_value().
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(gateway.hits("/pimsel/ht"), 1);
  EXPECT_EQ(rows->at(2).name, "pimsel");
  EXPECT_EQ(rows->at(2).status, 503);
  EXPECT_FALSE(rows->at(2).ready);
}

TEST(WaitUntilReady, ADetailEndsTheWaitBeforeTheTimeOut) {
  Gateway gateway;
  serve_healthy_hub(gateway);
  // Valid JSON with status 200 but no token endpoint, so the row gets a detail with nothing
  // between the backticks.
  gateway.answer("/.well-known/plenn", {{200, R"({"issuer":"x"})"}});
  gateway.answer("/pimsel/ht", {{503, ""}});
  int passes = 0;
  const auto rows = wait_until_ready(hub_on(gateway), 600s, [&](std::span<const ReadyRow>) { ++passes; }, quick);
  ASSERT_TRUE(rows.has_value());
  // pimsel still answers 503 and 600 s are left, yet one pass is enough: a detail names something
  // that asking again is not expected to mend.
  EXPECT_EQ(passes, 1);
  ASSERT_TRUE(rows->at(0).detail.has_value());
  EXPECT_THAT(*rows->at(0).detail, ::testing::HasSubstr("token endpoint at ``:"));
}

TEST(WaitUntilReady, AHubWithoutAPublishedPortHasNothingToAsk) {
  HubConfig config = full_hub(2754);
  config.gateway.exposed_http_port.reset();
  config.gateway.exposed_https_port.reset();
  bool called = false;
  // The missing port is found before the first pass, so the callback does not run and the 5 s are
  // not waited out.
  const auto rows = wait_until_ready(config, 5s, [&](std::span<const ReadyRow>) { called = true; });
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "This hub publishes no port on this machine, so there is nothing here to ask");
  EXPECT_FALSE(called);
}

// A gateway serving HTTPS with a certificate for localhost from the test authority.
class SecureGateway {
 public:
  // The temporary strings live until server_ has been constructed, so the pointers from c_str()
  // are good for that call.
  SecureGateway()
      : server_((std::string(ZIMBREL_TEST_DATA) + "/registry/server.crt").c_str(),
                (std::string(ZIMBREL_TEST_DATA) + "/registry/server.key").c_str()) {
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get(R"(/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("ok", "text/plain");
    });
    server_.start();
  }
  HubConfig hub() const {
    // Starts from a default configuration and adds one service, so the hub has a single row.
    HubConfig config;
    config.gateway.ssl = true;
    config.gateway.exposed_http_port = 1;  // never asked: with ssl the HTTPS port is
    config.gateway.exposed_https_port = static_cast<std::uint16_t>(server_.port());
    add_service(config, "pimsel", service("pimsel", "yormund/pimsel:1", true));
    return config;
  }
  int hits() const { return hits_.load(); }

 private:
  LocalServer<httplib::SSLServer> server_;
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> hits_{0};
};

// A file that cannot be opened reads as an empty string and not as an error, so a wrong name shows
// up only where the text is used.
std::string test_file(const std::string& name) {
  std::ifstream in(std::string(ZIMBREL_TEST_DATA) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WaitUntilReady, OverHttpsTheGatewaysRootIsAskedForUntilItIsThereAndAloneTrusted) {
  SecureGateway gateway;
  const HubConfig config = gateway.hub();
  int asked = 0;
  ReadyWaitOptions options = quick;
  // Fails twice and then hands over the root. No request can go out before that, so three calls
  // here go with a single hit on the gateway: once the client exists, the first probe succeeds.
  options.make_client = local_client_maker(config, [&]() -> std::expected<std::string, std::string> {
    if (++asked < 3) return std::unexpected(std::string("not there yet"));
    return test_file("registry/ca.crt");
  });
  // The empty callback is allowed; the wait then reports its passes to nobody.
  const auto rows = wait_until_ready(config, 60s, {}, options);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).url, "https://localhost:" + std::to_string(config.gateway.exposed_https_port.value()) +
                                 "/pimsel/ht");
  EXPECT_TRUE(rows->at(0).ready);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(gateway.hits(), 1);

  // A root that does not vouch for the gateway leaves it unanswered; the system's authorities
  // are not asked instead.
  ReadyWaitOptions stranger = quick;
  // This root is a certificate that did not sign the gateway's, so the handshake fails and no HTTP
  // answer arrives.
  stranger.make_client = local_client_maker(config, [] { return test_file("http/self_signed.crt"); });
  const auto refused = wait_until_ready(config, 0s, {}, stranger);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_FALSE(refused->at(0).ready);
  EXPECT_EQ(refused->at(0).status, std::nullopt);
  // Still the one hit of the first wait: the refused connection did not get as far as the handler.
  EXPECT_EQ(gateway.hits(), 1);

  // A root that never comes ends the wait at its time-out with why.
  ReadyWaitOptions never = quick;
  int tries = 0;
  never.make_client = local_client_maker(config, [&]() -> std::expected<std::string, std::string> {
    ++tries;
    return std::unexpected(std::string("the root certificate of the gateway `gateway` could not be read"));
  });
  // Unlike the wait before it, this one gets no client at all, so there are no probed rows to give
  // back and the last error of the fetch is returned instead. More than one try shows that a
  // failed fetch is repeated until the time-out.
  const auto unread = wait_until_ready(config, 1s, {}, never);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(), "the root certificate of the gateway `gateway` could not be read");
  EXPECT_GT(tries, 1);
}

TEST(GatewayRoot, OnlyPemCertificatesAreTaken) {
  const std::string pem = test_file("registry/ca.crt");
  // The bad inputs below are made from this text, so they would prove nothing if it were not a
  // good certificate itself.
  ASSERT_TRUE(is_pem_certificate(pem));
  // Several certificates in one text are accepted, with a blank line between them.
  EXPECT_TRUE(is_pem_certificate(pem + "\n" + pem));
  // Each input is wrong in its own way: nothing, only a line break, text before or after a good
  // certificate, one cut in half, markers around characters that are not base64, and a long run
  // without markers.
  for (const std::string& bad : {std::string(), std::string("\n"), std::string("garbage\n") + pem,
                                pem + "trailing", pem.substr(0, pem.size() / 2),
                                std::string("-----BEGIN CERTIFICATE-----\n<script>\n-----END CERTIFICATE-----\n"),
                                std::string(70000, 'A')}) {
    // Cut to 80 characters so that a failure does not print the long input in full.
    EXPECT_FALSE(is_pem_certificate(bad)) << bad.substr(0, 80);
  }
  // Without ssl no root is asked for.
  HubConfig plain;
  bool asked = false;
  // The maker is called at once with its time limit. The fetch would fail, so getting a client
  // shows, along with `asked`, that a hub without ssl does without a root.
  auto client = local_client_maker(plain, [&]() -> std::expected<std::string, std::string> {
    asked = true;
    return std::unexpected(std::string("no"));
  })(1000ms);
  EXPECT_TRUE(client.has_value());
  EXPECT_FALSE(asked);
}

TEST(ReadyRowJson, WritesTheFiveKeysInOrderWithNulls) {
  // Between them the two rows show `status` and `detail` once with a value and once as null;
  // neither key is left out when it has none.
  const std::vector<ReadyRow> rows = {
      {"pimsel", "http://localhost:2754/pimsel/ht", 200, true, std::nullopt},
      {"plenn", "http://localhost:2754/.well-known/plenn", std::nullopt, false, "the well-known is not JSON"},
  };
  // Compared as text because comparing parsed JSON would not notice a change in key order,
  // indentation or the final line break.
  EXPECT_EQ(records::json_document_text(write_ready_rows_json(rows)),
            "[\n"
            "  {\n"
            "    \"name\": \"pimsel\",\n"
            "    \"url\": \"http://localhost:2754/pimsel/ht\",\n"
            "    \"status\": 200,\n"
            "    \"ready\": true,\n"
            "    \"detail\": null\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"plenn\",\n"
            "    \"url\": \"http://localhost:2754/.well-known/plenn\",\n"
            "    \"status\": null,\n"
            "    \"ready\": false,\n"
            "    \"detail\": \"the well-known is not JSON\"\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace zimbrel::core
