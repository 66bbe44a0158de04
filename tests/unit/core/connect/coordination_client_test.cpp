#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/connect/app_authorization.hpp"
#include "core/connect/authorize.hpp"
#include "core/connect/wellknown.hpp"
#include "standin/coord_server.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

// A polling clock that moves only when the polling sleeps, and records each sleep.
class FakeTimer final : public PollTimer {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - now_));
    if (block_until_stopped_) {
      // Stands for a sleep far longer than the test: only the stop token can end it.
      sleeping_ = true;
      woken_.notify_all();
      std::condition_variable_any stopped;
      stopped.wait(lock, stop, [] { return false; });
      return;
    }
    if (!stop.stop_requested()) now_ = until;
  }
  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void block_until_stopped() { block_until_stopped_ = true; }
  void wait_until_sleeping() const {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return sleeping_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
  mutable std::chrono::steady_clock::time_point now_{};
  mutable std::vector<std::chrono::seconds> sleeps_;
  bool block_until_stopped_ = false;
  mutable bool sleeping_ = false;
};

records::HubAuthorizationRequest sample_request() {
  records::HubAuthorizationRequest request;
  request.hub.identifier = "lab";
  request.expiration_time_seconds = 600;
  return request;
}

records::AppAuthorizationRequest sample_app_request() {
  records::AppAuthorizationRequest request;
  request.manifest.identifier = "org.molvane.deployer";
  request.manifest.version = "1.0.0";
  request.manifest.scopes = {"read", "write"};
  request.manifest.instance_id = "engine-1";
  request.request_auth_key = true;
  return request;
}

struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> calls;
  void operator()(std::uint64_t left, std::uint32_t polls) { calls.emplace_back(left, polls); }
};

// The hub's whole authorization against the server; the text of its error, or "accepted".
struct HubRun {
  std::expected<HubGrant, HubAuthorizationError> grant;
  std::optional<std::expected<records::HubEnvelope, HubAuthorizationError>> envelope;
  std::string text() const {
    if (!grant) return grant.error().message();
    if (!envelope) return "no polling";
    return *envelope ? "accepted" : envelope->error().message();
  }
};

HubRun authorize(CoordServer& coord, const FakeTimer& timer, std::stop_token stop = {},
                 std::optional<std::string> server = std::nullopt) {
  HubRun run{request_hub_grant(server.value_or(coord.url()), sample_request(), stop, coord.options()), std::nullopt};
  Progress progress;
  if (run.grant) run.envelope = poll_hub_token(*run.grant, progress, stop, coord.options(), timer);
  return run;
}

TEST(HubAuthorization, AcceptedAfterPendingAnswersWithWhatWasSent) {
  for (const auto scheme : {CoordServer::Scheme::http, CoordServer::Scheme::https}) {
    CoordServer coord(scheme);
    coord.script(CoordEndpoint::DeviceToken, {coord.pending(), coord.pending(), coord.hub_accepted()});
    FakeTimer timer;
    auto grant = request_hub_grant(coord.url() + "/ ", sample_request(), {}, coord.options());
    ASSERT_TRUE(grant.has_value()) << grant.error().message();
    EXPECT_EQ(grant->device_code, CoordServer::kHubDeviceCode);
    EXPECT_EQ(grant->user_code, CoordServer::kUserCode);
    EXPECT_EQ(grant->issuer, coord.url()) << "the document's issuer, not the grant's own";
    Progress progress;
    auto envelope = poll_hub_token(*grant, progress, {}, coord.options(), timer);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().message();
    EXPECT_EQ(envelope->access_token, CoordServer::kHubAccessToken);
    EXPECT_EQ(envelope->mesh.ionscale_auth_key, CoordServer::kMeshKey);
    ASSERT_TRUE(envelope->self.has_value());
    EXPECT_EQ(envelope->self->sub, "42");
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{600, 1}, {599, 2}}));
    EXPECT_EQ(timer.sleeps(), (std::vector<std::chrono::seconds>{1s, 1s}));

    const auto discovery = coord.requests_to(CoordEndpoint::Discovery);
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_EQ(discovery[0].method, "GET");
    EXPECT_EQ(discovery[0].header("Accept"), "application/json");
    EXPECT_EQ(discovery[0].header("User-Agent"), std::nullopt);
    const auto posted = coord.requests_to(CoordEndpoint::HubAuthorization);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, records::hub_authorization_request_text(sample_request()));
    EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posted[0].header("Accept"), "application/json");
    const auto polls = coord.requests_to(CoordEndpoint::DeviceToken);
    ASSERT_EQ(polls.size(), 3u);
    for (const auto& poll : polls) {
      EXPECT_EQ(poll.field_names(), (std::vector<std::string>{"grant_type", "device_code", "client_id"}));
      EXPECT_EQ(poll.field("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
      EXPECT_EQ(poll.field("device_code"), CoordServer::kHubDeviceCode);
      EXPECT_EQ(poll.field("client_id"), CoordServer::kHubClientId);
      EXPECT_EQ(poll.header("Accept"), "application/json");
    }
  }
}

