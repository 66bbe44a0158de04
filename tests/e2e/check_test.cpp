// `check`, `superuser` and `job run` as the built program against a running hub of stand-in
// services: pimsel answers, wendle is stopped and cobbard answers its health badly. Services are
// asked and listed in name order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One hub for the suite: bringing it up is the slow part.
class RunningHub : public ::testing::Test {
 protected:
  // Runs once, before the first test. A static function cannot fail each test by itself, so
  // trouble is kept in `setup_error_` and `SetUp` reports it for every test; with no engine it
  // returns at once and leaves `box_` null.
  static void SetUpTestSuite() {
    if (engine_problem()) return;
    box_ = new Sandbox();
    hub_ = new fs::path(box_->make_folder("checked"));
    port_ = free_port();
    StandinHub hub;
    hub.port = port_;
    hub.network = "zimbrel-check-" + Sandbox::project_of(*hub_);
    // The blocks are given as pimsel, wendle, cobbard, which is not name order, so the tests that
    // expect cobbard, pimsel, wendle also show that the program sorts them.
    hub.services = standin_service_block("pimsel", "yormund/pimsel:8") +
                   standin_service_block("wendle", "yormund/wendle:5") +
                   standin_service_block("cobbard", "yormund/cobbard:7");
    Sandbox::write_file(*hub_ / "hub_config.yaml", standin_hub_profile(hub));
    // The stand-in answers its health with this status instead of 200.
    Sandbox::write_file(*hub_ / "overrides" / "cobbard.yaml", "health_status: 500\n");
    if (auto failed = start_standin_hub(*box_, *hub_)) {
      setup_error_ = new std::string(std::move(*failed));
      return;
    }
    // Stopped only after the whole hub is up, so the gateway still has a route for wendle with
    // nothing behind it and answers 502, the status the check tests expect.
    const RunResult stopped = box_->compose(*hub_, {"stop", "wendle"});
    if (!stopped.ok()) {
      setup_error_ = new std::string("compose stop: " + stopped.describe());
      return;
    }
    // `check` takes the addresses it asks from the advertised hosts in this file, so it has to be
    // in place before any test runs.
    Sandbox::write_file(*hub_ / "hub_credentials.json", credentials());
    // The services have started once pimsel and cobbard answer through the gateway.
    for (int i = 0; i < 1200; ++i) {
      // Both statuses must match in the same round. The 500 from cobbard is its ready state here,
      // because of the override above, while a 502 from the gateway during startup matches
      // neither. With 1200 rounds and 100 ms between them, the wait is at least two minutes before
      // setup gives up.
      if (http_get(url("/pimsel/health")).status == 200 && http_get(url("/cobbard/health")).status == 500) return;
      std::this_thread::sleep_for(100ms);
    }
    setup_error_ = new std::string("pimsel and cobbard did not answer through the gateway");
  }
  // Also runs when setup ended early; deleting a null pointer does nothing, so no state has to be
  // checked first. `box_` goes before `hub_`, which only holds a path inside it.
  static void TearDownTestSuite() {
    delete box_;
    delete hub_;
    delete setup_error_;
    box_ = nullptr;
    hub_ = nullptr;
    setup_error_ = nullptr;
  }
  // The order matters: a missing engine explains a null `box_`, so it is reported first, and the
  // stored setup failure is read only once the sandbox is known to exist.
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    ASSERT_NE(box_, nullptr);
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
  }

  // An authorization that advertises this machine and a name that resolves nowhere.
  static std::string credentials() {
    // `.invalid` is a reserved top-level domain, so the second host fails to resolve on every
    // machine. Neither host carries a port; the expected output shows the hub's own HTTP port
    // added to both.
    return R"({"version":1,"server":"https://coord.example.org","identifier":"checked","authorizedAt":"2026-12-01T10:00:00Z",)"
           R"("envelope":{"token_type":"Bearer","access_token":"a","refresh_token":null,"expires_in":3600,"scope":null,)"
           R"("client_id":"hub-client","mesh":{"ionscale_auth_key":null,"ionscale_coord_url":null},"instances":{},"clients":{}},)"
           R"("advertised_hosts":[{"host":"127.0.0.1","kind":"loopback"},{"host":"nowhere.invalid","kind":"fqdn"}]})";
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Runs inside the hub's folder, so a test can leave the hub out of its arguments, as plain
  // `check` does.
  static RunResult zimbrel(const std::vector<std::string>& args) {
    RunOptions options = in_folder(*hub_);
    options.timeout = std::chrono::minutes(2);
    return box_->zimbrel(args, options);
  }

  // Static because googletest makes a new fixture object for each test while the hub has to
  // outlive them all. The tests share it, so none of them may start wendle or stop another
  // service.
  static inline Sandbox* box_ = nullptr;
  static inline fs::path* hub_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  static inline int port_ = 0;
};

