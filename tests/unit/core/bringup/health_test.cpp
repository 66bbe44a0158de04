/*
 * Runs the hub health check against a scripted engine, gateway and clock, and compares the
 * verdicts and the reported lines with what the script should give. `World` holds the script: a
 * test fills in its listings, answers and flags, `run_check` hands its probes to
 * `check_hub_health`, and `lines_of` flattens the events for comparison. The script has to be
 * complete before the run, and the counters are read after it. Since time moves by the check's own
 * pauses, limits of 90 or 120 seconds pass without real waiting. Two helpers, for the status mark
 * and the gateway url, are tested on their own first.
 */
#include "core/bringup/health.hpp"
#include "support/services.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using records::HubConfig;
using records::ServiceBlock;

// The mark counts with its parentheses: a bare "healthy" gives nothing, and "(unhealthy)" is not
// taken for healthy, although it contains that word. Both spellings of the starting mark are
// accepted, and a status without a mark gives no health rather than a bad one.
TEST(ContainerHealthFromStatus, FirstMarkFound) {
  const std::vector<std::pair<std::string, std::optional<ContainerHealth>>> cases = {
      {"Up 3 minutes (healthy)", ContainerHealth::Healthy},
      {"Up 3 minutes (unhealthy)", ContainerHealth::Unhealthy},
      {"Up 2 seconds (health: starting)", ContainerHealth::Starting},
      {"Up 2 seconds ago (starting)", ContainerHealth::Starting},
      {"Up 3 minutes", std::nullopt},
      {"", std::nullopt},
      {"healthy", std::nullopt},
  };
  for (const auto& [status, health] : cases) EXPECT_EQ(container_health_from_status(status), health) << status;
}

// The places are scheme, port, service and path, in that order. The query `format=json` is added
// by the function, so callers pass the path without it.
TEST(GatewayHealthUrl, FillsItsFourPlaces) {
  EXPECT_EQ(gateway_health_url("https", 2755, "pimsel", "api/health"),
            "https://localhost:2755/pimsel/api/health?format=json");
}

// An absent state or status stands for a listing in which the engine left that field out, which
// the check has to tell apart from a missing container.
ContainerRecord container(std::optional<std::string> service, std::optional<std::string> state,
                          std::optional<std::string> status = std::nullopt) {
  ContainerRecord record;
  record.service = std::move(service);
  record.state = std::move(state);
  record.status = std::move(status);
  return record;
}

// A block without a health path is probed at `ht`, as `kPimselUrl` shows; tarrow passes its own
// path so that both ways are covered.
ServiceBlock service(std::string host, bool enabled = true, std::optional<std::string> health = std::nullopt) {
  ServiceBlock block;
  // Copied, not moved, because the image name on the next line is built from `host` too: "pimsel"
  // gives "yormund/pimsel:1".
  block.host = host;
  block.image = "yormund/" + host + ":1";
  block.enabled = enabled;
  block.health = std::move(health);
  return block;
}

// A hub with the task service (and so its runner) and pimsel, its gateway on port 2754.
HubConfig hub() {
  // The tests index the verdicts by position: 0 is db, 1 tarrow, 2 pimsel and 3 the runner
  // tarrow-ricker. wendle is disabled and gets no verdict, so a full run has four. The https port
  // stays unset, which lets a test unpublish the hub by resetting the http port alone.
  HubConfig config;
  config.gateway.exposed_http_port = 2754;
  config.db.postgres_user = "postgres";
  config.services.emplace(records::intern_service_name("tarrow"), service("tarrow", true, "api/health"));
  config.services.emplace(records::intern_service_name("pimsel"), service("pimsel"));
  config.services.emplace(records::intern_service_name("wendle"), service("wendle", false));
  return config;
}

// The engine, the gateway and the clock as the check sees them. Time moves only when the check waits.
class World {
 public:
  // Each poll takes the next listing; the last one is repeated.
  std::vector<std::expected<std::vector<ContainerRecord>, std::string>> listings;
  // Fixed for the whole run: the database does not become ready halfway through a check.
  bool database = true;
  // Each GET of a url takes its next answer; the last one is repeated; a url not listed gets none.
  std::map<std::string, std::vector<std::optional<std::uint16_t>>> answers;
  // Given as the answer for whichever service name is asked, so it decides by itself whether the
  // compose file has the runner.
  bool runner_in_compose = true;
  // When set, no getter can be made, and the check has to fail with this text.
  std::optional<std::string> client_error;