TEST(HubAuthorization, EachRefusalOfTheTokenEndpoint) {
  CoordServer coord;
  nlohmann::json no_jwks = coord.hub_envelope();
  no_jwks["self"]["jwks_url"] = "";
  no_jwks["mesh"]["jwks_url"] = coord.url("/o/jwks/");
  no_jwks["auth"] = {{"jwks_url", coord.url("/o/jwks/")}};
  nlohmann::json mesh_jwks = coord.hub_envelope();
  mesh_jwks.erase("self");
  mesh_jwks["mesh"]["jwks_url"] = coord.url("/o/jwks/");
  nlohmann::json auth_jwks = coord.hub_envelope();
  auth_jwks.erase("self");
  auth_jwks["auth"] = {{"jwks_url", coord.url("/o/jwks/")}};
  CoordAnswer redirect = CoordAnswer::text(307, "");
  redirect.headers = {{"Location", "https://elsewhere.example/o/token/"}};
  struct Case {
    std::vector<CoordAnswer> answers;
    std::string text;
    std::size_t polls;
  };
  const Case cases[] = {
      {{CoordServer::pending(), CoordServer::denied()}, "The hub was declined.", 2},
      {{CoordServer::expired()}, "The authorization expired before anyone accepted it.", 1},
      {{CoordServer::oauth_error(400, "invalid_grant")}, "The token endpoint answered 400: invalid_grant", 1},
      {{CoordServer::oauth_error(400, "invalid_grant", "the code\x1b[31m is \nunknown")},
       "The token endpoint answered 400: the code is  unknown", 1},
      {{CoordAnswer::text(500, "<html>down</html>", "text/html")}, "The token endpoint answered 500: no reason given",
       1},
      {{CoordAnswer::json(200, nlohmann::json::object())},
       "The token endpoint answered 200: the envelope did not parse: missing field `token_type`", 1},
      {{CoordAnswer::json(201, nlohmann::json::array())},
       "The token endpoint answered 201: the envelope did not parse: invalid type: sequence, expected struct "
       "HubEnvelope",
       1},
      {{CoordAnswer::text(200, "not json")},
       "The token endpoint answered 200: the envelope did not parse: invalid type: null, expected struct HubEnvelope",
       1},
      {{CoordAnswer::json(200, no_jwks)},
       "The coordination server returned a grant with no JWKS URL; the hub's services would trust nothing.", 1},
      {{CoordAnswer::json(200, mesh_jwks)}, "accepted", 1},
      {{CoordAnswer::json(200, auth_jwks)}, "accepted", 1},
      {{redirect},
       "The token endpoint answered 307: it sent the request on to https://elsewhere.example/o/token/, which Zimbrel "
       "does not follow with a device code",
       1},
  };
  for (const auto& c : cases) {
    CoordServer fresh;
    fresh.script(CoordEndpoint::DeviceToken, c.answers);
    FakeTimer timer;
    const HubRun run = authorize(fresh, timer);
    EXPECT_EQ(run.text(), c.text);
    EXPECT_EQ(fresh.requests_to(CoordEndpoint::DeviceToken).size(), c.polls) << c.text;
  }
}

