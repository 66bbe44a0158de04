// `rollback` before it changes anything: the plan with `--check`, the refusal without a terminal
// and without `--yes`, and a "no" at the prompt. None of them needs an engine; each leaves the
// hub's files exactly as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/state/lock_file.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, so comparing two results compares the files' bytes.
// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Holds a hub with two recorded states and the text of its profile and lock file, against which
// expect_untouched compares after each run.
class RollbackConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("lab");
    fs::copy_file(fs::path(ZIMBREL_TEST_DATA) / "status" / "hub_config.yaml", hub_ / "hub_config.yaml");
    // The state before the last update ran other builds of tarrow and pimsel; the newest entry is
    // what the hub runs now.
    records::Lock lock;
    lock.version = 1;
    records::Entry before;
    before.at = 1700000000;
    before.reason = "before update";
    // Here the digest sits in its own field, and the plan joins the two as
    // `yormund/tarrow:6@sha256:0066`. The current tarrow entry below carries its digest inside the
    // reference and leaves the second field empty.
    before.services["tarrow"] = records::Pin{"yormund/tarrow:6", "sha256:0066"};
    before.services["pimsel"] = records::Pin{"yormund/pimsel:1", "sha256:0011"};
    records::Entry now;
    now.at = 1700000600;
    now.reason = "updated";
    now.services["tarrow"] = records::Pin{"yormund/tarrow:7@sha256:0123", std::nullopt};
    now.services["pimsel"] = records::Pin{"yormund/pimsel:2", std::nullopt};
    // Order matters: the last entry is the current state, so the one before it is what a rollback
    // returns to.
    lock.history = {before, now};
    ASSERT_TRUE(core::write_lock(hub_, lock));
    // Read back from disk after write_lock, so the comparison is with the bytes the program will
    // find.
    profile_ = slurp(hub_ / "hub_config.yaml");
    lock_ = slurp(hub_ / "hub_lock.json");
  }

  void expect_untouched() const {
    EXPECT_EQ(slurp(hub_ / "hub_config.yaml"), profile_);
    EXPECT_EQ(slurp(hub_ / "hub_lock.json"), lock_);
    // SetUp writes no compose file, so finding one would mean the rollback had begun to regenerate
    // the hub.
    EXPECT_FALSE(fs::exists(hub_ / "docker-compose.yaml"));
  }

  Sandbox box_;
  fs::path hub_;
  std::string profile_;
  std::string lock_;
};

TEST_F(RollbackConfirm, CheckShowsThePlanAndTheHintWithoutATerminal) {
  const RunResult run = box_.zimbrel({"rollback", "--check", hub_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  // This text stops after `running ` and the next check resumes at ` (before update)`, leaving the
  // time printed between them unchecked.
  EXPECT_NE(run.err.find("  Back to what " + hub_.string() + " was running "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" (before update):\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("yormund/tarrow:6@sha256:0066"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("yormund/pimsel:1@sha256:0011"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n  Run `zimbrel rollback` to apply.\n\n"), std::string::npos) << run.err;
  // The plan is written to stderr; stdout stays empty.
  EXPECT_EQ(run.out, "");
  expect_untouched();
}

TEST_F(RollbackConfirm, WithoutATerminalItAsksForYes) {
  const RunResult run = box_.zimbrel({"rollback", hub_.string()});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  // The count is 2 because both tarrow and pimsel differ between the two entries.
  EXPECT_NE(run.err.find("this rewrites the profile and recreates 2 service(s). Pass --yes to confirm."),
            std::string::npos)
      << run.err;
  expect_untouched();
}

TEST_F(RollbackConfirm, NoAtThePromptLeavesItAlone) {
  // An explicit no, Enter alone and Escape must all decline, so the prompt's default is no.
  for (const std::string keys : {"n", "\r", "\x1b"}) {
    PtyChild child(box_, {"rollback", hub_.string()}, box_.root());
    ASSERT_TRUE(child.wait_for("Roll these services back?")) << child.shown();
    child.type(keys);
    EXPECT_EQ(child.wait(), 0) << child.shown();
    EXPECT_NE(child.shown().find("\n\n  Left alone.\n\n"), std::string::npos) << child.shown();
    // The prompt's own `Roll these` does not match `Rolled`, so a match would be a report of work
    // done.
    EXPECT_EQ(child.shown().find("Rolled"), std::string::npos) << child.shown();
    expect_untouched();
  }
}

}  // namespace
}  // namespace zimbrel::e2e
