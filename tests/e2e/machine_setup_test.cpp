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
#include <iostream>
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
  // With standins false, the scripts run the machine's own programs (for a real daemon of the test's).
  explicit StandinMachine(const Sandbox& box, bool daemon_config = true, bool standins = true)
      : root_(box.root() / "machine"), cache_(box.root() / "cache"), engine_(box.root() / "engine"),
        port_(free_port()), standins_(standins) {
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
      const std::string command = pid > 0 ? slurp("/proc/" + std::to_string(pid) + "/cmdline") : "";
      if (command.find(standin_bin().string()) != std::string::npos || command.find(cache_.string()) != std::string::npos) {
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
    options.env["PATH"] = standins_ ? standin_bin().string() + ":" + std::getenv("PATH") : std::getenv("PATH");
    options.env["ZIMBREL_TEST_ROOT"] = root_.string();
    options.env["ZIMBREL_CACHE_DIR"] = cache_.string();
    options.env["ZIMBREL_STANDIN_ENGINE"] = engine_.string();
    options.env["ZIMBREL_REGISTRY_PORT"] = std::to_string(port_);
    options.env["ZIMBREL_ENGINE_TIMEOUT"] = "20";
    options.env["ZIMBREL_TEST_CHANGE_MACHINE"] = allowed ? std::optional<std::string>("1") : std::nullopt;
    options.env["ZIMBREL_DOCKERD_ARGS"] = std::nullopt;
    options.env["DOCKER_HOST"] = "unix://" + (root_ / "var/run/docker.sock").string();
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
  // What the stand-in engine's `docker info` says.
  json info() const {
    RunOptions options;
    options.env["ZIMBREL_TEST_ROOT"] = root_.string();
    options.env["ZIMBREL_STANDIN_ENGINE"] = engine_.string();
    const RunResult said = run_process({(standin_bin() / "docker").string(), "info", "--format", "{{json .}}"}, options);
    return json::parse(said.out, nullptr, false);
  }
  // A package the machine's package database does not hold, for the stand-in dpkg-query.
  void mark_uninstalled(const std::string& package) const {
    std::ofstream(engine_ / "uninstalled", std::ios::app) << package << "\n";
  }
  // From now on the stand-in daemon ignores SIGHUP, as a daemon whose flags forbid what its file says.
  void make_deaf() const { Sandbox::write_file(engine_ / "deaf", ""); }

 private:
  fs::path root_;
  fs::path cache_;
  fs::path engine_;
  int port_;
  bool standins_;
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
  const json before_info = machine.info();
  const bool root = ::geteuid() == 0;

  // Refused: the list of exactly what would change, and nothing changed, by every step of the set-up.
  // The daemon's default runtime is not among them: it stays as its owner set it.
  machine.mark_uninstalled("libyaml-dev");
  const fs::path& r = machine.root();
  std::string list =
      "The tests would change this machine, for every other container and program on it:\n"
      "  - Debian packages installed with what they depend on (after apt-get update): libyaml-dev\n"
      "  - " + machine.daemon_config_path().string() + ": " + machine.mirror() + " made the daemon's mirror of the "
      "public registry, and the running daemon told to read the file again\n"
      "  - " + (r / "usr/local/lib/docker/cli-plugins/docker-compose").string() + ": a front to the compose plugin, "
      "which every `docker compose` run then goes through\n"
      "  - " + (r / "usr/local/libexec/zimbrel-test").string() + ": the scripts' own programs (the network start hook "
      "setkey, the compose front's copy of the plugin's description)\n"
      "  - " + (r / "usr/local/share/ca-certificates/zimbrel-test-ca.crt").string() + ": the scripts' test CA, "
      "trusted by every program on the machine (update-ca-certificates)\n"
      "  - " + (r / "etc/docker/certs.d" / ("localhost:" + std::to_string(machine.port())) / "ca.crt").string() +
      " and " + (r / "etc/docker/certs.d" / ("127.0.0.1:" + std::to_string(machine.port())) / "ca.crt").string() +
      ": the test CA, trusted by the engine for the test registry\n"
      "  - localhost:" + std::to_string(machine.port()) + ": a container registry (docker-registry) listening on "
      "loopback until `scripts/engine --restore`\n"
      "  - the engine: the test images built and tagged under the references the program uses by default (they "
      "stay after `scripts/engine --restore`), and the containers, networks and volumes the tests make and remove\n";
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
  EXPECT_EQ(config, json::parse(R"({"log-driver": "local", "debug": true, "registry-mirrors": [")" + machine.mirror() + R"("]})"));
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
      "is recorded in " + machine.record().string(), "made the engine's mirror of the public registry",
      "the test CA, trusted by the system", "the test CA, trusted by the engine for localhost:",
      "a front to the compose plugin, which answers its description from a copy"};
  for (const auto& change : changes) EXPECT_EQ(count_of(said, change), 1u) << change << " in\n" << said;
  EXPECT_EQ(count_of(said, "transparent huge pages set to always (were madvise)"), root ? 1u : 0u) << said;
  // Allowed, the list is said before the first change, and each of its lines once.
  EXPECT_THAT(said, HasSubstr("scripts/engine: ZIMBREL_TEST_CHANGE_MACHINE=1: the tests change this machine, for every "
                              "other container and program on it:\n" + list.substr(list.find('\n') + 1) +
                              (root ? tuning : "") + "`scripts/engine --restore` puts them back afterwards.\n"));
  EXPECT_EQ(count_of(said, "the compose front's copy"), 1u) << said;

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
  // start still running and saying its settings as before, though its reload keeps the mirror the
  // file no longer names.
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
  EXPECT_EQ(machine.info(), before_info);
  EXPECT_THAT(restored.err, HasSubstr("the running daemon says its settings as before"));
  EXPECT_THAT(restored.err, HasSubstr("a container starts on it"));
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


TEST(MachineSetup, RestoreNamesTheRestartWhereTheDaemonCannotBePutBackByAReload) {
  const Sandbox box;
  StandinMachine machine(box);
  ASSERT_TRUE(machine.start_daemon("/dev/null"));
  const json before = machine.info();
  for (const auto& step : std::vector<std::vector<std::string>>{{"engine"}, {"registry", "a:1"}}) {
    const RunResult done = machine.script(step, true);
    ASSERT_TRUE(done.ok()) << done.describe();
  }
  const pid_t daemon = *machine.daemon_pid();
  machine.make_deaf();

  // The file is the owner's again, but the daemon still says the mirror: only a restart helps, and
  // the record stays for the run after it.
  const RunResult refused = machine.script({"engine", "--restore"}, false);
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("only a restart of the daemon puts that back: kill " + std::to_string(daemon) +
                                     ", then start it again as it was started: "));
  EXPECT_THAT(refused.err, Not(HasSubstr("is as it was")));
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
  EXPECT_TRUE(fs::exists(machine.record() / "changes"));

  ::kill(daemon, SIGTERM);
  for (int i = 0; i < 100 && machine.daemon_pid(); ++i) std::this_thread::sleep_for(100ms);
  fs::remove(box.root() / "engine" / "deaf");
  ASSERT_TRUE(machine.start_daemon("/dev/null"));
  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("the running daemon says its settings as before"));
  EXPECT_EQ(machine.info(), before);
  EXPECT_FALSE(fs::exists(machine.record()));
}