  // The probes capture `this`, so the world has to outlive the check that uses them. They read the
  // script at the time of the call, not when they are made.
  HubHealthProbes probes() {
    HubHealthProbes p;
    p.list_containers = [this]() -> std::expected<std::vector<ContainerRecord>, std::string> {
      std::lock_guard lock(mutex_);
      // Polls beyond the script stay on its last listing: with two listings, polls 0, 1, 2 and 3
      // read entries 0, 1, 1 and 1. `listings` must hold at least one entry, since `size() - 1` on
      // an empty vector wraps round to a huge index.
      const std::size_t i = std::min(polls_, listings.size() - 1);
      ++polls_;
      return listings[i];
    };
    p.database_ready = [this] { return database; };
    p.make_getter = [this]() -> std::expected<HubHealthProbes::Getter, std::string> {
      if (client_error) return std::unexpected(*client_error);
      return [this](const std::string& url) -> std::optional<std::uint16_t> {
        std::lock_guard lock(mutex_);
        // Counts the GET before looking for an answer, so `gets()` also reports requests that
        // nothing answered. `n` is the number of earlier GETs of this url.
        const std::size_t n = gets_[url]++;
        const auto found = answers.find(url);
        // No value means that nothing answered, which is a different outcome from an error status
        // such as 503.
        if (found == answers.end() || found->second.empty()) return std::nullopt;
        // With the answers 503, 503, 200, the GETs numbered 0, 1 and 2 read them in turn, and
        // later ones go on reading 200.
        return found->second[std::min(n, found->second.size() - 1)];
      };
    };
    p.compose_has_service = [this](std::string_view) { return runner_in_compose; };
    p.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
    // Returns at once and moves the clock by the pause. A check that loops without pausing would
    // therefore never reach its time limit here.
    p.sleep = [this](std::chrono::milliseconds pause) { now_ms_ += pause.count(); };
    return p;
  }

  // Takes no lock, so it is meant for use after the check has returned.
  std::size_t polls() const { return polls_; }
  // Not const because `operator[]` adds a zero entry for a url that was never asked, which is the
  // 0 a test then compares with.
  std::size_t gets(const std::string& url) {
    std::lock_guard lock(mutex_);
    return gets_[url];
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(now_ms_.load() - kStart); }

 private:
  // The clock starts away from zero, and `elapsed()` subtracts this again, so tests still count
  // from 0.
  static constexpr std::int64_t kStart = 1'000'000;
  // Guards `polls_` and `gets_`. The script itself is not guarded against being changed during a
  // run, so it is filled in beforehand.
  std::mutex mutex_;
  std::size_t polls_ = 0;
  std::map<std::string, std::size_t> gets_;
  std::atomic<std::int64_t> now_ms_{kStart};
};

// Port 2754 and plain http come from `hub()`. These strings have to match the requested url
// exactly: `World` looks answers up by the whole url, and a difference shows as a service that
// does not answer.
constexpr const char* kTarrowUrl = "http://localhost:2754/tarrow/api/health?format=json";
constexpr const char* kPimselUrl = "http://localhost:2754/pimsel/ht?format=json";

// The runner has to stay at index 3, because the runner test replaces that entry. The exited
// rustfs_init belongs to a healthy hub: an init container that has ended does not hold up the
// settling.
std::vector<ContainerRecord> all_running(std::string runner_status = "Up (healthy)") {
  return {container("db", "running"), container("tarrow", "running"), container("pimsel", "running"),
          container("tarrow-ricker", "running", std::move(runner_status)), container("rustfs_init", "exited")};
}

// The events are kept beside the result, because a check that fails has already reported some of
// them.
struct CheckRun {
  std::expected<std::vector<ServiceVerdict>, std::string> verdicts;
  std::vector<HealthEvent> events;
};

// The world is passed by reference so that its counters and clock can be read after the run.
CheckRun run_check(const HubConfig& config, World& world) {
  CheckRun run;
  const auto record = [&](HealthEvent event) { run.events.push_back(std::move(event)); };
  run.verdicts = check_hub_health(config, record, world.probes());
  return run;
}

// Turns both kinds of event into text in the order they were sent, so that one comparison covers
// wording and order. A verdict becomes, for example, "db: accepts connections (ok)".
std::vector<std::string> lines_of(const std::vector<HealthEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* line = std::get_if<health_event::Progress>(&event)) {
      out.push_back(line->text);
    } else {
      // `std::get` throws if the event is neither kind, so a new kind of event fails the test
      // instead of being left out of the lines.
      const auto& verdict = std::get<health_event::Verdict>(event);
      out.push_back(fmt::format("{}: {} ({})", verdict.service, verdict.detail, verdict.ok ? "ok" : "not ok"));
    }
  }
  return out;
}