TEST(HubAuthorization, EachRefusalOfTheRequest) {
  CoordServer other;
  struct Case {
    std::string name;
    std::function<void(CoordServer&)> setup;
    std::function<std::string(const CoordServer&)> text;
  };
  const auto document_with = [](CoordServer& coord, const std::string& key, std::optional<std::string> value) {
    nlohmann::json document = coord.discovery_document();
    if (value) {
      document[key] = *value;
    } else {
      document.erase(key);
    }
    coord.script(CoordEndpoint::Discovery, {CoordAnswer::json(200, document)});
  };
  const auto grant_with = [](CoordServer& coord, const std::string& key, nlohmann::json value) {
    nlohmann::json grant = coord.hub_grant();
    if (value.is_discarded()) {
      grant.erase(key);
    } else {
      grant[key] = std::move(value);
    }
    coord.script(CoordEndpoint::HubAuthorization, {CoordAnswer::json(200, grant)});
  };
  const std::vector<Case> cases{
      {"404", [](CoordServer& c) { c.script(CoordEndpoint::Discovery, {CoordAnswer::json(404, {})}); },
       [](const CoordServer& c) {
         return c.url("/.well-known/plenn") + " answered 404. Is that a Molvane coordination server?";
       }},
      {"html",
       [](CoordServer& c) {
         c.script(CoordEndpoint::Discovery, {CoordAnswer::text(200, "<html><body>hi</body></html>", "text/html")});
       },
       [](const CoordServer& c) {
         return c.url("/.well-known/plenn") +
                " did not answer with a well-known document: expected value at line 1 column 1";
       }},
      {"no hub endpoint", [&](CoordServer& c) { document_with(c, "hub_authorization_endpoint", std::nullopt); },
       [](const CoordServer& c) {
         return c.url() + " does not offer hub authorization. It is either an older coordination server or not one "
                          "at all.";
       }},
      {"another origin",
       [&](CoordServer& c) { document_with(c, "hub_authorization_endpoint", other.url("/hub/authorize/")); },
       [&](const CoordServer& c) {
         return c.url() + " names " + other.url("/hub/authorize/") +
                " as its hub_authorization_endpoint, which is not on the server's own address (" + c.url() +
                "); nothing was sent there.";
       }},
      {"not an address", [&](CoordServer& c) { document_with(c, "hub_authorization_endpoint", "file:///etc/passwd"); },
       [](const CoordServer& c) {
         return c.url() +
                " names \"file:///etc/passwd\" as its hub_authorization_endpoint, which is not an http or https "
                "address; nothing was sent there.";
       }},
      {"refused with error",
       [](CoordServer& c) {
         c.script(CoordEndpoint::HubAuthorization,
                  {CoordAnswer::json(403, {{"status", "granted"}, {"error", "organization_full"}})});
       },
       [](const CoordServer&) { return std::string("The coordination server refused the hub manifest (organization_full)."); }},
      {"refused without reason",
       [](CoordServer& c) { c.script(CoordEndpoint::HubAuthorization, {CoordAnswer::json(200, {{"status", "pending"}})}); },
       [](const CoordServer&) { return std::string("The coordination server refused the hub manifest (200)."); }},
      {"refused with a description that is not text",
       [](CoordServer& c) {
         c.script(CoordEndpoint::HubAuthorization,
                  {CoordAnswer::json(400, {{"error_description", 5}, {"error", "bad"}})});
       },
       [](const CoordServer&) { return std::string("The coordination server refused the hub manifest (400)."); }},
      {"no device code", [&](CoordServer& c) { grant_with(c, "device_code", ""); },
       [](const CoordServer&) {
         return std::string("The coordination server staged the hub but returned no device code.");
       }},
      {"no interval", [&](CoordServer& c) { grant_with(c, "interval", nlohmann::json(nlohmann::json::value_t::discarded)); },
       [](const CoordServer&) {
         return std::string("The coordination server staged the hub but returned no device code.");
       }},
      {"token endpoint elsewhere", [&](CoordServer& c) { grant_with(c, "token_endpoint", other.url("/o/token/")); },
       [&](const CoordServer& c) {
         return c.url() + " names " + other.url("/o/token/") +
                " as its token_endpoint, which is not on the server's own address (" + c.url() +
                "); nothing was sent there.";
       }},
  };
  for (const auto& c : cases) {
    CoordServer coord;
    c.setup(coord);
    FakeTimer timer;
    const HubRun run = authorize(coord, timer);
    EXPECT_EQ(run.text(), c.text(coord)) << c.name;
    EXPECT_TRUE(coord.requests_to(CoordEndpoint::DeviceToken).empty()) << c.name;
  }
  EXPECT_TRUE(other.requests().empty()) << "nothing reaches an address on another origin";
}