TEST(MachineSetup, RestoreTakesTheScriptsRuntimeAndMirrorOffADaemonTheyChangedBeforeRecordingItsSettings) {
  // Earlier set-ups made their wrapper the default runtime of any daemon and kept only the file: once
  // the file was put back and the wrapper removed, the daemon kept both and no container started.
  const Sandbox box;
  StandinMachine machine(box);
  ASSERT_TRUE(machine.start_daemon("/dev/null"));
  const json before = machine.info();
  const fs::path wrapper = machine.root() / "usr/local/libexec/zimbrel-test/crun";
  fs::create_directories(machine.record() / "saved");
  fs::copy_file(machine.daemon_config_path(), machine.record() / "saved" / "1-daemon.json");
  Sandbox::write_file(machine.record() / "changes", "file\t" + machine.daemon_config_path().string() + "\t" +
                                                        (machine.record() / "saved" / "1-daemon.json").string() + "\n");
  Sandbox::write_file(machine.daemon_config_path(),
                      R"({"log-driver": "local", "debug": true, "default-runtime": "crun", "runtimes": {"crun": {"path": ")" +
                          wrapper.string() + R"("}}, "registry-mirrors": [")" + machine.mirror() + R"("]})");
  const pid_t daemon = *machine.daemon_pid();
  ::kill(daemon, SIGHUP);
  for (int i = 0; i < 100 && machine.reloads() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(machine.info()["DefaultRuntime"], "crun");

  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("the running daemon names no runtime or mirror of these scripts'"));
  EXPECT_THAT(restored.err, HasSubstr("a container starts on it"));
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
  EXPECT_EQ(machine.info()["DefaultRuntime"], "runc");
  EXPECT_EQ(machine.info()["RegistryConfig"], before["RegistryConfig"]);
  EXPECT_EQ(machine.daemon_pid(), daemon);
  EXPECT_FALSE(fs::exists(machine.record()));
}

