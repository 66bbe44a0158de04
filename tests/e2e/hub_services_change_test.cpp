// `hub services add`, `remove` and `apply` as the built program on a running hub of stand-in
// services, authorized by the stand-in coordination server: the plan shown, the new set sent to
// the server, the files rewritten and the stack brought to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "standin/coord_server.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoordEndpoint;
using testing::CoordServer;


// A hub running pimsel, authorized by the stand-in server, advertising this machine's loopback.
class HubServicesChange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("changing");
    project_ = Sandbox::project_of(hub_);
    StandinHub hub;
    hub.port = free_port();
    hub.network = "zimbrel-svc-" + project_;
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile(hub));
    // These credentials make the folder count as an authorized hub. Once the file is deleted, the
    // last part of the refusals test gets "never been authorized" instead.
    const nlohmann::json credentials = {
        {"version", 1},
        {"server", coord_.url()},
        {"identifier", "lab-hub"},
        {"authorizedAt", "2026-01-02T03:04:05Z"},
        {"envelope", coord_.hub_envelope()},
        {"advertised_hosts", nlohmann::json::array({{{"host", "127.0.0.1"}, {"kind", "loopback"}}})}};
    Sandbox::write_file(hub_ / "hub_credentials.json", credentials.dump(2) + "\n");
  }
  void TearDown() override { box_.tear_down_projects(); }

  // ASSERT_FALSE returns from this helper alone, so a caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop its own test as well.
  void start() const {
    const auto failed = start_standin_hub(box_, hub_);
    ASSERT_FALSE(failed) << *failed;
  }

  // Callers pass just the verb and its arguments: {"apply"} runs as `hub services apply --in
  // <hub_>`.
  RunResult services(std::vector<std::string> args) const {
    args.insert(args.begin(), {"hub", "services"});
    args.insert(args.end(), {"--in", hub_.string()});
    RunOptions options;
    options.timeout = std::chrono::minutes(6);
    return box_.zimbrel(args, options);
  }
  // Parsing with exceptions off turns unreadable output into a value that is not an array. That
  // case returns the whole run after "unlisted: ", while a readable list without the service
  // returns plain "unlisted".
  std::string state_of(const std::string& service) const {
    const RunResult listed = box_.zimbrel({"--json", "hub", "services", "list", "--in", hub_.string()});
    const auto rows = nlohmann::json::parse(listed.out, nullptr, false);
    if (!rows.is_array()) return "unlisted: " + listed.describe();
    for (const auto& row : rows)
      if (row.value("id", "") == service) return row.value("state", "");
    return "unlisted";
  }
  // Compose names a service's first container `<project>-<service>-1`, and that is the key looked
  // up here.
  std::string container_state(const std::string& service) const {
    auto containers = project_containers(project_);
    const auto found = containers.find(project_ + "-" + service + "-1");
    return found == containers.end() ? "absent" : found->second;
  }
  // Only a failed psql run is tried again, up to 120 times with half a second between, which gives
  // the database time to accept connections. A query that succeeds but finds no such database
  // returns an empty string at once. With -tA a match is the bare name and a newline, hence
  // "wendle_main\n" in the tests.
  std::string database_named(const std::string& name) const {
    for (int i = 0; i < 120; ++i) {
      const RunResult answer = box_.compose(
          hub_, {"exec", "-T", "db", "psql", "-U", "postgres", "-tAc",
                 "SELECT datname FROM pg_database WHERE datname = '" + name + "'"});
      if (answer.ok()) return answer.out;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return "no answer";
  }

  // Declared before the sandbox, so it is destroyed after it.
  CoordServer coord_;
  Sandbox box_;
  fs::path hub_;
  std::string project_;
};