TEST(HubAuthorization, AnUnreachableServerIsNamedNormalized) {
  int port = 0;
  {
    CoordServer gone;
    port = gone.port();
  }
  const std::string server = "  http://127.0.0.1:" + std::to_string(port) + "//";
  auto grant = request_hub_grant(server, sample_request());
  ASSERT_FALSE(grant.has_value());
  const auto* discovery = std::get_if<HubAuthorizationError::Server>(&grant.error().value);
  ASSERT_NE(discovery, nullptr);
  const auto* unreachable = std::get_if<DiscoveryError::Unreachable>(&discovery->error.value);
  ASSERT_NE(unreachable, nullptr) << grant.error().message();
  EXPECT_EQ(unreachable->server, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(grant.error().message().starts_with("Could not reach http://127.0.0.1:" + std::to_string(port) + ": "))
      << grant.error().message();
}

TEST(HubAuthorization, DocumentWithoutIssuerLeavesTheGrantWithout) {
  CoordServer coord;
  nlohmann::json document = coord.discovery_document();
  document.erase("issuer");
  coord.script(CoordEndpoint::Discovery, {CoordAnswer::json(200, document)});
  auto grant = request_hub_grant(coord.url(), sample_request(), {}, coord.options());
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->issuer, std::nullopt);
}

TEST(HubPolling, SlowDownGrowsTheIntervalAndNoSleepPassesTheDeadline) {
  struct Case {
    std::uint64_t interval;
    std::uint64_t expires_in;
    std::vector<CoordAnswer> answers;
    std::vector<std::chrono::seconds> sleeps;
    std::string text;
  };
  CoordServer coord;
  const Case cases[] = {
      {1, 600, {CoordServer::slow_down(), CoordServer::slow_down(), CoordServer::pending(), coord.hub_accepted()},
       {6s, 11s, 11s}, "accepted"},
      {0, 600, {CoordServer::pending(), coord.hub_accepted()}, {5s}, "accepted"},
      {1000, 3600, {CoordServer::slow_down(), coord.hub_accepted()}, {60s}, "accepted"},
      {5, 7, {CoordServer::pending()}, {5s, 2s}, "Timed out waiting for the hub to be accepted."},
      {60, std::uint64_t{1} << 62, {CoordServer::pending()},
       std::vector<std::chrono::seconds>(60, 60s), "Timed out waiting for the hub to be accepted."},
  };
  for (const auto& c : cases) {
    CoordServer fresh;
    fresh.script(CoordEndpoint::DeviceToken, c.answers);
    HubGrant grant{std::nullopt, CoordServer::kHubDeviceCode, CoordServer::kUserCode, CoordServer::kHubClientId,
                   fresh.url("/o/token/"), "", "", c.expires_in, c.interval};
    FakeTimer timer;
    Progress progress;
    auto envelope = poll_hub_token(grant, progress, {}, fresh.options(), timer);
    EXPECT_EQ(envelope ? "accepted" : envelope.error().message(), c.text);
    EXPECT_EQ(timer.sleeps(), c.sleeps) << c.interval << " " << c.expires_in;
  }
}