// One healthy service does not save the run: pimsel answers 200, yet the exit code is 1. The whole
// of standard error is compared, which fixes the order of the services and the blank lines as well
// as the words.
TEST_F(RunningHub, CheckNamesTheStoppedAndTheBadServiceAndFails) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  const std::string nowhere = "nowhere.invalid:" + std::to_string(port_);
  const RunResult run = zimbrel({"check"});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  // The report for people goes to standard error, so standard output stays empty without `--json`.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "\n"
                     "  " + address + " (advertised)\n"
                     "  \u2717 cobbard answered 500\n"
                     "  \u2713 pimsel 200\n"
                     "  \u2717 wendle 502 \u2014 the gateway could not reach the service\n"
                     "  " + nowhere + " (advertised) \u2014 does not resolve from this machine\n"
                     "\n"
                     "  \u2717 some services do not answer on an address this hub advertises\n");
}

TEST_F(RunningHub, CheckJsonUnderBothNames) {
  // Keys in the document's own order.
  using Json = nlohmann::ordered_json;
  // `status` and `detail` are Json rather than plain types so that a row can carry null, as the
  // healthy pimsel row does for its detail. The address is the loopback one in every row, since
  // the host that does not resolve has no rows.
  const auto row = [](const std::string& service, const std::string& path, Json status, bool healthy, Json detail) {
    return Json{{"service", service}, {"url", url(path)}, {"status", status}, {"healthy", healthy},
                          {"detail", detail}};
  };
  // A braced list whose members are all pairs starting with a string becomes an object, and other
  // lists become arrays. That is how the same braces give both the host entries and the list of
  // rows.
  const Json expected = Json::array(
      {{{"host", "127.0.0.1"},
        {"port", port_},
        {"kind", "advertised"},
        {"reachable", true},
        {"detail", nullptr},
        {"services",
         {row("cobbard", "/cobbard/health?format=json", 500, false, "answered 500"),
          row("pimsel", "/pimsel/health?format=json", 200, true, nullptr),
          row("wendle", "/wendle/health?format=json", 502, false, "502 \u2014 the gateway could not reach the service")}}},
       {{"host", "nowhere.invalid"},
        {"port", port_},
        {"kind", "advertised"},
        {"reachable", false},
        {"detail", "does not resolve from this machine"},
        {"services", Json::array()}}});
  // `gateway` with the hub's folder must give the same document as `check` run from inside it, so
  // both are held to one expected value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "check"},
                                               std::vector<std::string>{"--json", "gateway", hub_->string()}}) {
    // The second argument tells the two runs apart: `check` or `gateway`.
    SCOPED_TRACE(args[1]);
    const RunResult run = zimbrel(args);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    // Only the verdict is on standard error, which leaves standard output as pure JSON for a
    // script to parse.
    EXPECT_EQ(run.err, "  \u2717 some services do not answer on an address this hub advertises\n");
    // Compared as text, not as parsed values, so the key order, the indent of two and the final
    // newline are checked too.
    EXPECT_EQ(run.out, expected.dump(2) + "\n");
  }
}

