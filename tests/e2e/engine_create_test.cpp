// `engine create` against the stand-in coordination server and the real engine: the code to accept
// the engine is shown, the first token request waits one interval, the engine's files are written
// owner-only, and the engine starts unless told not to; a declined or cancelled authorization
// writes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using ::testing::HasSubstr;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

// Runs `engine create` against a coordination server held by the fixture and a real Docker engine.
// A test that needs something other than acceptance scripts the server's answers before it starts
// the program. Afterwards it compares four kinds of evidence: the requests the server recorded,
// the text shown, the files and registry entry written, and the containers running. Each test has
// its own sandbox, server and empty folder, so anything found there came from its own run.
class EngineCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing engine is reported
    // once and plainly.
    if (auto problem = engine_problem()) FAIL() << "the engine does not answer: " << *problem;
    folder_ = box_.make_folder("plugeng");
  }

  // Waits for the program to end. The extra arguments follow the fixed ones, so the target, server
  // and identifier are the same for each caller.
  RunResult create(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"engine", "create", folder_.string(), "--server", coord_.url(), "--identifier",
                                  "plug-eng"};
    args.insert(args.end(), extra.begin(), extra.end());
    return box_.zimbrel(args);
  }

  // Looks for the identifier anywhere in the registry's text. That is enough because the data
  // folder belongs to this sandbox alone; a registry that was never written counts as not
  // registered.
  bool registered() const {
    const fs::path registry = box_.data_dir() / "deployments.json";
    return fs::exists(registry) && slurp(registry).find("plug-eng") != std::string::npos;
  }

  // Covers the three places a creation leaves traces: the folder, the registry and the engine's
  // containers.
  void expect_nothing_written() const {
    EXPECT_TRUE(fs::is_empty(folder_)) << "nothing is written into the folder";
    EXPECT_FALSE(registered()) << "nothing is registered";
    EXPECT_TRUE(project_containers(Sandbox::project_of(folder_)).empty());
  }

  Sandbox box_;
  CoordServer coord_;
  fs::path folder_;
};

TEST_F(EngineCreate, AcceptedWithNoStartWritesTheFilesOwnerOnlyAndRegistersTheEngine) {
  const RunResult run = create({"--no-start", "--description", "Lab plugins"});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Creating a plugin engine"));
  EXPECT_THAT(run.err, HasSubstr(CoordServer::kUserCode));
  // The link carries the code, so whoever opens it need not type it in.
  EXPECT_THAT(run.err, HasSubstr(coord_.url("/device?user_code=") + CoordServer::kUserCode));
  EXPECT_THAT(run.err, HasSubstr("The engine is at"));

  const auto asked = coord_.requests_to(CoordEndpoint::AppAuthorization);
  ASSERT_EQ(asked.size(), 1u);
  const auto body = nlohmann::json::parse(asked[0].body);
  EXPECT_EQ(body["manifest"]["instance_id"], "plug-eng");
  EXPECT_EQ(body["manifest"]["description"], "Lab plugins");
  // The field is left out altogether, not sent as false, when no mesh is asked for.
  EXPECT_FALSE(body.contains("request_auth_key"));
  const auto polled = coord_.requests_to(CoordEndpoint::DeviceToken);
  // The first token request is already granted, so a second would mean that polling went on after
  // the answer.
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].field("device_code"), CoordServer::kAppDeviceCode);

  const std::string settings = slurp(folder_ / "configs" / "deployer.yaml");
  EXPECT_THAT(settings, HasSubstr(CoordServer::kAppRefreshToken));
  EXPECT_THAT(settings, HasSubstr("app-client-secret"));
  EXPECT_THAT(settings, HasSubstr("instance_id: plug-eng"));
  EXPECT_THAT(slurp(folder_ / "docker-compose.yaml"), HasSubstr("yormund/deployer:next"));
  EXPECT_FALSE(fs::exists(folder_ / "configs" / "mesh.yaml")) << "no mesh was asked for";
  // The settings are mounted into the engine's container, whatever user it runs as: their folder
  // keeps them from other users of the machine.
  EXPECT_EQ(file_mode(folder_ / "docker-compose.yaml"), 0600u);
  EXPECT_EQ(file_mode(folder_ / "configs"), 0700u);
  EXPECT_EQ(file_mode(folder_ / "configs/deployer.yaml"), 0644u);
  EXPECT_TRUE(registered());
  EXPECT_TRUE(project_containers(Sandbox::project_of(folder_)).empty()) << "--no-start starts nothing";
}

TEST_F(EngineCreate, AMeshedEngineKeepsItsMeshKeyOwnerOnly) {
  const RunResult run = create({"--no-start", "--mesh"});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  const auto body = nlohmann::json::parse(coord_.requests_to(CoordEndpoint::AppAuthorization).at(0).body);
  EXPECT_EQ(body["request_auth_key"], true);
  for (const char* file : {"configs/mesh.yaml", "docker-compose.yaml"}) {
    // Both files repeat the key, so both must be closed to others. `deployer.yaml` can be 0644
    // because its folder guards it, but the compose file lies outside that folder.
    EXPECT_THAT(slurp(folder_ / file), HasSubstr(CoordServer::kMeshKey)) << file;
    EXPECT_EQ(file_mode(folder_ / file), 0600u) << file << " holds the mesh key";
  }
}

TEST_F(EngineCreate, AcceptedEngineStartsOnTheEngine) {
  const RunResult run = create();
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  const auto containers = project_containers(Sandbox::project_of(folder_));
  // Without `--no-start` the one service is brought up before the command returns, so its
  // container can be looked up right away.
  ASSERT_EQ(containers.size(), 1u) << run.describe();
  EXPECT_THAT(containers.begin()->first, HasSubstr("deployer"));
  EXPECT_EQ(containers.begin()->second, "running");
}

TEST_F(EngineCreate, DeclinedWritesNothing) {
  // The server still hands out a code as usual; the refusal comes as the answer to the first token
  // request.
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::denied()});
  const RunResult run = create({"--no-start"});
  // Declining and cancelling share exit code 4, so the message is what tells them apart.
  EXPECT_EQ(run.exit_code, 4) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("The app was declined."));
  expect_nothing_written();
}

TEST_F(EngineCreate, CtrlCBeforeTheFirstPollCancelsAndWritesNothing) {
  // A long interval: the first token request would wait it out, so none is made before Ctrl-C.
  nlohmann::json grant = coord_.app_grant();
  // The interval is in seconds, far longer than the test needs to send its signal.
  grant["interval"] = 30;
  coord_.script(CoordEndpoint::AppAuthorization, {CoordAnswer::json(200, grant)});
  // Started without waiting for its end, which `create` would do, so that the signal can be sent
  // while it runs.
  auto child = box_.start_zimbrel(
      {"engine", "create", folder_.string(), "--server", coord_.url(), "--identifier", "plug-eng", "--no-start"});
  // The signal must not go out before the program has asked for authorization, or the test would
  // interrupt its start-up instead of the wait between polls.
  ASSERT_TRUE(coord_.wait_for_requests(CoordEndpoint::AppAuthorization, 1));
  const RunResult run = child->stop(SIGINT);
  EXPECT_EQ(run.exit_code, 4) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Cancelled."));
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::DeviceToken).empty()) << "the first poll waits one interval";
  expect_nothing_written();
}

}  // namespace
}  // namespace zimbrel::e2e