TEST(HubPolling, CtrlCDuringAWaitEndsItAtOnce) {
  CoordServer coord;
  coord.script(CoordEndpoint::DeviceToken, {CoordServer::pending()});
  auto grant = request_hub_grant(coord.url(), sample_request(), {}, coord.options());
  ASSERT_TRUE(grant.has_value());
  FakeTimer timer;
  timer.block_until_stopped();
  std::stop_source ctrl_c;
  std::jthread presser([&] {
    timer.wait_until_sleeping();
    ctrl_c.request_stop();
  });
  Progress progress;
  auto envelope = poll_hub_token(*grant, progress, ctrl_c.get_token(), coord.options(), timer);
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().message(), "Cancelled.");
  EXPECT_EQ(coord.requests_to(CoordEndpoint::DeviceToken).size(), 1u);
  EXPECT_EQ(progress.calls.size(), 1u);
}

TEST(HubPolling, ACancelledTokenSendsNothing) {
  CoordServer coord;
  std::stop_source ctrl_c;
  ctrl_c.request_stop();
  HubGrant grant{std::nullopt, CoordServer::kHubDeviceCode, "", CoordServer::kHubClientId, coord.url("/o/token/"),
                 "", "", 600, 5};
  FakeTimer timer;
  Progress progress;
  auto envelope = poll_hub_token(grant, progress, ctrl_c.get_token(), coord.options(), timer);
  ASSERT_FALSE(envelope.has_value());
  EXPECT_TRUE(std::holds_alternative<HubAuthorizationError::Cancelled>(envelope.error().value));
  EXPECT_TRUE(coord.requests().empty());
  auto request = request_hub_grant(coord.url(), sample_request(), ctrl_c.get_token(), coord.options());
  ASSERT_FALSE(request.has_value());
  EXPECT_TRUE(std::holds_alternative<HubAuthorizationError::Cancelled>(request.error().value));
}

TEST(StalledServer, CtrlCEndsARequestThatGetsNoAnswer) {
  testing::StallingServer stalled;
  CoordServer coord;
  coord.script(CoordEndpoint::DeviceToken, {CoordServer::stalled()});
  HubGrant grant{std::nullopt, CoordServer::kHubDeviceCode, "", CoordServer::kHubClientId, coord.url("/o/token/"),
                 "", "", 600, 5};
  CoordinationOptions patient;
  patient.request_timeout = std::chrono::hours(1);
  {
    std::stop_source ctrl_c;
    std::jthread presser([&] {
      std::this_thread::sleep_for(100ms);
      ctrl_c.request_stop();
    });
    auto request = request_hub_grant(stalled.url(), sample_request(), ctrl_c.get_token(), patient);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), "Cancelled.");
  }
  {
    std::stop_source ctrl_c;
    std::jthread presser([&] {
      coord.wait_for_requests(CoordEndpoint::DeviceToken, 1);
      ctrl_c.request_stop();
    });
    Progress progress;
    auto envelope = poll_hub_token(grant, progress, ctrl_c.get_token(), patient, system_poll_timer());
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().message(), "Cancelled.");
  }
}

