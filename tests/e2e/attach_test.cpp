// `self install` and `engine attach` / `engine detach` run as the built program: the user's
// ~/.profile in the sandbox's home, read back by sh, and a plugin engine moved onto a hub's network
// and back, stopped and running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The PATH entries that a login shell of the sandbox sees after reading ~/.profile.
std::vector<std::string> login_path_entries(const Sandbox& box) {
  // `&&` keeps printf from running when the profile cannot be read, and `%s` adds no newline that
  // would stick to the last entry. The variables are escaped for C++ only, so sh expands them with
  // the sandbox's HOME.
  const RunResult shell = box.run({"sh", "-c", ". \"$HOME/.profile\" && printf %s \"$PATH\""});
  std::vector<std::string> entries;
  std::stringstream in(shell.out);
  // Splits at each colon and keeps empty entries in the middle: "/a::/b" gives "/a", "" and "/b".
  for (std::string entry; std::getline(in, entry, ':');) entries.push_back(entry);
  return entries;
}

TEST(AttachSelfInstall, AddsTheFolderOnceAndALoginShellFindsIt) {
  Sandbox box;
  // The space, the apostrophe and the dollar sign each mean something to sh, so the folder is
  // found again only if it was quoted correctly in the startup file.
  const fs::path odd = box.root() / "my tools" / "it's $HOME";
  fs::create_directories(odd);
  // A line of the user's own, there to show that the install adds to the profile and does not
  // replace it.
  Sandbox::write_file(box.home() / ".profile", "umask 022\n");
  // The user's shell decides which startup files are written; the run's own SHELL must not.
  RunOptions bash_user = in_folder(box.root());
  bash_user.env["SHELL"] = "/bin/bash";

  // The folder is given relative to the working folder and with a "/./" in it, while the expected
  // message holds the plain absolute path.
  const RunResult first = box.zimbrel({"self", "install", "--dir", "my tools/./it's $HOME"}, bash_user);
  ASSERT_TRUE(first.ok()) << first.describe();
  // No ~/.bash_profile and no zsh files: bash's login and other shells are the ones set up.
  EXPECT_EQ(first.err, "  \u2713 Added " + odd.string() +
                           " to your PATH in 2 files:\n"
                           "  ~/.profile  read by bash and other login shells: from the next login\n"
                           "  ~/.bashrc   read by other bash shells: in every shell started from now on\n"
                           "  Shells that are already running keep the PATH they have.\n");
  // Kept to compare with the file after the second install, which must leave it the same to the
  // byte.
  const std::string profile = slurp(box.home() / ".profile");
  EXPECT_TRUE(profile.starts_with("umask 022\n")) << profile;
  EXPECT_THAT(login_path_entries(box), ::testing::Contains(odd.string()));

  // The same folder spelled as an absolute path must be recognised as the entry added from the
  // relative one.
  const RunResult second = box.zimbrel({"self", "install", "--dir", odd.string()}, bash_user);
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.err, "  " + odd.string() + " is already on your PATH.\n");
  EXPECT_EQ(slurp(box.home() / ".profile"), profile);

  // Without --dir: the folder of the running program, after the first one.
  const RunResult own = box.zimbrel({"self", "install"}, bash_user);
  ASSERT_TRUE(own.ok()) << own.describe();
  const std::string binary_folder = fs::path(ZIMBREL_BINARY).parent_path().string();
  EXPECT_THAT(own.err, HasSubstr("Added " + binary_folder + " to your PATH"));
  const auto entries = login_path_entries(box);
  auto at = std::find(entries.begin(), entries.end(), odd.string());
  ASSERT_NE(at, entries.end());
  // The search starts at the first folder's entry, so it succeeds only when the program's folder
  // comes later in PATH.
  EXPECT_TRUE(std::find(at, entries.end(), binary_folder) != entries.end());
}

TEST(AttachSelfInstall, AFolderThatCannotBeOnePathEntryIsRefused) {
  Sandbox box;
  // A colon separates PATH entries, so this folder would be read as the two entries "/opt/a" and
  // "b".
  const RunResult refused = box.zimbrel({"self", "install", "--dir", "/opt/a:b"});
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("could not change the user PATH ("));
  EXPECT_FALSE(fs::exists(box.home() / ".profile"));
}

std::string hub_profile(const std::string& network) {
  std::string text = slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
  const std::string key = "internal_network: hub_net";
  // Only the first match is replaced. If the base profile loses this key, find returns npos and
  // replace throws std::out_of_range, so a test cannot go on with the wrong network.
  text.replace(text.find(key), key.size(), "internal_network: " + network);
  return text;
}

class AttachEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    if (auto problem = engine_problem()) FAIL() << *problem;
    engine_ = box_.make_folder("plugins");
    hub_ = box_.make_folder("harbour");
    // Derived from the hub's folder, so hub_ has to be set first; the profile written below
    // carries the same name.
    network_ = "zimbrel-attach-" + Sandbox::project_of(hub_);
    Sandbox::write_file(engine_ / "configs" / "deployer.yaml", "plenn:\n  endpoint_url: https://coord.example.org\n");
    Sandbox::write_file(engine_ / "docker-compose.yaml", "services: {}\n");
    Sandbox::write_file(hub_ / "hub_config.yaml", hub_profile(network_));
    // Registers the hub under the name "harbour", which lets a test pass `--hub harbour` instead
    // of a path. The path goes into the JSON unescaped, so it must hold no quote or backslash.
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                        R"("id":"id00000000000000000000000000000a","name":"harbour","path":")" +
                            hub_.string() +
                            R"(","kind":"hub","project":"harbour","createdAt":"2026-01-02T03:04:05Z"}]})");
  }
  void TearDown() override {
    // Containers go before the network, because Docker refuses to remove a network that still has
    // containers attached. Not every test creates the network, so the result of its removal is not
    // checked.
    box_.tear_down_projects();
    docker({"network", "rm", network_});
  }
  std::string deployer_networks() const {
    const std::string project = Sandbox::project_of(engine_);
    // Prints the name of each network the container is on, followed by a space. The container is
    // found by Compose's naming: project, service, then the number 1.
    return docker({"inspect", "--format", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}",
                   project + "-deployer-1"})
        .out;
  }
  Sandbox box_;
  fs::path engine_;
  fs::path hub_;
  std::string network_;
};