// A Docker daemon of the test's own, started as a user starts theirs: the machine's dockerd with a
// containerd of its own (its own socket, root and state), its own data and exec roots, and its socket,
// pid file and daemon.json under the stand-in root. Both run in a mount namespace of their own where
// the stand-in's etc/docker is /etc/docker, so what the daemon reads and writes there (the registry
// trust folders, its key) is the sandbox's; a bridge of its own (a daemon without one deletes docker0 at
// start, which is the machine's engine's), no iptables rules or forwarding, a cgroup parent of its own.
// Whatever it started is stopped when it goes, by pid.
class OwnDaemon {
 public:
  OwnDaemon(const StandinMachine& machine, fs::path state)
      : machine_(machine), state_(std::move(state)), cgroup_("zimbrel-" + machine.root().parent_path().filename().string()) {}
  OwnDaemon(const OwnDaemon&) = delete;
  OwnDaemon& operator=(const OwnDaemon&) = delete;
  ~OwnDaemon() {
    stop(dockerd_, 30s);
    stop(containerd_, 10s);
    if (bridge_made_) (void)run_process({"ip", "link", "delete", bridge_});
    // The daemon's cgroup parent, in each hierarchy (version 1) or the one tree (version 2).
    std::error_code error;
    std::vector<fs::path> parents{fs::path("/sys/fs/cgroup") / cgroup_};
    for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", error)) parents.push_back(hierarchy.path() / cgroup_);
    for (const auto& parent : parents) {
      if (!fs::is_directory(parent, error)) continue;
      std::vector<fs::path> folders{parent};
      for (const auto& entry : fs::recursive_directory_iterator(parent, error))
        if (entry.is_directory(error)) folders.push_back(entry.path());
      for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
    }
  }

  // Empty when it answers; else what went wrong, with the end of its logs.
  std::string start() {
    fs::create_directories(state_);
    fs::create_directories(machine_.root() / "var/run");
    for (const std::vector<std::string>& step : {std::vector<std::string>{"ip", "link", "add", bridge_, "type", "bridge"},
                                                 {"ip", "addr", "add", "10.254.254.1/24", "dev", bridge_},
                                                 {"ip", "link", "set", bridge_, "up"}}) {
      const RunResult made = run_process(step);
      if (!made.ok()) return "the daemon's bridge could not be made: " + made.describe();
      bridge_made_ = true;
    }
    const fs::path socket = state_ / "containerd.sock";
    Sandbox::write_file(state_ / "containerd.toml",
                        "version = 2\nroot = \"" + (state_ / "containerd-root").string() + "\"\nstate = \"" +
                            (state_ / "containerd-state").string() +
                            "\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n[grpc]\n  address = \"" +
                            socket.string() + "\"\n[ttrpc]\n  address = \"" + socket.string() + ".ttrpc\"\n");
    Sandbox::write_file(state_ / "start",
                        "mount --bind \"$1/etc/docker\" /etc/docker || exit 1\n"
                        "containerd --config \"$2/containerd.toml\" >\"$2/containerd.log\" 2>&1 &\n"
                        "echo $! >\"$2/containerd.pid\"\n"
                        "exec dockerd --host=\"unix://$1/var/run/docker.sock\" --pidfile=\"$1/var/run/docker.pid\" "
                        "--config-file=\"$1/etc/docker/daemon.json\" --data-root=\"$2/data\" --exec-root=\"$2/exec\" "
                        "--containerd=\"$2/containerd.sock\" --bridge=\"$4\" --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false "
                        "--storage-driver=vfs --cgroup-parent=\"$3\"\n");
    const RunResult started = run_process(
        {"sh", "-c",
         "setsid nohup unshare --mount --propagation private sh \"$0/start\" \"$1\" \"$0\" \"$2\" \"$3\" "
         ">\"$0/dockerd.log\" 2>&1 </dev/null &",
         state_.string(), machine_.root().string(), cgroup_, bridge_});
    if (!started.ok()) return started.describe();
    for (int i = 0; i < 240; ++i) {
      if (!dockerd_) dockerd_ = pid_in(machine_.root() / "var/run/docker.pid", machine_.root().string());
      if (!containerd_) containerd_ = pid_in(state_ / "containerd.pid", state_.string());
      if (dockerd_ && docker({"info", "--format", "{{.ID}}"}).ok()) return "";
      std::this_thread::sleep_for(250ms);
    }
    return "the daemon did not answer within 60 s:\n" + slurp(state_ / "dockerd.log") + "\ncontainerd:\n" +
           slurp(state_ / "containerd.log");
  }