// Seeing the containers up once is not enough: they have to stay up for ten seconds, which takes
// five pauses of two seconds. Pimsel answers 204 to show that 200 is not the one good status.
TEST(CheckHubHealth, AHealthyHubSettlesTenSecondsThenServes) {
  World world;
  world.listings = {all_running()};
  world.answers = {{kTarrowUrl, {200}}, {kPimselUrl, {204}}};
  const CheckRun run = run_check(hub(), world);
  ASSERT_TRUE(run.verdicts.has_value()) << run.verdicts.error();
  EXPECT_EQ(world.polls(), 6u + 1u) << "polls at 0, 2, ... 10 seconds, then one listing for the runner";
  EXPECT_EQ(lines_of(run.events), (std::vector<std::string>{
                                      "Waiting for every container to be running\u2026",
                                      "Postgres accepts connections",
                                      "db: accepts connections (ok)",
                                      "tarrow: answered 200 (ok)",
                                      "pimsel: answered 204 (ok)",
                                      "tarrow-ricker: serving (ok)",
                                  }));
  ASSERT_EQ(run.verdicts->size(), 4u);
  // The database is asked through its own probe and not over HTTP, so url and status stay empty.
  // The last two values are whether the container was seen going down and whether the service is
  // serving.
  EXPECT_EQ((*run.verdicts)[0], (ServiceVerdict{"db", "accepts connections", "running", std::nullopt, std::nullopt,
                                                false, true}));
  EXPECT_EQ((*run.verdicts)[2], (ServiceVerdict{"pimsel", "answered 204", "running", kPimselUrl, 204, false, true}));
  EXPECT_EQ((*run.verdicts)[3].container_state, "running");
}

// A settling that runs out of time is reported as a line and not returned as an error; the
// database and the services are still examined afterwards.
TEST(CheckHubHealth, ContainersThatNeverSettleAreReportedAndTheCheckGoesOn) {
  struct Case {
    std::string what;
    std::vector<ContainerRecord> listing;
  };
  // An empty listing, or one with nothing but init containers, does not count as "all running",
  // although no container in it is in a wrong state.
  const Case cases[] = {
      {"nothing listed", {}},
      {"only init containers", {container("rustfs_init", "exited")}},
      {"one container never runs", {container("db", "running"), container("pimsel", "created")}},
  };
  for (const auto& c : cases) {
    World world;
    world.listings = {c.listing};
    world.database = false;
    world.runner_in_compose = false;
    const CheckRun run = run_check(hub(), world);
    ASSERT_TRUE(run.verdicts.has_value()) << c.what;
    const auto lines = lines_of(run.events);
    // Guards the indexing below: a shorter list stops the test here instead of being read past its
    // end.
    ASSERT_GE(lines.size(), 4u) << c.what;
    EXPECT_EQ(lines[1], "Not every container came up in time.") << c.what;
    EXPECT_EQ(lines[2], "Postgres is not accepting connections") << c.what;
    EXPECT_EQ(lines[3], "db: pg_isready did not succeed (not ok)") << c.what;
    // Just a lower bound, because the services, which get no answers in this world, use up time of
    // their own after the settling.
    EXPECT_GT(world.elapsed(), 120s) << c.what;
  }
}

// The test build's end-to-end tests may shorten the settling limit; a value that is not a positive
// number of seconds leaves it at 120.
TEST(CheckHubHealth, TheTestBuildTakesTheSettlingLimitFromItsEnvironment) {
  // The value has to be a number as a whole: "20s" is refused, not read as 20, and the limit stays
  // at 120 seconds.
  const std::pair<const char*, std::chrono::seconds> cases[] = {{"20", 20s}, {"20s", 120s}};
  for (const auto& [value, limit] : cases) {
    ::setenv("ZIMBREL_TEST_SETTLE_LIMIT_SECONDS", value, 1);
    World world;
    world.listings = {std::vector<ContainerRecord>{container("db", "exited")}};
    world.database = false;
    world.runner_in_compose = false;
    // No published port: nothing is probed after the settling, so the check's time is the settling's.
    HubConfig config = hub();
    config.gateway.exposed_http_port.reset();
    const CheckRun run = run_check(config, world);
    ::unsetenv("ZIMBREL_TEST_SETTLE_LIMIT_SECONDS");
    // The variable is unset before this first assertion that can leave the test, so a failure does
    // not pass the shortened limit on to later tests.
    ASSERT_TRUE(run.verdicts.has_value()) << value;
    EXPECT_EQ(lines_of(run.events).at(1), "Not every container came up in time.") << value;
    EXPECT_GT(world.elapsed(), limit) << value;
    // With polls two seconds apart, a limit of 20 seconds is still not exceeded at 20 and is
    // exceeded at 22, so both bounds together leave room for one poll.
    EXPECT_LE(world.elapsed(), limit + 2s) << value << ": one poll past the limit at the most";
  }
}

