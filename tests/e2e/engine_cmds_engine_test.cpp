// The engine commands against the real engine: a small stack started through a linked folder is
// found, restarted, stopped and removed through that folder.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/compose.hpp"
#include "core/engine/engine.hpp"
#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// Takes one compose stack through its whole life on a real Docker engine: `up` runs through the
// core library inside this process, and the later steps run the built program. SetUp lays out a
// real folder and a link to its parent, and the commands get the linked path as their folder and
// as PWD. The container's label is expected to hold the real path, so finding it through the link
// needs both spellings to meet. Each step starts from the state the one before it left behind.
const char* const stack = R"(services:
  app:
    image: "yormund/tarrow:7"
    entrypoint: ["sh", "-c", "trap 'exit 0' TERM; echo app started; while :; do sleep 1; done"]
    stop_grace_period: "2s"
)";

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto problem = engine_problem();
    ASSERT_FALSE(problem) << *problem;
    real_ = sandbox_.make_folder("linked");
    Sandbox::write_file(real_ / "docker-compose.yaml", stack);
    fs::create_directories(sandbox_.root() / "links");
    // The link stands for the parent folder, so the linked path still ends in the real folder's
    // own name.
    fs::create_directory_symlink(real_.parent_path(), sandbox_.root() / "links" / "to-deployments");
    linked_ = sandbox_.root() / "links" / "to-deployments" / real_.filename();
    // This choice lives in the test process, where run_compose needs it; TearDown drops it so that
    // no later test inherits it.
    core::remember_engine({"docker", core::EngineKind::docker});
  }
  void TearDown() override { core::forget_engine(); }

  RunResult zimbrel(const std::vector<std::string>& args) {
    RunOptions options = in_folder(linked_);
    options.env["PWD"] = linked_.string();  // as a shell standing in the linked folder has it
    return sandbox_.zimbrel(args, options);
  }

  nlohmann::json ps_json() {
    const RunResult ps = zimbrel({"ps", "--json"});
    EXPECT_TRUE(ps.ok()) << ps.describe();
    // With exceptions off, text that is not JSON comes back as a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(ps.out, nullptr, false);
  }

  Sandbox sandbox_;
  fs::path real_;
  fs::path linked_;
};

TEST_F(RealEngine, AStackStartedThroughALinkIsFoundThroughIt) {
  // Started from a process whose PWD names the link, as `up` is from a shell standing there.
  const std::string previous_pwd = std::getenv("PWD") ? std::getenv("PWD") : "";
  ::setenv("PWD", linked_.c_str(), 1);
  std::vector<std::string> lines;
  auto up = core::run_compose(core::compose_up_args(), linked_,
                              [&](const core::ComposeOutputLine& l) { lines.push_back(l.text); });
  ::setenv("PWD", previous_pwd.c_str(), 1);
  // PWD is put back before this check, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(up) << up.error();
  EXPECT_FALSE(lines.empty()) << "compose narrates its progress";

  auto doc = ps_json();
  ASSERT_EQ(doc["containers"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["containers"][0]["service"], "app");
  EXPECT_EQ(doc["containers"][0]["state"], "running");
  EXPECT_EQ(doc["containers"][0]["labels"]["com.docker.compose.project.working_dir"], real_.string());
  EXPECT_EQ(doc["run"]["state"], "running");

  const RunResult restarted = zimbrel({"restart", "app"});
  EXPECT_TRUE(restarted.ok()) << restarted.describe();
  EXPECT_NE(restarted.err.find("\u2713 app"), std::string::npos) << restarted.describe();

  const RunResult logs = zimbrel({"logs", "--tail", "5"});
  EXPECT_TRUE(logs.ok()) << logs.describe();
  EXPECT_NE(logs.out.find("app started"), std::string::npos) << logs.describe();

  const RunResult stopped = zimbrel({"stop"});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_EQ(ps_json()["run"]["state"], "stopped");

  const RunResult down = zimbrel({"down"});
  EXPECT_TRUE(down.ok()) << down.describe();
  // `stop` left the container in place, hence "stopped" above; `down` removes it, so nothing is
  // left to have a state.
  EXPECT_EQ(ps_json()["run"]["state"], "none");
}

}  // namespace
}  // namespace zimbrel::e2e
