// `purge` and `destroy --local-only` run as the built program against the real engine: a hub folder
// that also holds a user's file and a link to a file outside, with a running stack, a named volume
// and a data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Compose prefixes the volume with the project name, so `state` becomes the `<project>_state` that
// volume_exists looks up. The one-second grace period keeps a container that ignores the stop
// signal from holding up each teardown for Compose's longer default.
const char* const kStack = R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "1s"
    volumes:
      - "state:/state"
      - "./data:/data"
volumes:
  state: {}
)";

class RemovalEngine : public ::testing::Test {
 protected:
  // The hub's files are written before `up` because the engine would otherwise create the bind
  // mount's source folder `./data` itself, commonly as root, and the test could then fail to write
  // in it. A fatal failure here skips the test body.
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("harbour");
    project_ = Sandbox::project_of(hub_);
    std::string profile = slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
    // 11 is the length of "mount: null". If the profile no longer holds that text, find returns
    // npos and replace throws, so set-up stops instead of testing a hub without a data folder.
    profile.replace(profile.find("mount: null"), 11, "mount: data");  // the database's data folder
    Sandbox::write_file(hub_ / "hub_config.yaml", profile);
    Sandbox::write_file(hub_ / "docker-compose.yaml", kStack);
    Sandbox::write_file(hub_ / "data" / "pg" / "PG_VERSION", "16\n");
    Sandbox::write_file(hub_ / "notes.txt", "mine\n");
    Sandbox::write_file(box_.root() / "outside" / "keep.txt", "outside\n");
    // The two links test different things: link.txt lies inside the folder that gets deleted, so
    // only the link may go, while `elsewhere` lies at the top of the hub, where it counts as
    // something the program did not put there.
    fs::create_symlink(box_.root() / "outside" / "keep.txt", hub_ / "data" / "link.txt");
    fs::create_directory_symlink(box_.root() / "outside", hub_ / "elsewhere");
    // The commands are given the name `harbour`, and this row ties it to the folder and to the
    // Compose project. The path goes into the JSON unescaped, so it must hold no quote or
    // backslash.
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                        R"("id":"id00000000000000000000000000000a","name":"harbour","path":")" +
                            hub_.string() + R"(","kind":"hub","project":")" + project_ +
                            R"(","createdAt":"2026-01-02T03:04:05Z"}]})");
    const RunResult up = box_.compose(hub_, {"up", "-d"});
    ASSERT_TRUE(up.ok()) << up.describe();
    // Without this, the later checks that no container is left could pass on a stack that never
    // came up.
    ASSERT_FALSE(project_containers(project_).empty());
  }
  // GoogleTest calls this even after a fatal failure in SetUp or the test, so a half-finished run
  // still has its projects taken down.
  void TearDown() override { box_.tear_down_projects(); }

  // `inspect` exits non-zero for a name the engine does not know, which is how absence shows.
  // `_state` here and `_default` below follow Compose's naming of volumes and of the network it
  // makes unasked.
  bool volume_exists() const { return docker({"volume", "inspect", project_ + "_state"}).ok(); }
  bool network_exists() const { return docker({"network", "inspect", project_ + "_default"}).ok(); }

  Sandbox box_;
  fs::path hub_;
  std::string project_;
};

TEST_F(RemovalEngine, PurgeRemovesTheStackAndDataAndKeepsEverythingElse) {
  // Read before the run so that the profile can be compared byte for byte afterwards; purge must
  // not even rewrite it.
  const std::string profile_before = slurp(hub_ / "hub_config.yaml");
  const RunResult purge = box_.zimbrel({"purge", "harbour", "--yes"});
  ASSERT_TRUE(purge.ok()) << purge.describe();
  EXPECT_THAT(purge.err, HasSubstr("This deletes the data in " + hub_.string() + "."));
  EXPECT_THAT(purge.err, HasSubstr("removes " + (hub_ / "data").string()));
  EXPECT_THAT(purge.err, HasSubstr("\u2713 stack taken down\n"));
  EXPECT_THAT(purge.err, HasSubstr("\u2713 removed " + (hub_ / "data").string() + "\n"));
  EXPECT_THAT(purge.err, HasSubstr("The hub is still here. `zimbrel up` starts it with an empty database."));
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(volume_exists());
  EXPECT_FALSE(network_exists());
  // symlink_status looks at the entry itself, so a dangling link left under this name would still
  // count as present, where plain exists would follow it and report nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(hub_ / "data")));
  EXPECT_EQ(slurp(box_.root() / "outside" / "keep.txt"), "outside\n") << "a link's target is never followed";
  EXPECT_EQ(slurp(hub_ / "notes.txt"), "mine\n");
  EXPECT_EQ(slurp(hub_ / "hub_config.yaml"), profile_before);
  EXPECT_TRUE(fs::exists(hub_ / "docker-compose.yaml"));
  EXPECT_THAT(slurp(box_.data_dir() / "deployments.json"), HasSubstr("harbour")) << "the entry stays";
}