// Going down is remembered for the rest of the check: a later "running" and a 200 from the gateway
// do not clear it, since a container that keeps restarting may answer in between.
TEST(CheckHubHealth, AContainerSeenGoingDownIsNotServingEvenWhenItAnswers) {
  struct Case {
    std::string what;
    std::vector<std::vector<ContainerRecord>> listings;
  };
  const Case cases[] = {
      {"running, then exited, then running again",
       {all_running(), {container("db", "running"), container("pimsel", "exited")}, all_running()}},
      {"restarting once", {{container("db", "running"), container("pimsel", "restarting")}, all_running()}},
  };
  for (const auto& c : cases) {
    World world;
    for (const auto& listing : c.listings) world.listings.emplace_back(listing);
    world.answers = {{kTarrowUrl, {200}}, {kPimselUrl, {200}}};
    const CheckRun run = run_check(hub(), world);
    ASSERT_TRUE(run.verdicts.has_value()) << c.what;
    // State, url and status report what was found last, all of it good; the sixth value, true for
    // "seen going down", is what turns serving to false.
    EXPECT_EQ((*run.verdicts)[2], (ServiceVerdict{"pimsel", "answered 200, but the container was seen going down",
                                                  "running", kPimselUrl, 200, true, false}))
        << c.what;
    // Tarrow is absent from one listing in both cases and still serves: missing from a listing is
    // not the same as being seen in a stopped or restarting state.
    EXPECT_TRUE((*run.verdicts)[1].serving) << c.what;
  }
}

TEST(CheckHubHealth, WhatEachServiceProbeSays) {
  struct Case {
    std::string what;
    std::vector<std::optional<std::uint16_t>> answers;
    std::optional<std::string> state;  // of pimsel's container
    std::string detail;
    // Empty when no GET was answered at all.
    std::optional<std::uint16_t> status;
    bool serving;
    // Whether the url was asked more than once.
    bool retried;
  };
  // A 404 ends the probing at once, while a 5xx or silence is tried again until the time is up. A
  // 200 is not enough if the container is not running. When silence follows a 500, the verdict
  // keeps the 500, the last thing that was really heard.
  const Case cases[] = {
      {"404 at once", {404}, "running", "answered 404 \u2014 not healthy", 404, false, false},
      {"503 throughout", {503}, "running", "answered 503 \u2014 not healthy", 503, false, true},
      {"503, then 200", {503, 503, 200}, "running", "answered 200", 200, true, true},
      {"200 from a stopped container", {200}, "exited", "answered 200", 200, false, false},
      {"nothing, no container", {}, std::nullopt, "no container", std::nullopt, false, true},
      {"nothing, running", {}, "running", "did not answer through the gateway", std::nullopt, false, true},
      {"nothing, exited", {}, "exited", "container is exited; nothing answered", std::nullopt, false, true},
      {"a 500 once, then silence", {500, std::nullopt}, "running", "answered 500 \u2014 not healthy", 500, false, true},
  };
  for (const auto& c : cases) {
    World world;
    std::vector<ContainerRecord> listing = {container("db", "running"), container("tarrow", "running")};
    // Without a state the container is left out of the listing altogether, which gives the detail
    // "no container".
    if (c.state) listing.push_back(container("pimsel", *c.state));
    world.listings = {listing};
    world.answers = {{kTarrowUrl, {200}}, {kPimselUrl, c.answers}};
    world.runner_in_compose = false;
    const CheckRun run = run_check(hub(), world);
    ASSERT_TRUE(run.verdicts.has_value()) << c.what;
    ASSERT_EQ(run.verdicts->size(), 3u) << c.what;
    const ServiceVerdict& pimsel = (*run.verdicts)[2];
    EXPECT_EQ(pimsel.detail, c.detail) << c.what;
    EXPECT_EQ(pimsel.status, c.status) << c.what;
    EXPECT_EQ(pimsel.serving, c.serving) << c.what;
    EXPECT_EQ(pimsel.container_state, c.state) << c.what;
    EXPECT_EQ(world.gets(kPimselUrl) > 1, c.retried) << c.what;
    // An empty status also differs from 200, so the silent cases are counted here too. The case
    // that ends in 200 is left out because it stops after three GETs. 90 seconds at one GET in 3
    // seconds gives the 30.
    if (c.retried && c.status != 200) {
      EXPECT_GE(world.gets(kPimselUrl), 30u) << c.what << ": every 3 s for 90 s";
    }
  }
}

