// The questions that commands ask at a terminal, answered through a pseudo-terminal, with stand-in
// engines recording what would have run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// One way of answering the question. `keys` holds the raw bytes written to the terminal, and
// `deletes` says whether the engine must then have been asked to remove the volumes.
struct DownCase {
  const char* name;
  std::string keys;
  bool deletes;
};

class PromptDownVolumes : public ::testing::TestWithParam<DownCase> {};

// Only a yes runs the engine; no, Enter (the default), Escape and Ctrl-C leave the data alone.
TEST_P(PromptDownVolumes, OnlyYesDeletesTheData) {
  const DownCase& c = GetParam();
  Sandbox sandbox;
  const fs::path hub = sandbox.make_folder("lab");
  Sandbox::write_file(hub / "hub_config.yaml", "version: '2.0'\nkind: hub\n");
  const fs::path scenario = sandbox.root() / "scenario";
  fs::create_directories(scenario);

  // The fake engine's folder comes first on PATH, so it is found before an engine in /usr/bin.
  // Unsetting ZIMBREL_ENGINE keeps a value from the tester's own shell from reaching the program.
  PtyChild child(sandbox, {"down", "--volumes"}, hub,
                 {{"PATH", std::string(ZIMBREL_TEST_DATA) + "/fake_engine:/usr/bin:/bin"},
                  {"FAKE_ENGINE_DIR", scenario.string()},
                  {"ZIMBREL_ENGINE", std::nullopt}});
  // The keys are typed once the question is on the screen. If it does not come, the assertion ends
  // the test here and nothing is typed.
  ASSERT_TRUE(child.wait_for("  Delete the data? [y/N] ")) << child.shown();
  EXPECT_NE(child.shown().find("This deletes the database and object storage in " + hub.string() +
                               ". It cannot be undone."),
            std::string::npos)
      << child.shown();
  child.type(c.keys);
  // Declining is a normal outcome, so all five answers must exit with 0. The wait also reads the
  // terminal to its end, which the checks on shown() below rely on.
  EXPECT_EQ(child.wait(), 0) << child.shown();

  // If the file is missing the stream yields nothing and `calls` stays empty, which is a valid
  // result for the answers that must not reach the engine.
  std::ifstream in(scenario / "calls");
  std::stringstream calls;
  calls << in.rdbuf();
  if (c.deletes) {
    EXPECT_NE(calls.str().find("\tdown\t--volumes\t"), std::string::npos) << calls.str();
    EXPECT_EQ(child.shown().find("Left alone."), std::string::npos) << child.shown();
  } else {
    // The search is for the bare word, so a `down` without --volumes would fail the test as well.
    EXPECT_EQ(calls.str().find("down"), std::string::npos) << calls.str();
    EXPECT_NE(child.shown().find("\n\n  Left alone.\n\n"), std::string::npos) << child.shown();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, PromptDownVolumes,
                         ::testing::Values(DownCase{"Yes", "y", true}, DownCase{"No", "n", false},
                                           DownCase{"Enter", "\r", false}, DownCase{"Escape", "\x1b", false},
                                           DownCase{"CtrlC", "\x03", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One answer to the offered remedy; `applies` says whether the remedy's script must have run.
struct FixCase {
  const char* name;
  std::string keys;
  bool applies;
};

class PromptDoctorFix : public ::testing::TestWithParam<FixCase> {};

// A Docker command line that talks to Colima's socket; only a yes starts Colima.
TEST_P(PromptDoctorFix, OnlyYesAppliesTheRemedy) {
  const FixCase& c = GetParam();
  Sandbox sandbox;
  const fs::path bin = sandbox.root() / "standin-bin";
  fs::create_directories(bin);
  // One path ties the two scripts together: the colima script creates this file, and the docker
  // script is given it as its daemon marker.
  const fs::path started = sandbox.root() / "daemon-up";
  testing::EngineAnswers answers;
  answers.endpoint = "unix://" + (sandbox.home() / ".colima" / "default" / "docker.sock").string();
  answers.daemon_marker = started;
  testing::write_script(bin / "docker", testing::engine_script(answers));
  // The script refuses a first argument other than `start` with exit code 2. It creates the marker
  // by redirecting the shell's own `:`, because PATH holds nothing but these two scripts and a
  // program such as touch would not be found.
  testing::write_script(bin / "colima", "[ \"$1\" = start ] || exit 2\n: > " + testing::sh_quote(started.string()) + "\n");

  // The stand-ins alone on the search path: an engine installed on this machine is not asked.
  PtyChild child(sandbox, {"doctor", "--fix"}, sandbox.root(),
                 {{"PATH", bin.string()}, {"DOCKER_HOST", std::nullopt}, {"ZIMBREL_ENGINE", std::nullopt}});
  ASSERT_TRUE(child.wait_for("  Apply \u201cStart Colima\u201d? [y/N] ")) << child.shown();
  child.type(c.keys);
  EXPECT_EQ(child.wait(), 0) << child.shown();
  // The marker is compared in both directions: it must exist after a yes and must be absent after
  // the other answers.
  EXPECT_EQ(fs::exists(started), c.applies) << child.shown();
  if (c.applies) {
    EXPECT_NE(child.shown().find("Starting Colima\u2026"), std::string::npos) << child.shown();
  } else {
    EXPECT_NE(child.shown().find("\n\n  Left alone.\n\n"), std::string::npos) << child.shown();
  }
}

// The letters are upper case here and lower case in the suite above, so between them both
// spellings are covered. Ctrl-D, the end of input, must count as a no and still exit with 0.
INSTANTIATE_TEST_SUITE_P(Answers, PromptDoctorFix,
                         ::testing::Values(FixCase{"Yes", "Y", true}, FixCase{"No", "N", false},
                                           FixCase{"CtrlD", "\x04", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::e2e
