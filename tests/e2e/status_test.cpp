// `status` and `open` run as the built program: a hub folder made from a fixture profile, a plugin
// engine's stack started with the real engine, and the refusals of `open` on other kinds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

// The marks are spelled as UTF-8 bytes, so a comparison does not depend on how the compiler reads
// the source file. E2 80 94 is the em dash and E2 9C 97 the ballot cross.
const std::string kDash = "\xE2\x80\x94";
const std::string kFail = "  \xE2\x9C\x97 ";
const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// Whether a terminal was sent a colour (an SGR sequence, ESC [ ... m).
bool coloured(const std::string& shown) {
  // The search goes on one byte past each miss, so a cursor or erase sequence ahead of the first
  // colour does not end it.
  for (auto at = shown.find("\x1b["); at != std::string::npos; at = shown.find("\x1b[", at + 1)) {
    // For ESC[1;31m the loop skips `1;31` and stops at `m`, a colour; for ESC[2K it stops at `K`,
    // which is not. Parameters may be absent, so ESC[m counts too.
    auto end = at + 2;
    while (end < shown.size() && ((shown[end] >= '0' && shown[end] <= '9') || shown[end] == ';')) ++end;
    if (end < shown.size() && shown[end] == 'm') return true;
  }
  return false;
}

// Builds the expected table: two spaces, the label padded to the longest one, two spaces, the
// value. With `coordination` (12) as the longest, `mesh` gets 8 spaces of padding and then the 2.
// Widths count bytes, so labels must be ASCII; values come last and may hold the dash.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, value] : rows) out += "  " + label + std::string(width - label.size(), ' ') + "  " + value + "\n";
  return out;
}

// A registry of one row. Name, path and kind are pasted in without JSON escaping, so they must
// hold no quote or backslash. The quote just before each `)"` belongs to the JSON, not to the raw
// string's end.
std::string registry_with(const std::string& name, const fs::path& path, const std::string& kind) {
  return R"({"version":1,"deviceId":"d","deployments":[{"id":"r1","name":")" + name + R"(","path":")" +
         path.string() + R"(","kind":")" + kind +
         R"(","project":"p","createdAt":"2026-12-01T10:00:00Z","coordServer":"https://coord.example.org"}]})";
}

// Each test gets its own sandbox with a hub folder that has a profile and credentials but no
// compose file, lock or registry row; a test adds what it needs. A failed assertion in SetUp keeps
// the test body from running.
class StatusHub : public ::testing::Test {
 protected:
  void SetUp() override {
    auto problem = engine_problem();
    ASSERT_FALSE(problem) << *problem;
    hub_ = box_.make_folder("hub");
    fs::copy_file(kFixture / "hub_config.yaml", hub_ / "hub_config.yaml");
    fs::copy_file(kFixture / "hub_credentials.json", hub_ / "hub_credentials.json");
  }

  Sandbox box_;
  fs::path hub_;
};

