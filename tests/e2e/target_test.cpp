// Which deployment a command acts on: a registered name, a path, or the current folder, and every
// refusal, seen through `stop` run as the built program against the engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// The UTF-8 bytes of an em dash, written as escapes so that the expected text does not depend on
// how the compiler reads this source.
const std::string kDash = "\xE2\x80\x94";

// Each test gets its own sandbox holding one deployment folder. A test records a registration with
// `register_as` when it needs one, then `stop` runs the program from a chosen working directory,
// and its exit code and exact output show which target was picked.
class TargetResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = box_.make_folder("eng");
    Sandbox::write_file(engine_ / "docker-compose.yaml", "services:\n  idle:\n    image: busybox\n");
    // Relative to the sandbox root, so it leads to the folder only for a command run from there.
    relative_ = fs::relative(engine_, box_.root()).string();
  }
  // Replaces the whole registry, so one registration exists at a time. The values are pasted into
  // the JSON unescaped: a name or path must hold no quote or backslash.
  void register_as(const std::string& name, const std::string& path) const {
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"d","deployments":[{"id":"a","name":")" + name + R"(","path":")" +
                            path + R"(","kind":"engine","project":"p","createdAt":"2026-01-01T00:00:00Z"}]})");
  }
  RunResult stop(std::vector<std::string> words, const fs::path& cwd) const {
    words.insert(words.begin(), "stop");
    RunOptions options;
    options.cwd = cwd;
    return box_.zimbrel(words, options);
  }

  Sandbox box_;
  fs::path engine_;
  std::string relative_;
};

TEST_F(TargetResolution, ANameAPathOrTheCurrentFolder) {
  // The trailing slash marks the registered spelling: output that ends in it came from the
  // registry, not from a normalized path.
  register_as("lab", engine_.string() + "/");
  struct Case {
    std::string name;
    std::vector<std::string> words;
    fs::path cwd;
    std::string folder_shown;
  };
  const Case cases[] = {
      {"registered name", {"lab"}, box_.root(), engine_.string() + "/"},
      {"path as typed", {relative_}, box_.root(), relative_},
      {"path with --in", {"--in", relative_ + "/"}, box_.root(), relative_ + "/"},
      {"current folder", {}, engine_, engine_.string()},
  };
  for (const auto& c : cases) {
    const RunResult run = stop(c.words, c.cwd);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.describe();
    // `rfind` with position 0 matches only at the start, so this fixes how the output begins and
    // leaves the rest open.
    EXPECT_EQ(run.err.rfind("\n  Stopping " + c.folder_shown + "\xE2\x80\xA6\n", 0), 0u) << c.name << ": " << run.err;
  }
}

TEST_F(TargetResolution, AFolderWinsOverANameSpeltTheSame) {
  // The registered path does not exist, so success that names the folder shows the registration
  // was passed over.
  register_as(relative_, "/nowhere/registered");
  const RunResult run = stop({relative_}, box_.root());
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.err.rfind("\n  Stopping " + relative_ + "\xE2\x80\xA6\n", 0), 0u) << run.err;
}

TEST_F(TargetResolution, RefusalsSayWhatWasFound) {
  const fs::path moved = box_.root() / "deployments" / "moved";
  fs::create_directories(moved);
  Sandbox::write_file(moved / "docker-compose.yaml", "services: {}\n");
  register_as("gone", moved.string());
  fs::rename(moved, box_.root() / "deployments" / "moved-elsewhere");
  // This folder exists but holds no compose file, which tells "no deployment here" apart from "no
  // folder here".
  fs::create_directories(box_.root() / "deployments" / "empty");

  struct Case {
    std::vector<std::string> words;
    fs::path cwd;
    std::string message;
  };
  const Case cases[] = {
      {{"gone"},
       box_.root(),
       "`gone` is registered at " + moved.string() + ", but there is nothing there any more " + kDash +
           " it was moved or deleted."},
      {{"deployments/empty"}, box_.root(), "deployments/empty does not hold a deployment"},
      {{"--in", "nowhere"}, box_.root(), "no deployment called `nowhere`, and no folder at that path"},
      {{},
       box_.root() / "deployments" / "empty",
       "this directory holds no deployment. Name one " + kDash + " `zimbrel list` shows what is registered " + kDash +
           " or give a path."},
  };
  for (const auto& c : cases) {
    const RunResult run = stop(c.words, c.cwd);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "  \xE2\x9C\x97 " + c.message + "\n");
  }
}

TEST_F(TargetResolution, ACurrentFolderThatIsGone) {
  const fs::path doomed = box_.root() / "doomed";
  fs::create_directories(doomed);
  // The shell enters the folder before removing it, and `exec` keeps the program in that deleted
  // directory. After the script, "sh" fills `$0`, the folder `$1` and the binary `$2`.
  const RunResult run =
      box_.run({"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" stop", "sh", doomed.string(), ZIMBREL_BINARY});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_EQ(run.err, "  \xE2\x9C\x97 reading the current directory: No such file or directory\n");
}

}  // namespace
}  // namespace zimbrel::e2e