TEST_F(AttachEngine, AStoppedEngineIsRewrittenAndLeftStopped) {
  // No engine is named, so the command has to take the folder it runs in.
  const RunResult attached = box_.zimbrel({"engine", "attach", "--hub", "harbour"}, in_folder(engine_));
  ASSERT_TRUE(attached.ok()) << attached.describe();
  EXPECT_EQ(attached.err, "\n  \u2713 The engine now joins the network of " + hub_.string() +
                              ".\n  Start the engine to apply it.\n\n");
  // The newline in the pattern pins the end of the name, so a longer name that merely begins the
  // same does not match.
  EXPECT_THAT(slurp(engine_ / "docker-compose.yaml"), HasSubstr("name: " + network_ + "\n"));
  EXPECT_TRUE(project_containers(Sandbox::project_of(engine_)).empty());

  const RunResult detached = box_.zimbrel({"engine", "detach", engine_.string()});
  ASSERT_TRUE(detached.ok()) << detached.describe();
  EXPECT_EQ(detached.err,
            "\n  \u2713 The engine is detached; plugins run on its own network.\n  Start the engine to apply it.\n\n");
  EXPECT_THAT(slurp(engine_ / "docker-compose.yaml"), Not(HasSubstr(network_)));
}

TEST_F(AttachEngine, RefusesAHubFolderWithoutAHubAndATargetThatIsNoEngine) {
  const fs::path empty = box_.make_folder("empty");
  const RunResult no_hub = box_.zimbrel({"engine", "attach", engine_.string(), "--hub", empty.string()});
  EXPECT_EQ(no_hub.exit_code, 1) << no_hub.describe();
  EXPECT_THAT(no_hub.err, HasSubstr("\u2717 " + empty.string() + " does not hold a deployment"));
  const fs::path broken = box_.make_folder("broken");
  // The list opened by `[` is never closed, so the file exists but is not valid YAML; this reaches
  // a different refusal from the empty folder above.
  Sandbox::write_file(broken / "hub_config.yaml", "version: '2.0'\nkind: hub\nconfig: [\n");
  const RunResult unreadable = box_.zimbrel({"engine", "attach", engine_.string(), "--hub", broken.string()});
  EXPECT_EQ(unreadable.exit_code, 1) << unreadable.describe();
  EXPECT_THAT(unreadable.err, HasSubstr(broken.string() + " does not hold a hub to attach the engine to"));
  // Still the placeholder from SetUp: neither refusal touched the engine's file.
  EXPECT_EQ(slurp(engine_ / "docker-compose.yaml"), "services: {}\n");

  const RunResult not_engine = box_.zimbrel({"engine", "detach", hub_.string()});
  EXPECT_EQ(not_engine.exit_code, 1) << not_engine.describe();
  EXPECT_THAT(slurp(hub_ / "hub_config.yaml"), HasSubstr(network_));
  // A refused detach must not leave an engine's compose file in the hub's folder.
  EXPECT_FALSE(fs::exists(hub_ / "docker-compose.yaml"));
}

TEST_F(AttachEngine, ARunningEngineIsRestartedOntoTheHubsNetworkAndOffIt) {
  // No step of this test starts the hub, so the network is created by hand for the engine to join.
  ASSERT_TRUE(docker({"network", "create", network_}).ok());
  // Run before `up`, so that the engine starts off the hub's network and the later attach makes a
  // visible difference.
  const RunResult detached = box_.zimbrel({"engine", "detach", engine_.string()});
  ASSERT_TRUE(detached.ok()) << detached.describe();
  const RunResult up = box_.zimbrel({"up", engine_.string()});
  ASSERT_TRUE(up.ok()) << up.describe();
  EXPECT_THAT(deployer_networks(), Not(HasSubstr(network_)));

  const RunResult attached = box_.zimbrel({"engine", "attach", engine_.string(), "--hub", hub_.string()});
  ASSERT_TRUE(attached.ok()) << attached.describe();
  EXPECT_THAT(attached.err, HasSubstr("  Restarting the engine to apply it\u2026\n"));
  EXPECT_THAT(attached.err,
              HasSubstr("  \u2713 Done. Plugins already running stay where they are until they are restarted.\n\n"));
  // Asks Docker about the container, not the compose file, so a rewritten file without a restart
  // would fail here.
  EXPECT_THAT(deployer_networks(), HasSubstr(network_));

  const RunResult back = box_.zimbrel({"engine", "detach", engine_.string()});
  ASSERT_TRUE(back.ok()) << back.describe();
  EXPECT_THAT(back.err, HasSubstr("Restarting the engine to apply it"));
  EXPECT_THAT(deployer_networks(), Not(HasSubstr(network_)));
}

}  // namespace
}  // namespace zimbrel::e2e