TEST_F(StatusHub, TableOfAnAuthorizedHubWithNothingRunning) {
  const RunResult run = box_.zimbrel({"status", hub_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "");
  // The whole of standard error is compared, so the order of the rows, the padding and the blank
  // lines are all fixed here. The table is meant for people and leaves standard output empty.
  EXPECT_EQ(run.err, "\n" +
                         table({{"folder", hub_.string()},
                                {"gateway", "http://localhost:2754"},
                                {"coordination", "https://coord.example.org"},
                                {"tarrow", "runs here"},
                                {"services", "pimsel, tarrow"},
                                {"channel", "mixed " + kDash + " 2, 7"},
                                {"storage", "docker volumes"},
                                {"mesh", "not on a mesh"},
                                {"reporter", "none " + kDash + " authorize the hub to report its health"},
                                {"advertised", "192.168.1.20:2754, hub.example.org:2754"},
                                {"authorized", "2026-12-01T10:00:00Z as lab-hub"}}) +
                         "\n  Nothing running.\n\n");
}

TEST_F(StatusHub, NoColourOnATerminalWhenNoColorIsSet) {
  // The terminal's child gets NO_COLOR=1 unless told otherwise.
  PtyChild plain(box_, {"status"}, hub_);
  // The child is waited for before its output is judged, so the text is complete.
  EXPECT_EQ(plain.wait(), 0) << plain.shown();
  EXPECT_NE(plain.shown().find("Nothing running."), std::string::npos) << plain.shown();
  EXPECT_FALSE(coloured(plain.shown())) << plain.shown();
  // The control run: the missing colour above proves something because the same command on the
  // same kind of terminal does paint once the variable is taken away with nullopt.
  PtyChild painted(box_, {"status"}, hub_, {{"NO_COLOR", std::nullopt}});
  EXPECT_EQ(painted.wait(), 0) << painted.shown();
  EXPECT_TRUE(coloured(painted.shown())) << "the same run paints without NO_COLOR: " << painted.shown();
}

// The two services were frozen at different times, and the row gives the earlier: 1700000000 is
// 2023-11-14 22:13:20 UTC. The names come out as pimsel, tarrow although the lock holds tarrow
// first.
TEST_F(StatusHub, FrozenServicesFromTheLock) {
  Sandbox::write_file(hub_ / "hub_lock.json",
                      R"({"version":1,"frozen":{"tarrow":{"at":1700000000},"pimsel":{"at":1800000000}},"history":[]})");
  const RunResult run = box_.zimbrel({"status"}, in_folder(hub_));
  ASSERT_TRUE(run.ok()) << run.describe();
  // The searched text runs on into the closing line, which also pins the frozen row as the table's
  // last.
  EXPECT_NE(run.err.find("  frozen        pimsel, tarrow since 20231114-221320 " + kDash +
                         " `zimbrel unfreeze` releases\n\n  Nothing running.\n"),
            std::string::npos)
      << run.err;
}

TEST_F(StatusHub, JsonDocumentOfARegisteredHub) {
  // With this row the hub can be asked for by its name, from outside its folder.
  Sandbox::write_file(box_.data_dir() / "deployments.json", registry_with("lab", hub_, "hub"));
  const RunResult run = box_.zimbrel({"--json", "status", "lab"});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object, so the next assertion fails and shows the text.
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // The library keeps object keys sorted, so this list is alphabetical whatever order the program
  // wrote. It also shows that `containers_error` is absent when the engine answered.
  EXPECT_EQ(keys, (std::vector<std::string>{"advertised", "containers", "hub", "kind", "mesh", "path", "record", "run"}));
  EXPECT_EQ(doc["path"], hub_.string());
  EXPECT_EQ(doc["kind"], "hub");
  EXPECT_EQ(doc["record"]["name"], "lab");
  // The key is present and null, not left out: `doc` is const, and operator[] on a const document
  // requires the key to exist.
  EXPECT_EQ(doc["mesh"], nullptr);
  EXPECT_EQ(doc["advertised"], nlohmann::json::parse(R"(["192.168.1.20:2754","hub.example.org:2754"])"));
  EXPECT_EQ(doc["run"], nlohmann::json::parse(R"({"running":0,"state":"none","total":0})"));
  // An empty list means that the engine was asked and had none; the test of an engine out of reach
  // expects null instead.
  EXPECT_EQ(doc["containers"], nlohmann::json::array());
  EXPECT_EQ(doc["hub"]["identifier"], "lab-hub");
  EXPECT_EQ(doc["hub"]["channel"], nlohmann::json::parse(R"({"tag":null,"tags":["2","7"]})"));
  EXPECT_EQ(doc["hub"]["services"][1]["health_url"], "http://localhost:2754/tarrow/healthz/?format=json");
  // Written only when asked for, to standard output: the profile as the hub's files hold it.
  EXPECT_NE(run.out.find("pgsecret"), std::string::npos) << run.out;
  // Two-space indentation.
  EXPECT_EQ(run.out.rfind("{\n  \"advertised\": [\n    \"192.168.1.20:2754\",", 0), 0u) << run.out;
}

TEST_F(StatusHub, AProfileThatDoesNotLoadEndsTheCommand) {
  // The bracket is never closed, so the file is not valid YAML.
  Sandbox::write_file(hub_ / "hub_config.yaml", "version: '2.0'\nkind: hub\nconfig: [\n");
  // The first list names its type because a bare inner brace list gives the loop nothing to deduce
  // an element type from.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"status"}, {"--json", "status"}}) {
    const RunResult run = box_.zimbrel(words, in_folder(hub_));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(kFail, 0), 0u) << run.err;
    // `folder` is the table's first label; without it, no part of the table came before the error.
    EXPECT_EQ(run.err.find("folder"), std::string::npos) << run.err;
  }
}