TEST(StalledServer, ARequestThatGetsNoAnswerEndsWithinItsBounds) {
  testing::StallingServer stalled;
  CoordinationOptions brief;
  brief.request_timeout = 200ms;
  auto request = request_hub_grant(stalled.url(), sample_request(), {}, brief);
  ASSERT_FALSE(request.has_value());
  const auto* server = std::get_if<HubAuthorizationError::Server>(&request.error().value);
  ASSERT_NE(server, nullptr) << request.error().message();
  EXPECT_TRUE(std::holds_alternative<DiscoveryError::Unreachable>(server->error.value)) << request.error().message();

  // A token endpoint that never answers ends the polling at the grant's deadline.
  HubGrant grant{std::nullopt, "d", "", "c", stalled.url("/o/token/"), "", "", 1, 5};
  CoordinationOptions patient;
  patient.request_timeout = std::chrono::hours(1);
  Progress progress;
  auto envelope = poll_hub_token(grant, progress, {}, patient, system_poll_timer());
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().message(), "Timed out waiting for the hub to be accepted.");

  // Before the deadline it is the client's own time-out.
  HubGrant longer = grant;
  longer.expires_in = 600;
  auto transport = poll_hub_token(longer, progress, {}, brief, system_poll_timer());
  ASSERT_FALSE(transport.has_value());
  EXPECT_TRUE(std::holds_alternative<HubAuthorizationError::Transport>(transport.error().value))
      << transport.error().message();
}

TEST(GrantWait, TheSystemTimerWakesOnStop) {
  std::stop_source ctrl_c;
  std::jthread presser([&] {
    std::this_thread::sleep_for(50ms);
    ctrl_c.request_stop();
  });
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(2);
  EXPECT_EQ(race_device_grant_wait(system_poll_timer(), std::chrono::hours(1), far, ctrl_c.get_token()),
            GrantWait::Cancelled);
  EXPECT_EQ(race_engine_grant_wait(system_poll_timer(), 1s, far, ctrl_c.get_token()), GrantWait::Cancelled);
  std::stop_source idle;
  EXPECT_EQ(race_engine_grant_wait(system_poll_timer(), 0s, far, idle.get_token()), GrantWait::WaitOver);
}

TEST(GrantWait, BoundsOfTheIntervalAndTheLifetime) {
  EXPECT_EQ(grant_poll_interval(0), 5s);
  EXPECT_EQ(grant_poll_interval(2), 2s);
  EXPECT_EQ(grant_poll_interval(~std::uint64_t{0}), 60s);
  EXPECT_EQ(slowed_poll_interval(5s), 10s);
  EXPECT_EQ(slowed_poll_interval(58s), 60s);
  EXPECT_EQ(grant_lifetime(0), 600s);
  EXPECT_EQ(grant_lifetime(900), 900s);
  EXPECT_EQ(grant_lifetime(~std::uint64_t{0}), 3600s);
  const std::chrono::steady_clock::time_point start{};
  EXPECT_EQ(whole_seconds_left(start, start + 1500ms), 1u);
  EXPECT_EQ(whole_seconds_left(start + 2s, start + 1s), 0u);
}

// ---- the app flow ----

struct AppRun {
  std::expected<AppGrant, AppAuthorizationError> grant;
  std::optional<std::expected<AppEnvelope, AppAuthorizationError>> envelope;
  std::string text() const {
    if (!grant) return grant.error().message();
    if (!envelope) return "no polling";
    return *envelope ? "accepted" : envelope->error().message();
  }
};

AppRun authorize_app(CoordServer& coord, const FakeTimer& timer, std::stop_token stop = {}) {
  AppRun run{request_app_grant(coord.url(), sample_app_request(), stop, coord.options()), std::nullopt};
  Progress progress;
  if (run.grant) run.envelope = poll_app_token(*run.grant, progress, stop, coord.options(), timer);
  return run;
}