TEST_F(RunningHub, SuperuserMakesAnAccountInsideTheRunningService) {
  // The name is given as " alice " with spaces around it, and the messages below show it trimmed
  // to "alice".
  const RunResult made =
      zimbrel({"superuser", "pimsel", "--username", " alice ", "--password", "s3cret", "--email", "alice@lab.example"});
  ASSERT_TRUE(made.ok()) << made.describe();
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err, "\n  Creating alice in pimsel\u2026\n\n  \u2713 alice can now sign in to pimsel's admin site.\n\n");
  EXPECT_EQ(made.err.find("s3cret"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case fails at a different point: inside the service, for want of a name, for an unknown
  // service, and in the engine for a stopped one. All of them end in exit code 1.
  const std::vector<Case> refused{
      // The service's own refusal, as it said it.
      {{"superuser", "pimsel", "--username", "taken", "--password", "pw"}, "Error: That username is already taken."},
      {{"superuser", "pimsel", "--password", "pw"}, "--username is required when this is not a terminal"},
      {{"superuser", "ghost", "--username", "a", "--password", "pw"},
       "`ghost` is not a service of this hub whose image says what it is, so there is no telling how an account is "
       "made in it."},
      // A stopped service has no container to run it in: the engine says so.
      {{"superuser", "wendle", "--username", "a", "--password", "pw"}, "not running"},
  };
  for (const auto& c : refused) {
    // Reads the fourth argument, so every case needs at least four. That is the user name in most
    // cases, but "pw" in the one without `--username`.
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    const RunResult run = zimbrel(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
}

TEST_F(RunningHub, JobRunStreamsTheJobAndEndsWithItsFailure) {
  // What follows `--` belongs to the job, not to the program; the job's own echo below, "verify
  // --username alice", shows it arrived unchanged.
  const RunResult ran = zimbrel({"job", "run", "pimsel", "verify", "--", "--username", "alice"});
  ASSERT_TRUE(ran.ok()) << ran.describe();
  EXPECT_THAT(ran.err, HasSubstr("\n  Running verify in pimsel\u2026\n"));
  EXPECT_THAT(ran.err, HasSubstr("\n  verify --username alice\n"));
  EXPECT_THAT(ran.err, HasSubstr("\n  verify: checked the configuration\n"));
  EXPECT_THAT(ran.err, HasSubstr("  \u2713 verify ran in pimsel\n"));

  // The job is told to end with 3, yet the program ends with 1: the job's status is not passed on
  // as the exit code.
  const RunResult failed = zimbrel({"job", "run", "pimsel", "verify", "--", "--exit", "3"});
  EXPECT_EQ(failed.exit_code, 1) << failed.describe();
  EXPECT_THAT(failed.err, HasSubstr("  \u2717 `verify` failed in `pimsel`:"));
  // The success line must not appear after a failure; "ran in" is a part of it that the failure
  // line does not contain.
  EXPECT_THAT(failed.err, Not(HasSubstr("ran in")));

  const RunResult unknown = zimbrel({"job", "run", "pimsel", "nope"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.describe();
  // The whole of standard error is this one line, so no "Running" line came before it: the name is
  // turned down before a job is announced.
  EXPECT_EQ(unknown.err,
            "  \u2717 `pimsel` offers no job `nope` \u2014 it offers catalogue, migrate, plan, reindex, superuser, verify\n");
}

// A hub where no address answers at all fails the check: nothing could be asked there.
TEST(CheckWithNothingAnswering, AHubNeverStartedAndAHubStoppedFail) {
  // A plain test without the fixture, so it has to look for the engine itself.
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  const std::string failed = "  \u2717 some services do not answer on an address this hub advertises\n";

  const fs::path unstarted = box.make_folder("unstarted");
  // `--no-start` leaves a hub that is configured but has nothing listening on its ports.
  const RunResult created = box.zimbrel(
      {"hub", "create", unstarted.string(), "--server", "local", "--yes", "--identifier", "unstarted", "--services",
       "pimsel", "--no-start", "--http-port", std::to_string(free_port()), "--https-port", std::to_string(free_port())},
      with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(created.ok()) << created.describe();
  const RunResult text = box.zimbrel({"check", unstarted.string()}, with_timeout(std::chrono::minutes(2)));
  EXPECT_EQ(text.exit_code, 1) << text.describe();
  EXPECT_THAT(text.err, HasSubstr("(advertised) \u2014 not reachable from this machine\n"));
  EXPECT_THAT(text.err, Not(HasSubstr("\u2713")));
  // Only the end is compared, because the addresses a newly created hub advertises are not fixed
  // by this test. The blank line before the verdict is part of the match.
  EXPECT_TRUE(text.err.ends_with("\n\n" + failed)) << text.err;
  const RunResult json = box.zimbrel({"--json", "check", unstarted.string()}, with_timeout(std::chrono::minutes(2)));
  EXPECT_EQ(json.exit_code, 1) << json.describe();
  EXPECT_EQ(json.err, failed);
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // array, so the assertion fails and prints the output. The check for empty matters too: without
  // rows the loop would pass without testing anything.
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << json.out;
  for (const auto& row : rows) {
    EXPECT_EQ(row["reachable"], false) << row.dump();
    EXPECT_EQ(row["services"], nlohmann::json::array()) << row.dump();
  }

  const fs::path stopped = box.make_folder("stopped");
  StandinHub hub;
  hub.port = free_port();
  hub.network = "zimbrel-check-" + Sandbox::project_of(stopped);
  Sandbox::write_file(stopped / "hub_config.yaml", standin_hub_profile(hub));
  if (auto problem = start_standin_hub(box, stopped)) FAIL() << *problem;
  // One loopback address is advertised, so the full output is known and can be compared exactly at
  // the end.
  Sandbox::write_file(
      stopped / "hub_credentials.json",
      R"({"version":1,"server":"https://coord.example.org","identifier":"stopped","authorizedAt":"2026-12-01T10:00:00Z",)"
      R"("envelope":{"token_type":"Bearer","access_token":"a","refresh_token":null,"expires_in":3600,"scope":null,)"
      R"("client_id":"hub-client","mesh":{"ionscale_auth_key":null,"ionscale_coord_url":null},"instances":{},"clients":{}},)"
      R"("advertised_hosts":[{"host":"127.0.0.1","kind":"loopback"}]})");
  // The stop has to succeed before the check, or the gateway could still be answering and the last
  // part would test a running hub.
  const RunResult stop = box.zimbrel({"stop", stopped.string()}, with_timeout(std::chrono::minutes(3)));
  ASSERT_TRUE(stop.ok()) << stop.describe();
  const RunResult after = box.zimbrel({"check", stopped.string()}, with_timeout(std::chrono::minutes(2)));
  EXPECT_EQ(after.exit_code, 1) << after.describe();
  EXPECT_EQ(after.err, "\n  127.0.0.1:" + std::to_string(hub.port) +
                           " (advertised) \u2014 not reachable from this machine\n\n" + failed);
}

}  // namespace
}  // namespace zimbrel::e2e