TEST_F(StatusHub, AnEngineThatCannotBeAskedLeavesTheContainersUnknownAndFails) {
  RunOptions options = in_folder(hub_);
  // A loopback port where no engine is expected to listen. The setting reaches this child alone,
  // so the check in SetUp still sees the real engine.
  options.env["DOCKER_HOST"] = "tcp://127.0.0.1:1";
  const RunResult text = box_.zimbrel({"status"}, options);
  EXPECT_EQ(text.exit_code, 1) << text.describe();
  EXPECT_NE(text.err.find("\n  services      pimsel, tarrow\n"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("\n\n  Could not reach docker: "), std::string::npos) << text.err;
  // Unknown must not be reported as nothing running, or a user could take a live hub for a stopped
  // one.
  EXPECT_EQ(text.err.find("Nothing running"), std::string::npos) << text.err;
  // Takes the last line: the search starts at size - 2 to step over the final line end. For
  // "a\nb\n" it finds index 1 and yields "b\n".
  const std::string last = text.err.substr(text.err.rfind("\n", text.err.size() - 2) + 1);
  EXPECT_EQ(last.rfind(kFail + "docker could not be asked which containers there are: ", 0), 0u) << text.err;

  // The exit code reports the failure, yet standard output still carries a complete document for a
  // script to parse.
  const RunResult json = box_.zimbrel({"--json", "status"}, options);
  EXPECT_EQ(json.exit_code, 1) << json.describe();
  const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc["containers"], nullptr) << "unknown, not an empty list";
  EXPECT_EQ(doc["run"], nullptr);
  // An assertion that stops the test, since get<std::string>() throws on any other type.
  ASSERT_TRUE(doc["containers_error"].is_string()) << json.out;
  EXPECT_NE(doc["containers_error"].get<std::string>().find("127.0.0.1:1"), std::string::npos) << json.out;
  EXPECT_EQ(doc["hub"]["identifier"], "lab-hub") << "the rest of the document stays";
  EXPECT_EQ(json.err.rfind(kFail + "docker could not be asked which containers there are: ", 0), 0u) << json.err;
}

