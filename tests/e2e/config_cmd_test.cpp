/*
 * Runs `zimbrel config` show, set and unset, and compares two files per service:
 * overrides/<service>.yaml, which holds what the user set, and configs/<service>.yaml, which holds
 * what the service's image rendered from it. make_config_hub writes the profile alone; the lock a
 * test adds decides the path a change takes. A lock with `unfinished` steps keeps the change for
 * the next update, and one without them has the image render it at once through the engine.
 * overrides_of and rendered_config read the files back, so a test can snapshot them and show that
 * a refused or interrupted change left both alone.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// The hub has no compose file, lock or overrides, so a test starts with nothing set and adds just
// the files its case needs.
fs::path make_config_hub(Sandbox& sandbox) {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream profile;
  profile << in.rdbuf();
  fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", profile.str());
  return hub;
}

TEST(ConfigShow, PrintsTheOverridesAsStoredOrSaysNothingIsSet) {
  Sandbox sandbox;
  const fs::path hub = make_config_hub(sandbox);

  // Having nothing set is a success with empty stdout; the explanation goes to stderr, so
  // redirected output stays an empty document.
  RunResult none = sandbox.zimbrel({"config", "show", "tarrow", "--in", hub.string()});
  ASSERT_TRUE(none.ok()) << none.describe();
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Nothing is set for tarrow: it runs on what is generated."), std::string::npos) << none.err;

  // The text has no final line end and must come back that way: show prints the stored bytes and
  // does not reformat the YAML.
  Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "debug: true\nlimits:\n  cpu: 2");
  RunResult shown = sandbox.zimbrel({"config", "show", "tarrow"}, in_folder(hub));
  ASSERT_TRUE(shown.ok()) << shown.describe();
  EXPECT_EQ(shown.out, "debug: true\nlimits:\n  cpu: 2");

  // A name that is not a service of this hub is an error, unlike a known service with nothing set.
  RunResult unknown = sandbox.zimbrel({"config", "show", "ghost", "--in", hub.string()});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.describe();
  EXPECT_NE(unknown.err.find("ghost"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

// Tells a missing file (nullopt) from an empty one (""). The check that the last unset removes the
// file depends on that difference.
std::optional<std::string> overrides_of(const fs::path& hub, const std::string& service) {
  const fs::path path = hub / "overrides" / (service + ".yaml");
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConfigSet, HubThatMustUpdateFirstKeepsTheChange) {
  Sandbox sandbox;
  const fs::path hub = make_config_hub(sandbox);
  // The `unfinished` entry marks a hub whose update has to run first, so set and unset only store
  // the change. That is why this test needs no engine.
  Sandbox::write_file(hub / "hub_lock.json", R"({"version": 1, "layout": 7, "unfinished": [4]})");

  RunResult set = sandbox.zimbrel({"config", "set", "tarrow", "limits.cpu", "2", "--in", hub.string()});
  ASSERT_TRUE(set.ok()) << set.describe();
  EXPECT_NE(set.err.find("Kept. This hub's files are rewritten by its next `zimbrel update`, with this in them."),
            std::string::npos)
      << set.err;
  // The second set must merge under the `limits` map that the first one created, giving cpu and
  // memory side by side instead of replacing the map.
  RunResult second = sandbox.zimbrel({"config", "set", "tarrow", "limits.memory", "1g"}, in_folder(hub));
  ASSERT_TRUE(second.ok()) << second.describe();

  RunResult shown = sandbox.zimbrel({"config", "show", "tarrow", "--in", hub.string()});
  ASSERT_TRUE(shown.ok()) << shown.describe();
  EXPECT_EQ(shown.out, "limits:\n  cpu: 2\n  memory: 1g\n");

  RunResult unset = sandbox.zimbrel({"config", "unset", "tarrow", "limits.cpu", "--in", hub.string()});
  ASSERT_TRUE(unset.ok()) << unset.describe();
  EXPECT_NE(unset.err.find("Kept."), std::string::npos) << unset.err;
  EXPECT_EQ(overrides_of(hub, "tarrow"), "limits:\n  memory: 1g\n");

  // Removing the last key also removes the emptied `limits` map and then the file, so the service
  // is back to having nothing set.
  RunResult last = sandbox.zimbrel({"config", "unset", "tarrow", "limits.memory", "--in", hub.string()});
  ASSERT_TRUE(last.ok()) << last.describe();
  EXPECT_EQ(overrides_of(hub, "tarrow"), std::nullopt) << "an emptied overrides file stays behind";
}

TEST(ConfigUnset, KeyThatWasNotSet) {
  Sandbox sandbox;
  const fs::path hub = make_config_hub(sandbox);
  Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "debug: true\n");
  RunResult unset = sandbox.zimbrel({"config", "unset", "tarrow", "limits.cpu", "--in", hub.string()});
  // Unsetting a key that is not there succeeds and leaves the file's bytes alone, so repeating an
  // unset does no harm.
  ASSERT_TRUE(unset.ok()) << unset.describe();
  EXPECT_NE(unset.err.find("  That was not set."), std::string::npos) << unset.err;
  EXPECT_EQ(overrides_of(hub, "tarrow"), "debug: true\n");

  RunResult unknown = sandbox.zimbrel({"config", "unset", "ghost", "debug", "--in", hub.string()});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.describe();
  EXPECT_NE(unknown.err.find("ghost"), std::string::npos) << unknown.err;
}

// A missing config reads as an empty string here, unlike in overrides_of, so a comparison with a
// non-empty snapshot also catches a deleted file.
std::string rendered_config(const fs::path& hub, const std::string& service) {
  std::ifstream in(hub / "configs" / (service + ".yaml"), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The service's own image renders its config with the change; a change it refuses is not kept.
TEST(ConfigSet, RenderedByTheImageOrPutBackWhenRefused) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_config_hub(sandbox);
  // Same version and layout as in the deferred case but without `unfinished`, so the change is
  // rendered right away.
  Sandbox::write_file(hub / "hub_lock.json", R"({"version": 1, "layout": 7})");
  // The existing `workers` override must come through the new setting and show up in the rendered
  // config.
  Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "# mine\nworkers: 3\n");

  RunResult set = sandbox.zimbrel({"config", "set", "tarrow", "log.level", "debug", "--in", hub.string()});
  ASSERT_TRUE(set.ok()) << set.describe();
  EXPECT_NE(set.err.find("Written into tarrow's config, and kept by every update."), std::string::npos) << set.err;
  EXPECT_NE(set.err.find("`zimbrel restart tarrow` makes the running service read it."), std::string::npos)
      << set.err;
  const std::string accepted = rendered_config(hub, "tarrow");
  EXPECT_NE(accepted.find("log:\n  level: debug\n"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("workers: 3\n"), std::string::npos) << accepted;
  // Snapshots of the overrides and the config after an accepted change; the refusal below must
  // leave both exactly as they are here.
  const auto kept = overrides_of(hub, "tarrow");
  ASSERT_TRUE(kept.has_value());

  // The image turns this key down, and its own message, which repeats the value `not today`, has
  // to be passed on to the user.
  RunResult refused = sandbox.zimbrel({"config", "set", "tarrow", "standin_refuse", "not today", "--in", hub.string()});
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_NE(refused.err.find("`tarrow` does not read that, so nothing was kept. It said: "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("not today"), std::string::npos) << refused.err;
  EXPECT_EQ(overrides_of(hub, "tarrow"), kept);
  EXPECT_EQ(rendered_config(hub, "tarrow"), accepted);

  // Unset renders again as well: the level has to leave the config file, not just the overrides.
  RunResult unset = sandbox.zimbrel({"config", "unset", "tarrow", "log.level", "--in", hub.string()});
  ASSERT_TRUE(unset.ok()) << unset.describe();
  EXPECT_EQ(rendered_config(hub, "tarrow").find("level: debug"), std::string::npos);
}

// A Ctrl-C while the image renders the change leaves the overrides and the configs as they were,
// and the command ends as the signal does; a render that still answers as the signal arrives has
// its change written and reported alone. Never both.
TEST(ConfigSet, CtrlCDuringTheRenderEitherKeepsNothingOrReportsTheWriteAlone) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  // Resolved before the shim exists, so the shim can hand over to the engine by this path instead
  // of finding itself first on PATH.
  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  // What the engine's client does at the render of the change: `armed` first, then it says so in a
  // file, then `then`.
  struct Case {
    const char* name;
    // Runs before the marker file is written. A trap set after the marker could miss a signal sent
    // as soon as the marker appears.
    const char* armed;
    const char* then;
  };
  // In the first case exec turns the shell into sleep, which dies of the signal without output. In
  // the second the trap prints a complete config and exits 0. It loops over one-second sleeps
  // because a shell runs a trap only after its foreground command ends, so the answer comes within
  // about a second.
  for (const Case c : {Case{"never answers", "", "exec sleep 300"},
                       Case{"answers when signalled",
                            "trap 'printf \"service: tarrow\\nlog:\\n  level: info\\n\"; exit 0' INT TERM",
                            "while :; do sleep 1; done"}}) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const fs::path hub = make_config_hub(sandbox);
    Sandbox::write_file(hub / "hub_lock.json", R"({"version": 1, "layout": 7})");
    Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "# mine\nworkers: 3\n");
    // Done with the real engine before the shim is in place, so the snapshots below come from a
    // truly rendered config.
    RunResult first = sandbox.zimbrel({"config", "set", "tarrow", "log.level", "debug", "--in", hub.string()});
    ASSERT_TRUE(first.ok()) << first.describe();
    const auto overrides = overrides_of(hub, "tarrow");
    const std::string config = rendered_config(hub, "tarrow");

    const fs::path shim = sandbox.root() / "shim";
    const fs::path reached = sandbox.root() / "render-reached";
    // Only a `run` call with `render` among its arguments is caught; other calls go on to the real
    // engine with their arguments unchanged.
    Sandbox::write_file(shim / "docker", "#!/bin/sh\nif [ \"$1\" = run ]; then for a in \"$@\"; do if [ \"$a\" = render ]; then\n" +
                                             std::string(c.armed) + "\n: >'" + reached.string() + "'\n" + c.then +
                                             "\nfi; done; fi\nexec '" + real + "' \"$@\"\n");
    fs::permissions(shim / "docker", fs::perms::owner_all);
    RunOptions options = in_folder(hub);
    options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");

    auto child = sandbox.start_zimbrel({"config", "set", "tarrow", "log.level", "info"}, options);
    // Waits for the marker for up to 1200 × 100 ms, two minutes, so the signal arrives during the
    // render and not before it.
    for (int i = 0; i < 1200 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(reached)) << child->stop(SIGKILL).describe();
    const RunResult stopped = child->stop(SIGINT, std::chrono::minutes(1));
    // The branch follows what the command reported, not which case is running, because either
    // outcome is allowed. What is checked is that report, exit code and files agree.
    const bool written = stopped.err.find("Written into tarrow's config") != std::string::npos;
    if (written) {
      EXPECT_EQ(stopped.exit_code, 0) << stopped.describe();
      EXPECT_EQ(stopped.err.find("stopped by SIGINT"), std::string::npos) << "success alone: " << stopped.err;
      EXPECT_NE(overrides_of(hub, "tarrow"), overrides);
      // The config equals the trap's output byte for byte, so what the image answered is what gets
      // written.
      EXPECT_EQ(rendered_config(hub, "tarrow"), "service: tarrow\nlog:\n  level: info\n");
    } else {
      // The shell convention for ending by a signal: SIGINT is 2, so the code is 130.
      EXPECT_EQ(stopped.exit_code, 128 + SIGINT) << stopped.describe();
      EXPECT_NE(stopped.err.find("stopped by SIGINT"), std::string::npos) << stopped.err;
      EXPECT_EQ(overrides_of(hub, "tarrow"), overrides);
      EXPECT_EQ(rendered_config(hub, "tarrow"), config);
    }
  }
}

}  // namespace
}  // namespace zimbrel::e2e