TEST_F(RemovalEngine, DestroyLocalOnlyRemovesWhatItOwnsAndNamesWhatStays) {
  // What a write cut short leaves beside the compose file's copy is the program's own.
  Sandbox::write_file(hub_ / ".docker-compose.yaml.bak.4194000-0.tmp", "services: {}\n");
  // Unlike purge, this also takes the profile, the compose file and the registry entry. The folder
  // itself survives only because the user's file and link are still in it.
  const RunResult destroy = box_.zimbrel({"destroy", "harbour", "--local-only", "--yes"});
  ASSERT_TRUE(destroy.ok()) << destroy.describe();
  EXPECT_THAT(destroy.err, HasSubstr("docker compose down may take up to 5 min; it is stopped after that."));
  EXPECT_THAT(destroy.err, HasSubstr("removes " + (hub_ / "hub_config.yaml").string()));
  EXPECT_THAT(destroy.err, HasSubstr("  Deleting harbour\u2026"));
  EXPECT_THAT(destroy.err, HasSubstr("\u2713 removed containers, networks and volumes\n"));
  EXPECT_THAT(destroy.err, HasSubstr("\u2713 removed the registry entry\n"));
  // The list names just `elsewhere` and `notes.txt`. The leftover .tmp file written above is
  // absent from it, which shows that it was recognised as the program's own.
  EXPECT_THAT(destroy.err, HasSubstr(hub_.string() + " stays: it also holds elsewhere, notes.txt, which Zimbrel does "
                                                     "not recognise as its own."));
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(volume_exists());
  EXPECT_FALSE(network_exists());
  for (auto name : {"hub_config.yaml", "docker-compose.yaml", "data"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub_ / name))) << name;
  EXPECT_EQ(slurp(hub_ / "notes.txt"), "mine\n");
  // is_symlink does not follow the link, so this checks that the link itself survived; keep.txt
  // below checks its target.
  EXPECT_TRUE(fs::is_symlink(hub_ / "elsewhere"));
  EXPECT_EQ(slurp(box_.root() / "outside" / "keep.txt"), "outside\n");
  EXPECT_THAT(slurp(box_.data_dir() / "deployments.json"), Not(HasSubstr("harbour")));
}

// Both refusals run against the same stack, and the state is checked once after them, so a removal
// by either command fails the test.
TEST_F(RemovalEngine, WithoutATerminalOrYesNothingIsRemoved) {
  const RunResult purge = box_.zimbrel({"purge", "harbour"});
  EXPECT_EQ(purge.exit_code, 1) << purge.describe();
  EXPECT_THAT(purge.err, HasSubstr("Delete the data? cannot be undone. Pass --yes to confirm."));
  const RunResult destroy = box_.zimbrel({"destroy", "harbour", "--local-only"});
  EXPECT_EQ(destroy.exit_code, 1) << destroy.describe();
  EXPECT_THAT(destroy.err, HasSubstr("Deleting this deployment cannot be undone. Pass --yes to confirm."));
  EXPECT_FALSE(project_containers(project_).empty());
  EXPECT_TRUE(fs::exists(hub_ / "data" / "pg" / "PG_VERSION"));
}

// On a terminal the name has to be typed: anything else leaves the deployment alone.
TEST_F(RemovalEngine, DestroyOnATerminalDeletesOnlyForTheTypedName) {
  {
    // The inner scope ends the first session before the second starts, and the checks between them
    // prove that the refused run left a hub for the second to delete.
    PtyChild child(box_, {"destroy", "harbour", "--local-only"}, box_.root());
    ASSERT_TRUE(child.wait_for("Type `harbour` to confirm")) << child.shown();
    // A near miss, one letter short, must not count as the name. `\r` is what the Enter key sends
    // on a terminal.
    child.type("harbor\r");
    // Declining at the prompt is a normal outcome and exits 0, whereas the same command without a
    // terminal or `--yes` exits 1.
    EXPECT_EQ(child.wait(), 0) << child.shown();
    EXPECT_NE(child.shown().find("Left alone."), std::string::npos) << child.shown();
  }
  EXPECT_FALSE(project_containers(project_).empty());
  EXPECT_TRUE(fs::exists(hub_ / "hub_config.yaml"));

  PtyChild child(box_, {"destroy", "harbour", "--local-only"}, box_.root());
  ASSERT_TRUE(child.wait_for("Type `harbour` to confirm")) << child.shown();
  // Spaces around the typed name are ignored, so this counts as `harbour`.
  child.type("  harbour \r");
  EXPECT_EQ(child.wait(), 0) << child.shown();
  EXPECT_NE(child.shown().find("removed the registry entry"), std::string::npos) << child.shown();
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_FALSE(fs::exists(hub_ / "hub_config.yaml"));
}

// The name to type is shown as every other text is: an escape sequence in it cannot act on the terminal.
TEST(RemovalPrompt, TheNameToTypeIsShownEscaped) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  // The literal is split because a hex escape takes in every hex digit that follows: `\x07bour`
  // would read the `b` as part of the escape. The name holds ESC ]0;pwned BEL, the sequence that
  // sets a terminal's window title, between `har` and `bour`.
  const fs::path hub = box.root() / "deployments" / "har\x1b]0;pwned\x07" "bour";
  Sandbox::write_file(hub / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
  Sandbox::write_file(hub / "hub_lock.json", "{\"version\":1}\n");
  // No registry row is written in this test, so the hub is named by its path instead.
  PtyChild child(box, {"destroy", hub.string(), "--local-only"}, box.root());
  ASSERT_TRUE(child.wait_for("to confirm")) << child.shown();
  // The whole sequence has to vanish, its text `pwned` included; dropping just the ESC byte would
  // leave `har]0;pwnedbour`.
  EXPECT_THAT(child.shown(), HasSubstr("Type `harbour` to confirm"));
  child.type("no\r");
  EXPECT_EQ(child.wait(), 0) << child.shown();
  EXPECT_THAT(child.shown(), HasSubstr("Left alone."));
  // Only the opening of a title sequence is looked for, so other escape sequences in the output do
  // not fail the test.
  EXPECT_THAT(child.shown(), Not(HasSubstr("\x1b]0;"))) << "nothing set the window's title";
  EXPECT_TRUE(fs::exists(hub / "hub_config.yaml"));
}

}  // namespace
}  // namespace zimbrel::e2e
