// Commands run as the built program against the stand-in engine of tests/data/fake_engine, with one
// engine subcommand at a time that never answers: each command ends, and says which engine command
// did not answer within how long. The test build's limits are shortened to a few seconds.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";
constexpr const char* kLimitSeconds = "3";

// A service image's description of itself with a `superuser` job.
const std::string kSuperuserDescription =
    R"({"contract": 2, "name": "pimsel", "summary": "Notes", "identifier": "pimsel", "render": ["render"],)"
    R"( "serve": [], "debug": [], "jobs": {"superuser": {"command": ["manage", "createsuperuser", "--noinput"],)"
    R"( "summary": "", "includes": []}}, "prepare": null, "sidecars": [], "needs": {"databases": ["main"],)"
    R"( "redis": true, "storage": [], "scopes": [], "roles": [], "instance_key": false, "admin": true,)"
    R"( "peers": [], "secrets": []}, "offers": {"health": "/health", "endpoints": {}}, "requires": {},)"
    R"( "upgrade_from": null, "hosts": {"structures": [], "signals": []}, "source": null})";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class HungEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-e2e-hang-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(root_ / "home");
    hub_ = root_ / "hubs" / "lab";
    fs::create_directories(hub_);
    fs::copy_file(kFixture / "hub_config.yaml", hub_ / "hub_config.yaml");
    write_text(hub_ / "docker-compose.yaml", "services:\n  db:\n    image: yormund/vaultry:16\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A scenario folder of its own for each case: the stand-in answers from it.
  fs::path scenario(const std::string& name) {
    const fs::path dir = root_ / ("scenario-" + name);
    fs::create_directories(dir);
    return dir;
  }

  Outcome zimbrel(const Args& args, const fs::path& scenario_dir) {
    zimbrel::platform::Command command(ZIMBREL_BINARY, args);
    command.cwd = hub_;
    command.set_env("HOME", (root_ / "home").string());
    command.set_env("ZIMBREL_DATA_DIR", (root_ / "home" / "data").string());
    command.set_env("FAKE_ENGINE_DIR", scenario_dir.string());
    command.set_env("PATH", std::string(ZIMBREL_TEST_DATA) + "/fake_engine:/usr/bin:/bin");
    command.set_env("PWD", hub_.string());
    command.set_env("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", kLimitSeconds);
    command.unset_env("ZIMBREL_ENGINE");
    command.in = zimbrel::platform::Stdio::null;
    command.own_process_group = true;
    // The generous outer bound: far above the shortened limits, far below a hang's.
    auto result = zimbrel::platform::run_captured(command, {std::chrono::seconds(90), {}});
    if (!result) return Outcome{-1, "", result.error().text()};
    return Outcome{result->status.signaled ? 128 + result->status.signal : result->status.code, result->out,
                   result->err};
  }

  fs::path root_;
  fs::path hub_;
};

TEST_F(HungEngine, EachCommandEndsNamingTheEngineCommandThatDidNotAnswer) {
  // A backup of the hub, taken while every engine command answers, for the restore to read.
  const fs::path backups = root_ / "backups";
  ASSERT_EQ(zimbrel({"backup", backups.string()}, scenario("answering")).code, 0);
  ASSERT_FALSE(fs::is_empty(backups));
  const std::string backup = fs::directory_iterator(backups)->path().string();

  struct Case {
    std::string name;
    Args command;
    std::string hung;      // the stand-in's key that never answers
    std::string expected;  // what the command says, on either stream; empty: it only has to end
    bool fails;
    std::string describes = "";  // what every image says of itself ("docker run" with no command)
  };
  const std::string within = std::string(" did not answer within ") + kLimitSeconds + "s";
  const Case cases[] = {
      {"up", {"up"}, "compose-up", "docker compose up" + within, true},
      {"backup", {"backup", (root_ / "b1").string()}, "compose-exec", "docker compose exec" + within, true},
      {"backup-config", {"backup", (root_ / "b2").string()}, "compose-config", "docker compose config" + within, true},
      {"restore", {"restore", backup, "--yes"}, "compose-stop", "docker compose stop" + within, true},
      {"restore-copy", {"restore", backup, "--yes"}, "run", "docker run" + within, true},
      {"report", {"report", "pimsel"}, "compose-logs", "docker compose logs" + within, false},
      {"status", {"status"}, "ps", "docker ps" + within, true},
      // The runs on the terminal too, but for `logs -f`, which Ctrl-C ends.
      {"stop", {"stop"}, "compose-stop", "docker compose stop" + within, true},
      {"pull", {"pull"}, "compose-pull", "docker compose pull" + within, true},
      {"down", {"down"}, "compose-down", "docker compose down" + within, true},
      {"ps", {"ps"}, "compose-ps", "docker compose ps" + within, true},
      {"logs", {"logs"}, "compose-logs", "docker compose logs" + within, true},
      {"update-check", {"update", "--check"}, "pull", "docker pull" + within, false},
      {"superuser", {"superuser", "pimsel", "--username", "ada", "--password", "pw"}, "compose-exec",
       "docker compose exec" + within, true, kSuperuserDescription},
      // The program's own "--version" that never answers counts as an engine that is not there.
      {"doctor", {"doctor"}, "version-flag", "", true},
  };
  for (const auto& c : cases) {
    const fs::path dir = scenario(c.name);
    write_text(dir / (c.hung + ".sh"), "exec sleep 300\n");
    if (!c.describes.empty()) {
      write_text(dir / "run.out", c.describes);
      fs::remove(hub_ / "hub_lock.json");  // no description learnt before is kept
    }
    const Outcome run = zimbrel(c.command, dir);
    ASSERT_NE(run.code, -1) << c.name << ": the command did not end: " << run.err;
    EXPECT_EQ(run.code != 0, c.fails) << c.name << ":\n" << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.expected), std::string::npos) << c.name << ":\n" << run.out << run.err;
  }
}

}  // namespace