TEST_F(HubServicesChange, AddsByNameAndByImageRemovesKeepingTheDataAndApplies) {
  ASSERT_NO_FATAL_FAILURE(start());

  // One command adds two services by different routes: voskel by its id, and wendle through its
  // image, whose id is then the image's name without owner and tag.
  const RunResult added = services({"add", "voskel", "--image", "yormund/wendle:4", "--yes"});
  ASSERT_TRUE(added.ok()) << added.describe();
  EXPECT_THAT(added.err, HasSubstr("  Changing a hub's services\n"));
  EXPECT_THAT(added.err, HasSubstr("lab-hub at " + coord_.url()));
  EXPECT_THAT(added.err, HasSubstr("voskel, wendle\n"));
  EXPECT_THAT(added.err, HasSubstr("pimsel, voskel, wendle\n"));
  EXPECT_THAT(added.err, HasSubstr("\u2713 lab-hub now runs pimsel, voskel, wendle."));
  const auto authorizations = coord_.requests_to(CoordEndpoint::HubAuthorization);
  // An assertion rather than an expectation, because the next lines index the first element.
  ASSERT_EQ(authorizations.size(), 1u);
  EXPECT_THAT(authorizations[0].body, HasSubstr("voskel"));
  EXPECT_THAT(authorizations[0].body, HasSubstr("wendle"));
  EXPECT_EQ(container_state("voskel"), "running");
  EXPECT_EQ(container_state("wendle"), "running");
  EXPECT_EQ(container_state("pimsel"), "running");
  EXPECT_EQ(database_named("wendle_main"), "wendle_main\n");
  EXPECT_EQ(state_of("wendle"), "running");

  // Without a terminal the change is not asked about.
  const RunResult removed = services({"remove", "wendle"});
  ASSERT_TRUE(removed.ok()) << removed.describe();
  EXPECT_THAT(removed.err, HasSubstr("The data of Wendle is kept: its database and buckets stay, and adding it back "
                                     "picks them up again."));
  EXPECT_THAT(removed.err, HasSubstr("now runs pimsel, voskel."));
  // The log covers the whole test: one authorization from the add and one from this removal.
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubAuthorization).size(), 2u);
  EXPECT_EQ(container_state("wendle"), "absent");
  EXPECT_EQ(container_state("voskel"), "running");
  EXPECT_EQ(database_named("wendle_main"), "wendle_main\n") << "a removed service keeps its database";
  // The container is gone but the service is still listed, as "kept" rather than "off", in line
  // with its database still being there.
  EXPECT_EQ(state_of("wendle"), "kept");

  // The set has not changed since the removal, so apply restarts what remains and must not bring
  // wendle back.
  const RunResult applied = services({"apply"});
  ASSERT_TRUE(applied.ok()) << applied.describe();
  EXPECT_THAT(applied.err, HasSubstr("  Bringing " + hub_.string() + " to its services\u2026"));
  EXPECT_THAT(applied.err, HasSubstr("Restarting gateway, pimsel, voskel to read the rewritten configuration\u2026"));
  EXPECT_THAT(applied.err, HasSubstr("\u2713 Done."));
  EXPECT_EQ(container_state("voskel"), "running");
  EXPECT_EQ(container_state("wendle"), "absent");
}

// The stack is never started here, so each outcome rests on the hub's files and the server's
// answers.
TEST_F(HubServicesChange, RefusalsComeBeforeTheServerIsAskedAndANoLeavesItAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The profile runs pimsel alone. Adding it therefore changes nothing, and removing it would
  // leave the hub with no service.
  const Case cases[] = {
      {{"remove", "pimsel", "--image", "yormund/pimsel:8"}, "`--image` adds a service; one is removed by its name"},
      {{"add", "pimsel", "--yes"}, "nothing to change: Pimsel already running"},
      {{"add", "pimsel", "--image", "yormund/pimsel:8"},
       "`pimsel` is named both by name and by `--image` \u2014 one will do"},
      {{"remove", "pimsel", "--yes"}, "a hub has to keep at least one service"},
  };
  for (const auto& c : cases) {
    const RunResult refused = services(c.args);
    EXPECT_EQ(refused.exit_code, 1) << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr(c.message));
  }
  // This has to come before the denied add below, which does reach the server and stays in its
  // log.
  EXPECT_TRUE(coord_.requests().empty());

  // A server that refuses the hub leaves its files as they were.
  const std::string profile = slurp(hub_ / "hub_config.yaml");
  const std::string credentials = slurp(hub_ / "hub_credentials.json");
  // The denial is scripted for the token step, after the authorization request. That is why one
  // authorization is still counted below although the add fails.
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::denied()});
  const RunResult denied = services({"add", "voskel", "--yes"});
  EXPECT_NE(denied.exit_code, 0) << denied.describe();
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubAuthorization).size(), 1u);
  EXPECT_EQ(slurp(hub_ / "hub_config.yaml"), profile);
  EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), credentials);
  // SetUp writes no compose file, so finding one would mean the denied add had gone on to generate
  // the stack's files.
  EXPECT_FALSE(fs::exists(hub_ / "docker-compose.yaml"));

  fs::remove(hub_ / "hub_credentials.json");
  // The log already holds the denied add's requests, so the check compares counts instead of
  // expecting an empty log.
  const std::size_t asked = coord_.requests().size();
  const RunResult unauthorized = services({"add", "voskel"});
  EXPECT_THAT(unauthorized.err, HasSubstr("this hub has never been authorized"));
  EXPECT_EQ(coord_.requests().size(), asked);
}

TEST_F(HubServicesChange, ANoAtTheTerminalLeavesEverythingAlone) {
  const std::string profile = slurp(hub_ / "hub_config.yaml");
  // The pseudo-terminal, together with leaving out --yes, is what makes the command ask its
  // question.
  PtyChild child(box_, {"hub", "services", "add", "voskel", "--in", hub_.string()}, box_.root());
  ASSERT_TRUE(child.wait_for("Send the new set of services to the coordination server? [Y/n] ")) << child.shown();
  child.type("n");
  // Declining is a normal outcome, so the exit code is 0, unlike the refusals, which exit with 1.
  EXPECT_EQ(child.wait(), 0) << child.shown();
  EXPECT_NE(child.shown().find("\n  Left alone.\n"), std::string::npos) << child.shown();
  EXPECT_TRUE(coord_.requests().empty());
  EXPECT_EQ(slurp(hub_ / "hub_config.yaml"), profile);
}

}  // namespace
}  // namespace zimbrel::e2e