// TLS picks which published port is used. If that one is unset, the scheme's usual port is taken,
// 443 or 80, and not the other published port: with TLS off and just 2755 published, the url has
// port 80.
TEST(CheckHubHealth, TheGatewayPortFollowsTheTlsSetting) {
  struct Case {
    bool ssl;
    std::optional<std::uint16_t> http;
    std::optional<std::uint16_t> https;
    std::string url;
  };
  const Case cases[] = {
      {true, 2754, std::nullopt, "https://localhost:443/pimsel/ht?format=json"},
      {true, 2754, 2755, "https://localhost:2755/pimsel/ht?format=json"},
      {false, std::nullopt, 2755, "http://localhost:80/pimsel/ht?format=json"},
  };
  for (const auto& c : cases) {
    HubConfig config = hub();
    config.gateway.ssl = c.ssl;
    config.gateway.exposed_http_port = c.http;
    config.gateway.exposed_https_port = c.https;
    World world;
    world.listings = {all_running()};
    // Only this url has an answer, so the status 200 below shows that the request went to it and
    // not merely that the verdict names it. Tarrow gets no answer here and is not looked at.
    world.answers = {{c.url, {200}}};
    world.runner_in_compose = false;
    const CheckRun run = run_check(config, world);
    ASSERT_TRUE(run.verdicts.has_value());
    EXPECT_EQ((*run.verdicts)[2].url, c.url);
    EXPECT_EQ((*run.verdicts)[2].status, 200) << c.url;
  }
}

// The runner is judged by the engine's health mark and not by a GET. Running without a mark is not
// enough to count as serving.
TEST(CheckHubHealth, ThePeriodicRunnerByItsHealthMark) {
  struct Case {
    std::string what;
    std::vector<std::vector<ContainerRecord>> listings;
    std::string detail;
    bool serving;
  };
  // Starts from a hub that is otherwise healthy, so that the runner's entry alone decides the
  // outcome.
  const auto with_runner = [](std::optional<std::string> state, std::optional<std::string> status) {
    auto listing = all_running();
    listing[3] = container("tarrow-ricker", std::move(state), std::move(status));
    return listing;
  };
  // A listing without a state counts as no container, even with a healthy mark in its status. In
  // the last case the second poll sees the runner exited, and the healthy mark from the third poll
  // on does not undo that.
  const Case cases[] = {
      {"healthy", {all_running("Up 1 minute (healthy)")}, "serving", true},
      {"starting throughout", {all_running("Up (health: starting)")}, "still starting", false},
      {"unhealthy", {all_running("Up (unhealthy)")},
       "not serving: it waits for Tarrow's migrations, its database and redis", false},
      {"no health mark", {with_runner("running", "Up 5 minutes")}, "container is running", false},
      {"found without a state", {with_runner(std::nullopt, "Up (healthy)")}, "no container", false},
      {"not listed", {{container("db", "running"), container("tarrow", "running"), container("pimsel", "running")}},
       "no container", false},
      {"healthy, but seen going down",
       {all_running(), with_runner("exited", "Exited (0)"), all_running("Up (healthy)")},
       "healthy, but the container was seen going down", false},
  };
  for (const auto& c : cases) {
    World world;
    for (const auto& listing : c.listings) world.listings.emplace_back(listing);
    world.answers = {{kTarrowUrl, {200}}, {kPimselUrl, {200}}};
    const CheckRun run = run_check(hub(), world);
    ASSERT_TRUE(run.verdicts.has_value()) << c.what;
    ASSERT_EQ(run.verdicts->size(), 4u) << c.what;
    EXPECT_EQ((*run.verdicts)[3].name, "tarrow-ricker") << c.what;
    EXPECT_EQ((*run.verdicts)[3].detail, c.detail) << c.what;
    EXPECT_EQ((*run.verdicts)[3].serving, c.serving) << c.what;
  }
}