TEST(AppAuthorization, AcceptedAfterOneIntervalWithWhatWasSent) {
  CoordServer coord(CoordServer::Scheme::https);
  coord.script(CoordEndpoint::DeviceToken, {coord.pending(), coord.app_accepted()});
  FakeTimer timer;
  auto grant = request_app_grant(coord.url(), sample_app_request(), {}, coord.options());
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->issuer, coord.url());
  Progress progress;
  auto envelope = poll_app_token(*grant, progress, {}, coord.options(), timer);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message();
  EXPECT_EQ(envelope->refresh_token, CoordServer::kAppRefreshToken);
  EXPECT_EQ(timer.sleeps(), (std::vector<std::chrono::seconds>{1s, 1s})) << "the first request waits one interval";
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{599, 1}}));
  EXPECT_EQ(engine_grant_tokens(*envelope),
            (std::pair<std::string, std::optional<std::string>>{CoordServer::kMeshKey, coord.url("/mesh")}));
  EXPECT_EQ(engine_node_id(*envelope), "42-lab-engine");
  EXPECT_EQ(grant_credential_flags(*envelope), "access_token, client_id, client_secret, scope");

  const auto posted = coord.requests_to(CoordEndpoint::AppAuthorization);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, records::app_authorization_request_text(sample_app_request()));
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  const auto polls = coord.requests_to(CoordEndpoint::DeviceToken);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].field_names(), (std::vector<std::string>{"grant_type", "device_code", "client_id"}));
  EXPECT_EQ(polls[0].field("device_code"), CoordServer::kAppDeviceCode);
}

TEST(AppAuthorization, EachRefusal) {
  struct Case {
    std::string name;
    std::function<void(CoordServer&)> setup;
    std::string text;  // "{server}" stands for the server's URL
  };
  const auto document_without_device = [](CoordServer& c, nlohmann::json extra) {
    nlohmann::json document = c.discovery_document();
    document.erase("device_authorization_endpoint");
    document.erase("jwks_uri");
    for (auto& [key, value] : extra.items()) document[key] = value;
    c.script(CoordEndpoint::Discovery, {CoordAnswer::json(200, document)});
  };
  const std::vector<Case> cases{
      {"no device endpoint", [&](CoordServer& c) { document_without_device(c, nlohmann::json::object()); },
       "{server} declares no device endpoint for apps, so a plugin engine cannot ask to be let in. Its well-known "
       "document lists: hub_authorization_endpoint, token_endpoint"},
      {"a fallback member", [&](CoordServer& c) {
         document_without_device(c, {{"app_authorization_endpoint", 5}, {"claim_endpoint", c.url("/app/device/")}});
       },
       "accepted"},
      {"status error",
       [](CoordServer& c) {
         c.script(CoordEndpoint::AppAuthorization,
                  {CoordAnswer::json(200, {{"status", "error"}, {"error_description", "no such organization"}})});
       },
       "The coordination server refused the app manifest (no such organization)."},
      {"status outside 2xx",
       [](CoordServer& c) { c.script(CoordEndpoint::AppAuthorization, {CoordAnswer::text(502, "bad gateway")}); },
       "The coordination server refused the app manifest (502)."},
      {"no token endpoint",
       [](CoordServer& c) {
         nlohmann::json grant = c.app_grant();
         grant["token_endpoint"] = "";
         c.script(CoordEndpoint::AppAuthorization, {CoordAnswer::json(200, grant)});
       },
       "The coordination server took the app manifest but returned no device code."},
      {"declined", [](CoordServer& c) { c.script(CoordEndpoint::DeviceToken, {CoordServer::denied()}); },
       "The app was declined."},
      {"expired", [](CoordServer& c) { c.script(CoordEndpoint::DeviceToken, {CoordServer::expired()}); },
       "The authorization expired before anyone accepted it."},
      {"not an envelope",
       [](CoordServer& c) { c.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, {1, 2})}); },
       "The token endpoint answered 200: the envelope did not parse: invalid type: sequence, expected struct "
       "AppEnvelope"},
      {"timed out", [](CoordServer& c) {
         nlohmann::json grant = c.app_grant();
         grant["expires_in"] = 3;
         grant["interval"] = 2;
         c.script(CoordEndpoint::AppAuthorization, {CoordAnswer::json(200, grant)});
         c.script(CoordEndpoint::DeviceToken, {CoordServer::pending()});
       },
       "Timed out waiting for the app to be accepted."},
  };
  for (const auto& c : cases) {
    CoordServer coord;
    c.setup(coord);
    FakeTimer timer;
    std::string expected = c.text;
    if (const auto at = expected.find("{server}"); at != std::string::npos) expected.replace(at, 8, coord.url());
    EXPECT_EQ(authorize_app(coord, timer).text(), expected) << c.name;
  }
}

