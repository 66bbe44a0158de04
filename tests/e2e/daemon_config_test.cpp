// scripts/daemon-config, which the test scripts use to set the engine's runtime and registry mirror:
// what it merges into a configuration file, what it leaves byte for byte, and its wait on the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

std::string script() { return (fs::path(ZIMBREL_TEST_DATA) / ".." / ".." / "scripts" / "daemon-config").string(); }

RunResult daemon_config(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv{script()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env["DOCKER_DAEMON_CONFIG"] = file.string();
  return run_process(argv, options);
}

TEST(DaemonConfig, MergesObjectsAndListsAndReplacesTheRest) {
  const Sandbox box;
  const fs::path file = box.root() / "etc" / "daemon.json";
  struct Case {
    const char* addition;
    const char* expected;  // the whole file after it, as JSON
  };
  const Case cases[] = {
      {R"({"registry-mirrors": ["https://a"]})", R"({"registry-mirrors": ["https://a"]})"},
      {R"({"registry-mirrors": ["https://a", "https://b"]})", R"({"registry-mirrors": ["https://a", "https://b"]})"},
      {R"({"runtimes": {"crun": {"path": "/usr/bin/crun"}}, "default-runtime": "crun"})",
       R"({"registry-mirrors": ["https://a", "https://b"], "runtimes": {"crun": {"path": "/usr/bin/crun"}},
           "default-runtime": "crun"})"},
      {R"({"runtimes": {"other": {"path": "/x"}}, "default-runtime": "runc"})",
       R"({"registry-mirrors": ["https://a", "https://b"],
           "runtimes": {"crun": {"path": "/usr/bin/crun"}, "other": {"path": "/x"}}, "default-runtime": "runc"})"},
  };
  for (const auto& c : cases) {
    const RunResult merged = daemon_config(file, {c.addition});
    ASSERT_TRUE(merged.ok()) << c.addition << ": " << merged.describe();
    EXPECT_EQ(json::parse(slurp(file), nullptr, false), json::parse(c.expected)) << c.addition;
  }
}

TEST(DaemonConfig, LeavesAFileThatAlreadySaysItByteForByteChecksWithoutWritingAndRefusesWhatIsNoObject) {
  const Sandbox box;
  const fs::path file = box.root() / "daemon.json";
  // Written by hand, in a layout the script would not write.
  const std::string by_hand = "{\"registry-mirrors\":[\"https://a\"],   \"debug\": true}";
  Sandbox::write_file(file, by_hand);
  ::chmod(file.c_str(), 0600);
  const RunResult same = daemon_config(file, {R"({"registry-mirrors": ["https://a"], "debug": true})"});
  ASSERT_TRUE(same.ok()) << same.describe();
  EXPECT_EQ(slurp(file), by_hand);

  // --check writes nothing and says by its exit code whether the merge would change the file.
  struct Check {
    const char* addition;
    int exit_code;
  };
  for (const auto& c : {Check{R"({"debug": true})", 0}, Check{R"({"registry-mirrors": ["https://a"]})", 0},
                        Check{R"({"registry-mirrors": ["https://b"]})", 1}, Check{R"({"debug": false})", 1}}) {
    const RunResult checked = daemon_config(file, {"--check", c.addition});
    EXPECT_EQ(checked.exit_code, c.exit_code) << c.addition << ": " << checked.describe();
    EXPECT_EQ(slurp(file), by_hand) << c.addition;
  }

  for (const char* bad : {"[1, 2]", "{not json", "\"text\""}) {
    const RunResult refused = daemon_config(file, {bad});
    EXPECT_FALSE(refused.ok()) << bad;
    EXPECT_THAT(refused.err, HasSubstr("daemon-config:")) << bad;
    EXPECT_EQ(slurp(file), by_hand) << bad;
  }

  // A merge that changes it keeps the file readable by its owner alone.
  const RunResult merged = daemon_config(file, {R"({"debug": false})"});
  ASSERT_TRUE(merged.ok()) << merged.describe();
  EXPECT_EQ(json::parse(slurp(file), nullptr, false), json::parse(R"({"registry-mirrors": ["https://a"], "debug": false})"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonConfig, UntilReturnsAtOnceWhenTheEngineShowsItAndFailsWhenItNeverDoes) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  const Sandbox box;
  const fs::path file = box.root() / "daemon.json";
  const RunResult runtime = docker({"info", "--format", "{{.DefaultRuntime}}"});
  ASSERT_TRUE(runtime.ok()) << runtime.describe();
  const std::string name = runtime.out.substr(0, runtime.out.find('\n'));
  ASSERT_FALSE(name.empty());

  const RunResult shown = daemon_config(file, {"--until", "{{.DefaultRuntime}}", name, "{}"});
  EXPECT_TRUE(shown.ok()) << shown.describe();
  EXPECT_FALSE(fs::exists(file)) << "nothing to merge writes no file";

  // A text no engine shows: the daemon is told to reload (which stops nothing) and never shows it.
  const RunResult never = daemon_config(file, {"--until", "{{.DefaultRuntime}}", "no-such-runtime-here", "{}"});
  EXPECT_FALSE(never.ok());
  EXPECT_THAT(never.err, HasSubstr("daemon-config: the daemon"));
}

}  // namespace
}  // namespace zimbrel::e2e