// Both conditions are needed for a runner verdict. Tarrow disabled leaves db and pimsel, two
// verdicts; tarrow enabled without a compose entry for the runner leaves db, tarrow and pimsel,
// three.
TEST(CheckHubHealth, NoRunnerVerdictWithoutTheTaskServiceOrItsComposeEntry) {
  World world;
  world.listings = {all_running()};
  world.answers = {{kPimselUrl, {200}}};
  HubConfig config = hub();
  testing::service_block(config.services, records::intern_service_name("tarrow")).enabled = false;
  const CheckRun without_tarrow = run_check(config, world);
  ASSERT_TRUE(without_tarrow.verdicts.has_value());
  EXPECT_EQ(without_tarrow.verdicts->size(), 2u);

  World other;
  other.listings = {all_running()};
  other.runner_in_compose = false;
  const CheckRun without_entry = run_check(hub(), other);
  ASSERT_TRUE(without_entry.verdicts.has_value());
  EXPECT_EQ(without_entry.verdicts->size(), 3u);
}

TEST(CheckHubHealth, FailsOnlyWhenContainersCannotBeListedOrNoClientCanBeMade) {
  World listing_fails;
  // The first poll succeeds and the second fails, so an engine that stops answering during the
  // settling ends the check with the engine's own text. No database verdict is sent then.
  listing_fails.listings = {all_running(), std::unexpected(std::string("timed out after 10s"))};
  const CheckRun first = run_check(hub(), listing_fails);
  ASSERT_FALSE(first.verdicts.has_value());
  EXPECT_EQ(first.verdicts.error(), "timed out after 10s");
  EXPECT_EQ(lines_of(first.events), std::vector<std::string>{"Waiting for every container to be running\u2026"});

  World no_client;
  no_client.listings = {all_running()};
  // The client is made after the database has been asked, so this failure still leaves the
  // database verdict among the events.
  no_client.client_error = "the HTTP client could not be set up";
  const CheckRun second = run_check(hub(), no_client);
  ASSERT_FALSE(second.verdicts.has_value());
  EXPECT_EQ(second.verdicts.error(), "the HTTP client could not be set up");
  EXPECT_EQ(lines_of(second.events).back(), "db: accepts connections (ok)") << "the database verdict went out first";
}

// Without a published port nothing on this machine reaches the gateway: no service is probed (on
// port 80 or anywhere), and its verdict says it was not asked rather than that it failed.
TEST(CheckHubHealth, AHubThatPublishesNoPortHasItsServicesNotAsked) {
  HubConfig config = hub();
  config.gateway.exposed_http_port.reset();
  World world;
  world.listings = {all_running()};
  // An answer is waiting on port 80, so a service that was probed there by mistake would come out
  // as healthy. Compare the port test above, where another port is published and port 80 is asked.
  world.answers = {{"http://localhost:80/pimsel/ht?format=json", {200}}};
  const CheckRun run = run_check(config, world);
  ASSERT_TRUE(run.verdicts.has_value()) << run.verdicts.error();
  EXPECT_EQ(world.gets("http://localhost:80/pimsel/ht?format=json"), 0u);
  EXPECT_EQ(lines_of(run.events),
            (std::vector<std::string>{
                "Waiting for every container to be running\u2026",
                "Postgres accepts connections",
                "db: accepts connections (ok)",
                "The services were not asked: this hub publishes no port on this machine, so there is nothing here "
                "to ask",
                "tarrow-ricker: serving (ok)",
            }));
  ASSERT_EQ(run.verdicts->size(), 4u);
  EXPECT_TRUE((*run.verdicts)[0].asked);
  // Tarrow and pimsel. Their container state is still filled in from the listing, which needs no
  // gateway.
  for (const std::size_t i : {1u, 2u}) {
    const ServiceVerdict& verdict = (*run.verdicts)[i];
    EXPECT_FALSE(verdict.asked) << verdict.name;
    EXPECT_FALSE(verdict.serving) << verdict.name;
    EXPECT_EQ(verdict.detail, "not asked: this hub publishes no port on this machine");
    EXPECT_EQ(verdict.container_state, "running");
    EXPECT_EQ(verdict.url, std::nullopt);
  }
  EXPECT_EQ((*run.verdicts)[1].name, "tarrow");
  EXPECT_TRUE((*run.verdicts)[3].asked) << "the runner is asked through the engine";
}

}  // namespace
}  // namespace zimbrel::core