TEST_F(StatusHub, ReporterAndContainersOfARunningStack) {
  // The block closes the input before the same file is written again below.
  std::string profile;
  {
    std::ifstream in(hub_ / "hub_config.yaml");
    profile.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Replacing zero characters is an insertion, which puts `reporter` beside `services` at the same
  // indentation. The fixture must contain that line: without it find gives npos and replace
  // throws.
  profile.replace(profile.find("  services:\n"), 0,
                  "  reporter:\n    enabled: true\n    host: reporter\n    image: yormund/tarrow:7\n"
                  "    volume_name: reporter_state\n");
  Sandbox::write_file(hub_ / "hub_config.yaml", profile);
  // Both containers run a shell loop that exits on TERM. The shell handles the signal once the
  // current `sleep 1` ends, which fits in the two seconds of grace. The text begins with a line
  // end and is indented by four, so it can follow a service key directly.
  const std::string idle = R"(
    image: "yormund/tarrow:7"
    entrypoint: ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"]
    stop_grace_period: "2s"
)";
  Sandbox::write_file(hub_ / "docker-compose.yaml", "services:\n  reporter:" + idle + "  pimsel:" + idle);
  const RunResult up = box_.compose(hub_, {"up", "-d", "--wait"});
  ASSERT_TRUE(up.ok()) << up.describe();
  // Stopping keeps the container, so it still counts towards the total: one of two running.
  const RunResult stop = box_.compose(hub_, {"stop", "pimsel"});
  ASSERT_TRUE(stop.ok()) << stop.describe();

  const RunResult run = box_.zimbrel({"status", hub_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  // The reporter shows up twice, as a table row padded to 12 and as a container line padded to 16;
  // the spaces in the searched texts tell the two apart.
  EXPECT_NE(run.err.find("\n  reporter      reports health " + kDash + " container running\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("\n  reporter          running\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n  pimsel            exited\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n\n  Partly running " + kDash + " 1/2 running.\n\n"), std::string::npos) << run.err;

  // Here `--json` follows the command word, while other tests put it first; both places must work.
  const RunResult json = box_.zimbrel({"status", "--json", hub_.string()});
  ASSERT_TRUE(json.ok()) << json.describe();
  const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc["run"], nlohmann::json::parse(R"({"running":1,"state":"partial","total":2})"));
  EXPECT_EQ(doc["containers"].size(), 2u);
}

// A plugin engine's stack, as scripts/demo starts it.
class StatusEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto problem = engine_problem();
    ASSERT_FALSE(problem) << *problem;
    engine_ = box_.make_folder("engine");
    // This address differs from the one in the registry row on purpose of comparison: the table
    // below is expected to show the row's.
    Sandbox::write_file(engine_ / "configs" / "deployer.yaml", "plenn:\n  endpoint_url: https://coord.invalid\n");
    // The configuration is written before any start because it is a bind mount's source; Docker
    // would make a folder in the place of a missing one.
    Sandbox::write_file(engine_ / "docker-compose.yaml", R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "2s"
    volumes:
      - "./configs/deployer.yaml:/workspace/config.yaml:ro"
)");
  }

  Sandbox box_;
  fs::path engine_;
};

TEST_F(StatusEngine, TableAndDocumentOfARunningStack) {
  const RunResult up = box_.compose(engine_, {"up", "-d", "--wait"});
  ASSERT_TRUE(up.ok()) << up.describe();
  Sandbox::write_file(box_.data_dir() / "deployments.json", registry_with("plugins", engine_, "engine"));

  const RunResult text = box_.zimbrel({"status", "plugins"});
  ASSERT_TRUE(text.ok()) << text.describe();
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "\n" +
                          table({{"folder", engine_.string()},
                                 {"kind", "plugin engine"},
                                 {"name", "plugins"},
                                 {"coordination", "https://coord.example.org"},
                                 {"attached to", "no hub " + kDash + " plugins run on the engine's own network"},
                                 {"mesh", "not on a mesh"}}) +
                          "\n  deployer          running\n\n  Running " + kDash + " 1/1 running.\n\n");

  // No name is given: the row must be found through the current folder, as the record's name below
  // confirms.
  const RunResult json = box_.zimbrel({"status", "--json"}, in_folder(engine_));
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc["kind"], "engine");
  EXPECT_EQ(doc["hub"], nullptr);
  EXPECT_EQ(doc["mesh"], nullptr);
  EXPECT_EQ(doc["advertised"], nullptr);
  EXPECT_EQ(doc["record"]["name"], "plugins");
  EXPECT_EQ(doc["run"], nlohmann::json::parse(R"({"running":1,"state":"running","total":1})"));
  // The size is asserted first because the lines below index element 0.
  ASSERT_EQ(doc["containers"].size(), 1u);
  EXPECT_EQ(doc["containers"][0]["service"], "deployer");
  EXPECT_EQ(doc["containers"][0]["state"], "running");
}

