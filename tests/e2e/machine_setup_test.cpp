// The test set-up (scripts/engine, scripts/registry) against a stand-in machine: a folder standing in
// for its root (the daemon's configuration file, the trust store, the engine's CA folder, transparent
// huge pages), with a stand-in daemon and engine command line on PATH. Where an engine answered that
// the scripts did not start, they refuse with the list of what they would change; allowed, they make
// the changes once and record them; `scripts/engine --restore` puts every file back byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

fs::path repo() { return fs::path(ZIMBREL_TEST_DATA).parent_path().parent_path(); }
fs::path standin_bin() { return fs::path(ZIMBREL_TEST_DATA) / "machine" / "bin"; }

const char* const kRefusal = "scripts/engine: a Docker engine already answers on this machine, and these scripts did not start it.";
const char* const kAllowIt = "Run again with ZIMBREL_TEST_CHANGE_MACHINE=1 to allow these changes;";

// Every entry under a folder, by its path inside it: kind, mode and bytes (a link: its target).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    std::ostringstream text;
    text << std::oct << static_cast<unsigned>(status.permissions()) << ' ';
    if (fs::is_symlink(status)) {
      text << "link " << fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      text << "folder";
    } else {
      text << "file " << slurp(entry.path());
    }
    tree[fs::relative(entry.path(), root).string()] = text.str();
  }
  return tree;
}

// The paths whose entries differ between two trees, for failure messages.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, text] : a) {
    auto other = b.find(path);
    if (other == b.end()) out += "  gone: " + path + "\n";
    else if (other->second != text) out += "  changed: " + path + "\n";
  }
  for (const auto& [path, text] : b)
    if (!a.contains(path)) out += "  new: " + path + "\n";
  return out;
}

