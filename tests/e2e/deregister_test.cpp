// `destroy` of an authorized hub as the built program against the real engine and the stand-in
// coordination server: the hub's login is renewed, its reporter's volume gets the renewed login,
// the hub is deregistered and then removed; a refused deregistration or a server that does not
// answer leaves everything; a copy of the folder leaves the original's registration alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"
#include "standin/coord_server.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoordEndpoint;
using testing::CoordServer;

// The fixture profile names the reporter `reporter` with its state in a volume.
const char* const kStack = R"(services:
  reporter:
    image: "yormund/reporter:latest"
    stop_grace_period: "1s"
    volumes:
      - "reporter_state:/state"
volumes:
  reporter_state: {}
)";

class DestroyAuthorized : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, though TearDown still runs.
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("harbour");
    // The project name is needed twice: in the deployments record below, and to find the
    // reporter's container by name.
    project_ = Sandbox::project_of(hub_);
    Sandbox::write_file(hub_ / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
    Sandbox::write_file(hub_ / "docker-compose.yaml", kStack);
    write_credentials(coord_.url());
    // This record gives the folder the name `harbour`, which destroy() passes instead of a path.
    // Its coordServer and identifier agree with the credentials written just before.
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                        R"("id":"id00000000000000000000000000000a","name":"harbour","path":")" +
                            hub_.string() + R"(","kind":"hub","project":")" + project_ +
                            R"(","createdAt":"2026-01-02T03:04:05Z","coordServer":")" + coord_.url() +
                            R"(","identifier":"lab-hub"}]})");
    // The stack really runs, because the tests look at the reporter's container and at what its
    // volume holds.
    const RunResult up = box_.compose(hub_, {"up", "-d"});
    ASSERT_TRUE(up.ok()) << up.describe();
  }
  // Runs after a failed ASSERT too, when the hub's containers may still be up.
  void TearDown() override { box_.tear_down_projects(); }

  // Replaces the whole file. The server is a parameter so that a test can point the credentials
  // elsewhere while the deployments record keeps naming coord_.
  void write_credentials(const std::string& server) {
    const nlohmann::json credentials = {{"version", 1},
                                        {"server", server},
                                        {"identifier", "lab-hub"},
                                        {"authorizedAt", "2026-01-02T03:04:05Z"},
                                        {"envelope", coord_.hub_envelope()},
                                        {"advertised_hosts", nlohmann::json::array()}};
    Sandbox::write_file(hub_ / "hub_credentials.json", credentials.dump(2) + "\n");
  }
  RunResult destroy() const { return box_.zimbrel({"destroy", "harbour", "--yes"}); }
  // Compose names a container project, service, index, hence the `-reporter-1` ending. A container
  // that has been removed counts as not running.
  bool reporter_running() const { return project_containers(project_)[project_ + "-reporter-1"] == "running"; }
  // Reads the volume through a one-off container of the same service, with `sh` in place of the
  // image's own entrypoint. This works whether or not the reporter itself is up. The exit code is
  // not looked at, so a failed read shows up as text that lacks what the caller expects.
  std::string reporter_state() const {
    return box_.compose(hub_, {"run", "--rm", "--no-deps", "-T", "--entrypoint", "sh", "reporter", "-c",
                               "cat /state/reporter.json"}).out;
  }

  // Members are destroyed in reverse order, so the server outlives the sandbox whose hub talks to
  // it.
  CoordServer coord_;
  Sandbox box_;
  fs::path hub_;
  std::string project_;
};

TEST_F(DestroyAuthorized, RenewsTheLoginDeregistersAndThenRemovesEverything) {
  std::string state_at_deletion;
  // The volume is gone once destroy has finished, so its content has to be read while the deletion
  // request is being handled. The callback refers to a local string and must not be called after
  // this test body ends.
  coord_.on_request([&](const testing::CoordRequest& request) {
    if (request.endpoint == CoordEndpoint::HubDeletion) state_at_deletion = reporter_state();
  });
  const RunResult destroyed = destroy();
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("It is removed from " + coord_.url() + " first."));
  EXPECT_THAT(destroyed.err, HasSubstr("\u2713 removed from the coordination server\n"));
  EXPECT_THAT(destroyed.err, HasSubstr("\u2713 removed containers, networks and volumes\n"));

  const auto refreshes = coord_.requests_to(CoordEndpoint::RefreshToken);
  // One destroy renews the login once, starting from the refresh token the hub was authorized
  // with.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].field("refresh_token"), CoordServer::kHubRefreshToken);
  const auto deletions = coord_.requests_to(CoordEndpoint::HubDeletion);
  ASSERT_EQ(deletions.size(), 1u);
  // The access token is the one handed out by that renewal, which ties the two requests together
  // and shows their order.
  EXPECT_EQ(deletions[0].header("Authorization"), "Bearer access-token-1");
  EXPECT_TRUE(coord_.hub_deleted());
  // The renewed refresh token must be in the volume before the server is asked to delete the hub.
  // If the server then refuses, the hub still holds a login that works, which the next test relies
  // on.
  EXPECT_THAT(state_at_deletion, HasSubstr("\"refresh_token\": \"refresh-token-1\"")) << "the reporter keeps the "
                                                                                          "renewed login";
  EXPECT_TRUE(state_at_deletion.ends_with("}\n")) << "the state handed back ends with a line feed";
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(fs::exists(hub_));
}