// The stack is never started, so hub_net need not exist in the engine; the network's name is read
// from the compose file.
TEST_F(StatusEngine, AttachedHubAndMeshOfAStoppedEngine) {
  Sandbox::write_file(engine_ / "docker-compose.yaml", R"(services:
  deployer:
    image: "yormund/deployer:next"
    networks: [default, hub]
networks:
  hub:
    name: hub_net
    external: true
)");
  Sandbox::write_file(engine_ / "configs" / "mesh.yaml",
                      "enabled: true\nhost: tailscale\nimage: tailscale/tailscale:stable\nhostname: eng\n"
                      "auth_key: tskey-auth-secret\nvolume_name: eng_mesh_state\n");
  // Cuts out the rows from `attached to` to the table's end, keeping the last row's line end. If
  // the row is missing, the whole output is returned, so that the failed comparison shows it.
  auto rows_of = [&](const RunResult& run) {
    const auto start = run.err.find("  attached to");
    return start == std::string::npos ? run.err : run.err.substr(start, run.err.find("\n\n", start) + 1 - start);
  };

  RunResult run = box_.zimbrel({"status", engine_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(rows_of(run), "  attached to  network hub_net (no registered hub owns it)\n"
                          "  mesh         joins as eng " + kDash + " sidecar not running\n") << run.err;
  EXPECT_NE(run.err.find("\n  Nothing running.\n\n"), std::string::npos) << run.err;

  const fs::path hub = box_.make_folder("hub");
  fs::copy_file(kFixture / "hub_config.yaml", hub / "hub_config.yaml");  // internal network hub_net
  // Registering a hub whose profile names the same network turns the bare network name into the
  // hub's name, though that hub is not running either.
  Sandbox::write_file(box_.data_dir() / "deployments.json", registry_with("lab", hub, "hub"));
  run = box_.zimbrel({"status", engine_.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(rows_of(run), "  attached to  lab\n  mesh         joins as eng " + kDash + " sidecar not running\n")
      << run.err;

  const RunResult json = box_.zimbrel({"--json", "status", engine_.string()});
  ASSERT_TRUE(json.ok()) << json.describe();
  const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc["mesh"], nullptr);
  // The hub is registered, the engine itself is not.
  EXPECT_EQ(doc["record"], nullptr);
  // The mesh key written above must not reach the document.
  EXPECT_EQ(json.out.find("tskey"), std::string::npos);
}

class StatusOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("hub");
    fs::copy_file(kFixture / "hub_config.yaml", hub_ / "hub_config.yaml");
    opener_ = box_.root() / "opener";
    // Writes its arguments one per line to a temporary file and then renames it. The rename within
    // one folder is atomic, so whoever waits for the `.seen` file never reads half of it.
    Sandbox::write_file(opener_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.seen\"\n");
    fs::permissions(opener_ / "xdg-open", fs::perms::owner_all);
  }
  RunOptions with_opener() const {
    RunOptions options;
    // The rest of the PATH stays, because the script needs `mv`.
    options.env["PATH"] = opener_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return options;
  }
  // What the stand-in opener was handed; it runs detached, so give it a moment.
  std::optional<std::string> opened() const {
    const fs::path seen = opener_ / "xdg-open.seen";
    // Polls for up to 100 times 50 ms, about five seconds, and stops as soon as the file is there.
    // Nullopt then means that the opener was not seen to run.
    for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(seen)) return std::nullopt;
    std::ifstream in(seen);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Sandbox box_;
  fs::path hub_;
  fs::path opener_;
};

TEST_F(StatusOpen, OpensTheGatewayOrAService) {
  RunResult run = box_.zimbrel({"open", hub_.string()}, with_opener());
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "http://localhost:2754\n");
  EXPECT_EQ(opened(), "http://localhost:2754\n");

  // Without this, opened() would return the first run's address at once.
  fs::remove(opener_ / "xdg-open.seen");
  run = box_.zimbrel({"open", "--service", "tarrow", "--in", hub_.string()}, with_opener());
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "http://localhost:2754/tarrow\n");
  EXPECT_EQ(opened(), "http://localhost:2754/tarrow\n");
}

TEST_F(StatusOpen, PrintOnlyAndAnUnknownService) {
  RunResult run = box_.zimbrel({"open", "--print", "--service", "pimsel", hub_.string()}, with_opener());
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "http://localhost:2754/pimsel\n");
  // An absence cannot be polled for, so a detached opener gets this long to show itself before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(opener_ / "xdg-open.seen"));

  run = box_.zimbrel({"open", "--service", "wendle", hub_.string()}, with_opener());
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kFail + "this hub runs no service called `wendle` " + kDash + " it runs pimsel, tarrow\n");
  EXPECT_FALSE(fs::exists(opener_ / "xdg-open.seen"));
}

TEST_F(StatusOpen, RefusedOnAPluginEngineAndACoordinationServer) {
  const fs::path engine = box_.make_folder("engine");
  // Neither folder has a hub_config.yaml: a compose file alone makes this one a plugin engine, and
  // configs/ostel.yaml makes the other a coordination server.
  Sandbox::write_file(engine / "docker-compose.yaml", "services: {}\n");
  const fs::path coord = box_.make_folder("coord");
  Sandbox::write_file(coord / "configs" / "ostel.yaml", "{}\n");
  const std::string works = "`up`, `stop`, `down`, `pull`, `ps`, `logs`, `restart`, `status`, `report`, `destroy`, "
                            "`purge` and `forget` work on it; this command does not.";
  struct Case {
    fs::path folder;
    std::string kind;
  };
  for (const Case& c : {Case{engine, "plugin engine"}, Case{coord, "coordination server"}}) {
    const RunResult run = box_.zimbrel({"open", c.folder.string()}, with_opener());
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kFail + c.folder.string() + " is a " + c.kind + ", which has no hub profile. " + works + "\n");
  }
  EXPECT_FALSE(fs::exists(opener_ / "xdg-open.seen"));
}

}  // namespace
}  // namespace zimbrel::e2e