  RunResult docker(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> argv{"docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env["DOCKER_HOST"] = "unix://" + (machine_.root() / "var/run/docker.sock").string();
    options.input = input;
    options.timeout = 60s;
    return run_process(argv, options);
  }

  // What `docker info` says of the settings the set-up changes: default runtime, runtimes, mirrors.
  std::string settings() const {
    const RunResult info =
        docker({"info", "--format", "{{json .DefaultRuntime}} {{json .Runtimes}} {{json .RegistryConfig.Mirrors}}"});
    return info.ok() ? info.out : info.describe();
  }

 private:
  // The pid a file names, when that process runs with `mark` in its command line.
  static std::optional<pid_t> pid_in(const fs::path& file, const std::string& mark) {
    const pid_t pid = std::atoi(slurp(file).c_str());
    if (pid <= 0 || !process_runs(pid)) return std::nullopt;
    if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(mark) == std::string::npos) return std::nullopt;
    return pid;
  }
  static void stop(std::optional<pid_t> pid, std::chrono::seconds bound) {
    if (!pid || !process_runs(*pid)) return;
    ::kill(*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (process_runs(*pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (process_runs(*pid)) ::kill(*pid, SIGKILL);
  }

  const StandinMachine& machine_;
  fs::path state_;
  std::string cgroup_;
  // At most 15 characters, as every interface name.
  std::string bridge_ = "zt" + std::to_string(::getpid());
  bool bridge_made_ = false;
  std::optional<pid_t> dockerd_;
  std::optional<pid_t> containerd_;
};

// The image a container start needs: this machine's `true` and the libraries it loads.
const char* const kTinyImage =
    "p=/usr/bin/true; [ -x \"$p\" ] || p=/bin/true\n"
    "tar -ch -C / $( (echo \"$p\"; ldd \"$p\" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\\//) print $i }') | sed 's|^/||')\n";

TEST(MachineSetupOnARealDaemon, RestoreLeavesWhatTheDaemonSaysAsBeforeAndAContainerStarts) {
  ASSERT_EQ(::geteuid(), 0u) << "a daemon of the test's own needs root";
  const Sandbox box;
  StandinMachine machine(box, /*daemon_config=*/true, /*standins=*/false);
  OwnDaemon daemon(machine, box.root() / "own");
  const std::string problem = daemon.start();
  ASSERT_EQ(problem, "");
  const RunResult tarball = run_process({"sh", "-c", kTinyImage});
  ASSERT_TRUE(tarball.ok()) << tarball.describe();
  const RunResult imported = daemon.docker({"import", "-", "zimbrel-e2e/tiny:1"}, tarball.out);
  ASSERT_TRUE(imported.ok()) << imported.describe();
  const std::string before = daemon.settings();
  std::cout << "the daemon before the set-up: " << before;

  // Refused, then allowed: the mirror is the one setting the daemon takes; its runtime stays.
  const RunResult refused = machine.script({"engine", "--check"}, false);
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr(machine.mirror() + " made the daemon's mirror of the public registry"));
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
  for (const auto& step : std::vector<std::vector<std::string>>{{"engine"}, {"registry", "zimbrel-e2e/tiny:1"}}) {
    const RunResult done = machine.script(step, true);
    ASSERT_TRUE(done.ok()) << done.describe();
  }
  const std::string during = daemon.settings();
  EXPECT_THAT(during, HasSubstr(machine.mirror()));
  EXPECT_EQ(during.substr(0, during.find(' ')), before.substr(0, before.find(' '))) << "the default runtime stays";

  const RunResult restored = machine.script({"engine", "--restore"}, false);
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("the running daemon says its settings as before"));
  EXPECT_THAT(restored.err, HasSubstr("is as it was"));
  EXPECT_EQ(slurp(machine.daemon_config_path()), StandinMachine::kOwnConfig);
  EXPECT_EQ(daemon.settings(), before);
  std::cout << "the daemon after --restore: " << daemon.settings();
  const std::string program = fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true";
  const RunResult container = daemon.docker({"run", "--rm", "--network", "none", "zimbrel-e2e/tiny:1", program});
  EXPECT_TRUE(container.ok()) << container.describe();
  EXPECT_FALSE(fs::exists(machine.record()));
}

}  // namespace
}  // namespace zimbrel::e2e