TEST(AppPolling, CtrlCDuringTheFirstWaitSendsNoRequest) {
  CoordServer coord;
  FakeTimer timer;
  timer.block_until_stopped();
  std::stop_source ctrl_c;
  std::jthread presser([&] {
    timer.wait_until_sleeping();
    ctrl_c.request_stop();
  });
  const AppRun run = authorize_app(coord, timer, ctrl_c.get_token());
  EXPECT_EQ(run.text(), "Cancelled.");
  EXPECT_TRUE(coord.requests_to(CoordEndpoint::DeviceToken).empty());
}

TEST(AppEnvelopeUse, WhatEngineCreationTakesFromIt) {
  struct Case {
    std::string body;
    std::string flags;
    std::optional<std::pair<std::string, std::optional<std::string>>> tokens;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {R"({"client_id":"c"})", "client_id", std::nullopt, std::nullopt},
      {R"({"client_id":"","access_token":""})", "nothing", std::nullopt, std::nullopt},
      {R"({"client_id":"c","access_token":"a","scope":"s","zz":{"x":1},"mesh":{"ionscale_auth_key":""}})",
       "access_token, client_id, scope, zz", std::nullopt, std::nullopt},
      {R"({"client_id":"c","mesh":{"ionscale_auth_key":"k"},"self":{"sub":"u.1","organization":"Lab One","hub":"h"}})",
       "client_id", std::pair<std::string, std::optional<std::string>>{"k", std::nullopt}, "u_1-Lab_One-h"},
      {R"({"client_id":"c","self":{"sub":"u"}})", "client_id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AppEnvelope envelope;
    records::ReadingError error;
    ASSERT_TRUE(records::read_app_envelope_answer(nlohmann::json::parse(c.body), envelope, error)) << c.body;
    EXPECT_EQ(grant_credential_flags(envelope), c.flags) << c.body;
    EXPECT_EQ(engine_grant_tokens(envelope), c.tokens) << c.body;
    EXPECT_EQ(engine_node_id(envelope), c.node) << c.body;
  }
}

TEST(AppDeviceEndpoint, PrefersTheDeclaredMemberThenTheFallbacksInOrder) {
  struct Case {
    std::string document;
    std::optional<std::string> endpoint;
    std::string declared;
  };
  const Case cases[] = {
      {R"({"device_authorization_endpoint":"d","device_endpoint":"e"})", "d", "device_endpoint"},
      {R"({"device_endpoint":"e","claim_endpoint":"c"})", "e", "claim_endpoint, device_endpoint"},
      {R"({"app_authorization_endpoint":5,"claim_endpoint":"c"})", "c", "app_authorization_endpoint, claim_endpoint"},
      {R"({"device_authorization_endpoint":""})", "", "nothing"},
      {R"({"token_endpoint":"t","hub_authorization_endpoint":"h","issuer":"i"})", std::nullopt,
       "hub_authorization_endpoint, token_endpoint"},
  };
  for (const auto& c : cases) {
    WellKnownPlenn document;
    records::ReadingError error;
    ASSERT_TRUE(records::read_json_document(c.document, document, error, [](records::JsonReader& r, WellKnownPlenn& d) {
      return records::read_well_known_json(r, d);
    })) << c.document;
    EXPECT_EQ(app_device_endpoint(document), c.endpoint) << c.document;
    EXPECT_EQ(declared_endpoints(document), c.declared) << c.document;
  }
}

}  // namespace
}  // namespace zimbrel::core