bool process_runs(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class StandinMachine {
 public:
  explicit StandinMachine(const Sandbox& box, bool daemon_config = true)
      : root_(box.root() / "machine"), cache_(box.root() / "cache"), engine_(box.root() / "engine"),
        port_(free_port()) {
    for (const char* folder : {"var/run", "usr/local/share/ca-certificates", "usr/share/ca-certificates/test",
                               "etc/ssl/certs", "etc/ca-certificates/update.d"}) {
      fs::create_directories(root_ / folder);
    }
    fs::create_directories(engine_);
    for (const char* name : {"a", "b"}) {
      const RunResult made = run_process(
          {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           std::string("/CN=") + name, "-keyout", "/dev/null", "-days", "2", "-out",
           (root_ / "usr/share/ca-certificates/test" / (std::string(name) + ".crt")).string()});
      if (!made.ok()) ADD_FAILURE() << made.describe();
    }
    Sandbox::write_file(root_ / "etc/ca-certificates.conf", "test/a.crt\ntest/b.crt\n");
    std::vector<std::string> update{"update-ca-certificates"};
    for (const auto& [option, folder] : std::vector<std::pair<std::string, std::string>>{
             {"--certsconf", "etc/ca-certificates.conf"}, {"--certsdir", "usr/share/ca-certificates"},
             {"--localcertsdir", "usr/local/share/ca-certificates"}, {"--etccertsdir", "etc/ssl/certs"},
             {"--hooksdir", "etc/ca-certificates/update.d"}}) {
      update.push_back(option);
      update.push_back((root_ / folder).string());
    }
    const RunResult trusted = run_process(update);
    if (!trusted.ok()) ADD_FAILURE() << trusted.describe();
    if (daemon_config) {
      // The owner's own file, in a layout of its own, readable by its owner alone.
      Sandbox::write_file(daemon_config_path(), kOwnConfig);
      fs::permissions(daemon_config_path(), fs::perms::owner_read | fs::perms::owner_write);
    }
    Sandbox::write_file(thp(), "always [madvise] never\n");
    const fs::path plugin = root_ / "usr/libexec/docker/cli-plugins/docker-compose";
    Sandbox::write_file(plugin, "#!/bin/sh\n[ \"$1\" = docker-cli-plugin-metadata ] && echo '{\"SchemaVersion\":\"0.1.0\"}'\n");
    fs::permissions(plugin, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  ~StandinMachine() {
    // Whatever a failed test left running, by the pids the stand-ins and the record name.
    std::vector<pid_t> pids;
    if (auto pid = daemon_pid()) pids.push_back(*pid);
    std::istringstream record(slurp(cache_ / "machine" / "changes"));
    for (std::string line; std::getline(record, line);) {
      if (line.starts_with("registry\t")) pids.push_back(std::atoi(line.c_str() + 9));
    }
    for (pid_t pid : pids) {
      if (pid > 0 && slurp("/proc/" + std::to_string(pid) + "/cmdline").find(standin_bin().string()) != std::string::npos) {
        ::kill(pid, SIGTERM);
      }
    }
  }

  static constexpr const char* kOwnConfig = "{\"log-driver\": \"local\",\n    \"debug\": true}";

  const fs::path& root() const { return root_; }
  const fs::path& cache() const { return cache_; }
  fs::path daemon_config_path() const { return root_ / "etc/docker/daemon.json"; }
  fs::path thp() const { return root_ / "sys/kernel/mm/transparent_hugepage/enabled"; }
  fs::path record() const { return cache_ / "machine"; }
  fs::path ca() const { return cache_ / "registry" / "ca.crt"; }
  int port() const { return port_; }
  std::string mirror() const { return "https://localhost:" + std::to_string(port_); }

  // A script of scripts/, run as the tests' set-up runs it, on this stand-in machine.
  RunResult script(const std::vector<std::string>& args, bool allowed) const {
    std::vector<std::string> argv{(repo() / "scripts" / args.front()).string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    RunOptions options;
    options.env["PATH"] = standin_bin().string() + ":" + std::getenv("PATH");
    options.env["ZIMBREL_TEST_ROOT"] = root_.string();
    options.env["ZIMBREL_CACHE_DIR"] = cache_.string();
    options.env["ZIMBREL_STANDIN_ENGINE"] = engine_.string();
    options.env["ZIMBREL_REGISTRY_PORT"] = std::to_string(port_);
    options.env["ZIMBREL_ENGINE_TIMEOUT"] = "20";
    options.env["ZIMBREL_TEST_CHANGE_MACHINE"] = allowed ? std::optional<std::string>("1") : std::nullopt;
    options.env["ZIMBREL_DOCKERD_ARGS"] = std::nullopt;
    return run_process(argv, options);
  }

  // The stand-in daemon, started as someone else's (its output to `output`); false when it did not come up.
  bool start_daemon(const fs::path& output) const {
    RunOptions options;
    options.env["ZIMBREL_TEST_ROOT"] = root_.string();
    options.env["ZIMBREL_STANDIN_ENGINE"] = engine_.string();
    const RunResult started = run_process(
        {"sh", "-c", "setsid nohup \"$0\" >>\"$1\" 2>&1 </dev/null &", (standin_bin() / "dockerd").string(), output.string()},
        options);
    for (int i = 0; i < 100 && started.ok() && !daemon_pid(); ++i) std::this_thread::sleep_for(100ms);
    return daemon_pid().has_value();
  }

  std::optional<pid_t> daemon_pid() const {
    const std::string text = slurp(root_ / "var/run/docker.pid");
    const pid_t pid = std::atoi(text.c_str());
    if (pid > 0 && process_runs(pid)) return pid;
    return std::nullopt;
  }
  // What the daemon last read of its configuration, and how often it was told to read it again.
  json loaded() const { return json::parse(slurp(engine_ / "loaded.json"), nullptr, false); }
  std::size_t reloads() const { return count_of(slurp(engine_ / "reloads"), "reload\n"); }
  // What the set-up ran that it must never run on a stand-in machine (apt-get, mount, ...).
  std::string forbidden() const { return slurp(engine_ / "forbidden"); }

 private:
  fs::path root_;
  fs::path cache_;
  fs::path engine_;
  int port_;
};

// The machine as it was. Transparent huge pages, changed only by root, are the one exception: a
// regular file cannot stand in for the kernel's (which reads back the whole list), so it must read
// back the mode alone.
void expect_as_before(const StandinMachine& machine, std::map<std::string, std::string> before) {
  auto after = tree_of(machine.root());
  if (::geteuid() == 0) {
    const std::string thp = fs::relative(machine.thp(), machine.root()).string();
    EXPECT_EQ(slurp(machine.thp()), "madvise\n");
    before.erase(thp);
    after.erase(thp);
  }
  EXPECT_TRUE(before == after) << differences(before, after);
}

TEST(MachineSetup, RefusesWhereAnEngineAnsweredThenChangesWhenAllowedAndRestorePutsEveryFileBack) {
  const Sandbox box;
  StandinMachine machine(box);
  ASSERT_TRUE(machine.start_daemon("/dev/null"));
  const pid_t daemon = *machine.daemon_pid();
  const auto before = tree_of(machine.root());
  const bool root = ::geteuid() == 0;

  // Refused: the list of exactly what would change, and nothing changed, by every step of the set-up.
  const fs::path& r = machine.root();
  std::string list =
      "The tests would change this machine, for every other container and program on it:\n"
      "  - " + machine.daemon_config_path().string() + ": crun made the default runtime of every container (through a "
      "wrapper in " + (r / "usr/local/libexec/zimbrel-test").string() + "), and the running daemon told to read the "
      "file again\n"
      "  - " + machine.daemon_config_path().string() + ": " + machine.mirror() + " made the daemon's mirror of the "
      "public registry\n"
      "  - " + (r / "usr/local/lib/docker/cli-plugins/docker-compose").string() + ": a front to the compose plugin, "
      "which every `docker compose` run then goes through\n"
      "  - " + (r / "usr/local/share/ca-certificates/zimbrel-test-ca.crt").string() + ": the scripts' test CA, "
      "trusted by every program on the machine (update-ca-certificates)\n"
      "  - " + (r / "etc/docker/certs.d" / ("localhost:" + std::to_string(machine.port())) / "ca.crt").string() +
      " and " + (r / "etc/docker/certs.d" / ("127.0.0.1:" + std::to_string(machine.port())) / "ca.crt").string() +
      ": the test CA, trusted by the engine for the test registry\n";
  // The kernel's settings are listed where scripts/test would change them (root only).
  const std::string tuning =
      root ? "  - " + machine.thp().string() + ": transparent huge pages set to always for the whole kernel (they are madvise)\n"
           : "";
  struct Step {
    std::vector<std::string> args;
    bool tuning;
  };
  const Step steps[] = {{{"engine", "--check"}, false},
                        {{"engine", "--check", "--tuning"}, true},
                        {{"engine"}, false},
                        {{"engine", "--huge-pages"}, true},
                        {{"registry", "a:1", "b:1"}, false}};
  for (const auto& step : steps) {
    std::string line;
    for (const auto& arg : step.args) line += " " + arg;
    SCOPED_TRACE(line);
    if (!root && step.args.back() == "--huge-pages") continue;  // it changes nothing there
    const RunResult refused = machine.script(step.args, false);
    EXPECT_EQ(refused.exit_code, 1) << refused.describe();
    EXPECT_THAT(refused.err,
                HasSubstr(std::string(kRefusal) + "\n" + list + (step.tuning ? tuning : "") + "Nothing has been changed. "));
    EXPECT_THAT(refused.err, HasSubstr(kAllowIt));
    const auto now = tree_of(machine.root());
    EXPECT_TRUE(now == before) << differences(before, now);
  }
  EXPECT_FALSE(fs::exists(machine.record()));
  EXPECT_EQ(machine.reloads(), 0u);

  // Allowed: the changes, each said once as it is made.
  std::string said;
  for (const auto& step : std::vector<std::vector<std::string>>{{"engine", "--huge-pages"}, {"engine"}, {"registry", "a:1", "b:1"}}) {
    const RunResult done = machine.script(step, true);
    ASSERT_TRUE(done.ok()) << done.describe();
    said += done.err;
  }
  const json config = json::parse(slurp(machine.daemon_config_path()), nullptr, false);
  EXPECT_EQ(config, json::parse(R"({"log-driver": "local", "debug": true, "default-runtime": "crun",
                                    "runtimes": {"crun": {"path": ")" + (r / "usr/local/libexec/zimbrel-test/crun").string() + R"("}},
                                    "registry-mirrors": [")" + machine.mirror() + R"("]})"));
  EXPECT_EQ(machine.loaded(), config) << "the running daemon read its new configuration";
  const std::string ca = slurp(machine.ca());
  ASSERT_THAT(ca, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_EQ(slurp(r / "usr/local/share/ca-certificates/zimbrel-test-ca.crt"), ca);
  EXPECT_THAT(slurp(r / "etc/ssl/certs/ca-certificates.crt"), HasSubstr(ca));
  for (const char* host : {"localhost:", "127.0.0.1:"}) {
    EXPECT_EQ(slurp(r / "etc/docker/certs.d" / (host + std::to_string(machine.port())) / "ca.crt"), ca) << host;
  }
  EXPECT_EQ(slurp(machine.thp()), root ? "always\n" : "always [madvise] never\n");
  const std::vector<std::string> changes{
      "is recorded in " + machine.record().string(), "daemon.json: crun (", "made the engine's mirror of the public registry",
      "the test CA, trusted by the system", "the test CA, trusted by the engine for localhost:",
      "a front to the compose plugin, which answers its description from a copy"};
  for (const auto& change : changes) EXPECT_EQ(count_of(said, change), 1u) << change << " in\n" << said;
  EXPECT_EQ(count_of(said, "transparent huge pages set to always"), root ? 1u : 0u) << said;

  // Run again, the set-up finds everything in place: it changes nothing and says nothing of it.
  const auto changed = tree_of(machine.root());
  const std::size_t reloads = machine.reloads();
  for (const auto& step : std::vector<std::vector<std::string>>{{"engine", "--huge-pages"}, {"engine"}, {"registry", "a:1", "b:1"}}) {
    const RunResult again = machine.script(step, true);
    ASSERT_TRUE(again.ok()) << again.describe();
    for (const auto& change : changes) EXPECT_THAT(again.err, Not(HasSubstr(change)));
  }
  const auto unchanged = tree_of(machine.root());
  EXPECT_TRUE(unchanged == changed) << differences(changed, unchanged);
  EXPECT_EQ(machine.reloads(), reloads);

  // Restored: every file as it was, the registry the scripts started ended, the daemon they did not
  // start still running and told to read its own configuration again.
  const std::string record = slurp(machine.record() / "changes");
  const auto registry_line = record.find("registry\t");
  ASSERT_NE(registry_line, std::string::npos) << record;
  const pid_t registry = std::atoi(record.c_str() + registry_line + 9);
  ASSERT_TRUE(process_runs(registry));
  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  expect_as_before(machine, before);
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
  EXPECT_FALSE(process_runs(registry));
  EXPECT_EQ(machine.daemon_pid(), daemon);
  EXPECT_EQ(machine.reloads(), reloads + 1);
  EXPECT_EQ(machine.loaded(), json::parse(StandinMachine::kOwnConfig));
  EXPECT_FALSE(fs::exists(machine.record()));

  // A second restore finds nothing of the scripts' and changes nothing.
  const RunResult twice = machine.script({"engine", "--restore"}, false);
  EXPECT_TRUE(twice.ok()) << twice.describe();
  EXPECT_THAT(twice.err, HasSubstr("no record of changes"));
  expect_as_before(machine, before);
  EXPECT_EQ(machine.forbidden(), "");
}

TEST(MachineSetup, GoesOnUnaskedWhereNothingAnsweredAndRestoreStopsTheDaemonItStarted) {
  const Sandbox box;
  StandinMachine machine(box, /*daemon_config=*/false);
  const auto before = tree_of(machine.root());

  const RunResult check = machine.script({"engine", "--check"}, false);
  EXPECT_TRUE(check.ok()) << check.describe();
  EXPECT_EQ(check.err, "");
  for (const auto& step : std::vector<std::vector<std::string>>{{"engine", "--huge-pages"}, {"engine"}, {"registry", "a:1"}}) {
    const RunResult done = machine.script(step, false);
    ASSERT_TRUE(done.ok()) << done.describe();
  }
  const auto daemon = machine.daemon_pid();
  ASSERT_TRUE(daemon.has_value()) << "the set-up started the daemon";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*daemon) + "/fd/1"), machine.cache() / "dockerd.log");
  EXPECT_EQ(machine.loaded()["default-runtime"], "crun");
  // The daemon it started is its own: the set-up runs again without asking.
  const RunResult own = machine.script({"engine", "--check"}, false);
  EXPECT_TRUE(own.ok()) << own.describe();

  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("stopped dockerd (pid " + std::to_string(*daemon) + ")"));
  EXPECT_FALSE(process_runs(*daemon));
  expect_as_before(machine, before);
  EXPECT_FALSE(fs::exists(machine.daemon_config_path().parent_path()));
  EXPECT_EQ(machine.forbidden(), "");
}

TEST(MachineSetup, TakesADaemonThatWritesToItsLogAsItsOwnWithoutARecord) {
  // scripts/engine started daemons this way before it kept a record of what it changed.
  const Sandbox box;
  StandinMachine machine(box);
  fs::create_directories(machine.cache());
  ASSERT_TRUE(machine.start_daemon(machine.cache() / "dockerd.log"));
  const pid_t daemon = *machine.daemon_pid();

  const RunResult check = machine.script({"engine", "--check"}, false);
  EXPECT_TRUE(check.ok()) << check.describe();
  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("stopped dockerd"));
  EXPECT_THAT(restored.err, HasSubstr("no record of changes"));
  EXPECT_FALSE(process_runs(daemon));
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
}

}  // namespace
}  // namespace zimbrel::e2e