TEST_F(DestroyAuthorized, ARefusedDeregistrationDeletesNothingAndRestartsTheReporter) {
  // The renewal still succeeds and only the deletion is refused. The status and the body's error
  // text both come back in the message, as `503: busy`.
  coord_.script(CoordEndpoint::HubDeletion, {testing::CoordAnswer::json(503, {{"error", "busy"}})});
  const std::string credentials = slurp(hub_ / "hub_credentials.json");
  const RunResult destroyed = destroy();
  EXPECT_EQ(destroyed.exit_code, 1) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("The hub could not be removed from its coordination server, so nothing was "
                                       "deleted: the coordination server answered 503: busy. Deleting it locally "
                                       "anyway leaves it listed there. Pass --local-only to do that."));
  EXPECT_FALSE(coord_.hub_deleted());
  // The renewed login belongs in the reporter's volume, so the credentials file must stay as it
  // was, byte for byte.
  EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), credentials);
  EXPECT_TRUE(fs::exists(hub_ / "hub_config.yaml"));
  EXPECT_FALSE(fs::exists(hub_ / ".reporter-rescue")) << "the renewed login went back into the volume";
  EXPECT_TRUE(reporter_running());
  EXPECT_THAT(reporter_state(), HasSubstr("refresh-token-1"));
  EXPECT_THAT(slurp(box_.data_dir() / "deployments.json"), HasSubstr("harbour"));

  // The next attempt uses the login the reporter now holds.
  coord_.script(CoordEndpoint::HubDeletion, {});
  const RunResult again = destroy();
  ASSERT_TRUE(again.ok()) << again.describe();
  // The server's list covers both attempts: the first renewal sent the original token, the second
  // sends `refresh-token-1`. Hence back() and not the first entry.
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::RefreshToken).back().field("refresh_token"), "refresh-token-1");
  EXPECT_TRUE(coord_.hub_deleted());
}

// A copy of the folder beside it brought the original's credentials: its first command sets them
// aside, neither purge nor destroy there asks the server anything, and the original is deregistered
// with them afterwards.
TEST_F(DestroyAuthorized, ACopyLeavesTheOriginalsRegistrationAlone) {
  // Written before the copy is made, so both folders carry the same id.
  Sandbox::write_file(hub_ / ".zimbrel" / "hub-id", std::string(32, 'c') + "\n");
  const fs::path copy = box_.root() / "harbour-copy";
  const RunResult copied = box_.run({"cp", "-a", hub_.string(), copy.string()});
  ASSERT_TRUE(copied.ok()) << copied.describe();
  const std::string credentials = slurp(hub_ / "hub_credentials.json");

  // Both commands on the copy use `--in` with its path, since the name `harbour` belongs to the
  // original's record.
  const RunResult purged = box_.zimbrel({"purge", "--yes", "--in", copy.string()});
  EXPECT_TRUE(purged.ok()) << purged.describe();
  EXPECT_THAT(purged.err, HasSubstr("This copy does not use the hub in " + hub_.string() + "'s login"));
  const RunResult destroyed = box_.zimbrel({"destroy", "--yes", "--in", copy.string()});
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, Not(HasSubstr("removed from the coordination server")));
  EXPECT_THAT(destroyed.err, Not(HasSubstr("It is removed from " + coord_.url())));
  // Looks at requests to every endpoint, so a mere token renewal by the copy would fail the test
  // as well.
  EXPECT_TRUE(coord_.requests().empty()) << "the copy asked the server " << coord_.requests().size() << " time(s)";
  EXPECT_FALSE(fs::exists(copy / "hub_credentials.json"));
  EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), credentials);
  EXPECT_TRUE(reporter_running());

  const RunResult original = destroy();
  ASSERT_TRUE(original.ok()) << original.describe();
  const auto deletions = coord_.requests_to(CoordEndpoint::HubDeletion);
  ASSERT_EQ(deletions.size(), 1u);
  // Access token number 1 again: the renewal made for the original is the first one the server has
  // seen.
  EXPECT_EQ(deletions[0].header("Authorization"), "Bearer access-token-1");
  EXPECT_TRUE(coord_.hub_deleted());
}

TEST_F(DestroyAuthorized, AServerThatDoesNotAnswerLeavesEverything) {
  // Nothing is started on this port, so a connection to it finds no server.
  const std::string down = "http://127.0.0.1:" + std::to_string(free_port());
  // The deployments record still names coord_, so the empty request list below also shows that
  // destroy does not fall back on the address in the record.
  write_credentials(down);
  const RunResult destroyed = destroy();
  EXPECT_EQ(destroyed.exit_code, 1) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("The hub could not be removed from its coordination server, so nothing was "
                                       "deleted: Could not reach " + down));
  EXPECT_TRUE(coord_.requests().empty());
  EXPECT_TRUE(fs::exists(hub_ / "hub_credentials.json"));
  EXPECT_TRUE(reporter_running()) << "the reporter is stopped only once the server has answered";
}

}  // namespace
}  // namespace zimbrel::e2e
