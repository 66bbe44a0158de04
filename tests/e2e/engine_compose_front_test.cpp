// The test engine's front to the compose plugin (scripts/compose-front.c, installed by scripts/engine):
// it answers the command line's description question from an up-to-date copy, passes everything else
// to the plugin untouched, and the installed one answers as the plugin itself does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Compiles the front from its C source with a scripted plugin behind it, to see when it answers by
// itself and when it hands the run on, then compares the installed front with the plugin on this
// machine. The first test builds its own paths into the binary and needs no engine. Only the
// second uses the two fixed paths here, and it needs Docker to answer.
const fs::path kPlugin = "/usr/libexec/docker/cli-plugins/docker-compose";
const fs::path kFront = "/usr/local/lib/docker/cli-plugins/docker-compose";

// Two levels above the test data folder is the root that holds `scripts`.
fs::path front_source() { return fs::path(ZIMBREL_TEST_DATA).parent_path().parent_path() / "scripts" / "compose-front.c"; }

// Takes the inode change time, not the modification time: a file put in place with an old
// modification time still gets a new change time. If stat fails, the zeroed struct stands and the
// path counts as older than any real file.
timespec changed_at(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ctim;
}
// Strictly earlier, so equal times give false. Nanoseconds matter only within the same second: 5 s
// 900 ns is before 6 s 100 ns.
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TEST(EngineComposeFront, AnswersTheDescriptionFromAnUpToDateCopyAndPassesTheRestOn) {
  const Sandbox box;
  const fs::path plugin = box.root() / "plugin";
  const fs::path copy = box.root() / "metadata.json";
  const fs::path front = box.root() / "docker-compose";
  // A plugin that says how it was run and what it was given, and ends with a code of its own.
  const std::string plugin_text = "#!/bin/sh\necho \"plugin $*\"\ncat\nexit 3\n";
  Sandbox::write_file(plugin, plugin_text);
  fs::permissions(plugin, fs::perms::owner_all);
  // The inner quotes are part of each definition, so the C source sees both paths as string
  // literals.
  const RunResult built = run_process({"cc", "-O2", "-DPLUGIN=\"" + plugin.string() + "\"",
                                       "-DMETADATA=\"" + copy.string() + "\"", "-o", front.string(),
                                       front_source().string()});
  ASSERT_TRUE(built.ok()) << built.describe();

  const std::string description = R"({"SchemaVersion":"0.1.0","Vendor":"Docker Inc.","Version":"2.26.1"})" "\n";
  struct Case {
    std::string name;
    std::string copy;  // written after the plugin; none when empty
    bool plugin_changed_after;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::vector<std::string> ask{"docker-cli-plugin-metadata"};
  // Only the plugin prints this, and only it ends with 3. The second line is its `cat` repeating
  // the input, which shows that stdin was passed through as well.
  const std::string asked = "plugin docker-cli-plugin-metadata\nstandard input\n";
  const Case cases[] = {
      {"an up-to-date copy answers", description, false, ask, 0, description},
      {"a plugin changed since the copy answers itself", description, true, ask, 3, asked},
      {"no copy: the plugin answers", "", false, ask, 3, asked},
      {"a copy that is no description: the plugin answers", "garbled", false, ask, 3, asked},
      {"any other run goes to the plugin with its arguments and input", description, false,
       {"compose", "ps", "-q", "a b"}, 3, "plugin compose ps -q a b\nstandard input\n"},
      {"the question with more arguments goes to the plugin", description, false,
       {"docker-cli-plugin-metadata", "extra"}, 3, "plugin docker-cli-plugin-metadata extra\nstandard input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plugin is written before the copy, so the copy starts out as the later of the two, as
    // after a fresh installation.
    Sandbox::write_file(plugin, plugin_text);
    fs::remove(copy);
    if (!c.copy.empty()) Sandbox::write_file(copy, c.copy);
    if (c.plugin_changed_after) {
      // The inode change time moves in clock ticks: change the plugin until its time is past the copy's.
      for (int i = 0; i < 1000 && !before(changed_at(copy), changed_at(plugin)); ++i) {
        ::usleep(2000);
        // Setting the same permissions again leaves the content alone but moves the change time.
        // At 2 ms a round, the loop gives up after about two seconds.
        fs::permissions(plugin, fs::perms::owner_all);
      }
      // The loop may also end by running out of rounds; the case would then test an up-to-date
      // copy by mistake.
      ASSERT_TRUE(before(changed_at(copy), changed_at(plugin)));
    }
    std::vector<std::string> argv{front.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult ran = run_process(argv, with_input("standard input\n"));
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.describe();
    EXPECT_EQ(ran.out, c.out);
  }

  fs::remove(plugin);
  const RunResult missing = run_process({front.string(), "compose", "version"});
  // 127 is the shell's code for a command that cannot be found, and it differs from the plugin's
  // own 3.
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_THAT(missing.err, HasSubstr("cannot run " + plugin.string()));
}

TEST(EngineComposeFront, TheInstalledFrontAnswersAsThePluginDoes) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  ASSERT_TRUE(fs::exists(kFront)) << "scripts/engine installs " << kFront;
  // The front's own error text, found inside the installed binary, identifies it. A plugin without
  // that text came from elsewhere, so the test is skipped rather than failed.
  if (slurp(kFront).find("compose front: cannot run") == std::string::npos)
    GTEST_SKIP() << kFront << " is a compose plugin of someone else's, which scripts/engine leaves alone";
  const RunResult own = run_process({kPlugin.string(), "docker-cli-plugin-metadata"});
  const RunResult fronted = run_process({kFront.string(), "docker-cli-plugin-metadata"});
  ASSERT_TRUE(own.ok()) << own.describe();
  ASSERT_TRUE(fronted.ok()) << fronted.describe();
  // Compared as parsed values, so spacing and key order do not count.
  EXPECT_EQ(nlohmann::json::parse(fronted.out, nullptr, false), nlohmann::json::parse(own.out, nullptr, false))
      << fronted.out;

  // Asks the docker command line itself which plugin files it picked, since a front it does not
  // choose would never be run.
  const RunResult plugins = docker({"info", "--format", "{{json .ClientInfo.Plugins}}"});
  ASSERT_TRUE(plugins.ok()) << plugins.describe();
  const auto listed = nlohmann::json::parse(plugins.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << plugins.out;
  bool found = false;
  for (const auto& entry : listed) {
    if (entry.value("Name", "") != "compose") continue;
    found = true;
    EXPECT_EQ(entry.value("Path", ""), kFront.string()) << entry.dump();
  }
  // Without this, a list with no compose entry would pass, as the check in the loop would never
  // run.
  EXPECT_TRUE(found) << plugins.out;

  const RunResult through_cli = docker({"compose", "version"});
  const RunResult direct = run_process({kPlugin.string(), "version"});
  ASSERT_TRUE(through_cli.ok()) << through_cli.describe();
  // The full path from docker through the front to the plugin must print the same as the plugin
  // run directly.
  EXPECT_EQ(through_cli.out, direct.out);
}

}  // namespace
}  // namespace zimbrel::e2e
