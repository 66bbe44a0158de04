// What `up`, `backup` and `restore` print on the main road, run as the built program against small
// hubs of stand-in images on the real engine: a first start warns of no database major it cannot
// have, a backup shows each copy's progress in a line or two (rewritten in place on a terminal),
// and a restore ends with the verdicts of the hub's health check, saying what it could not ask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/pty_child.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUnverifiedMajor = "the Postgres major on one of the two sides could not be read";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last line that holds more than white space.
std::string last_line(const std::string& text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(' ') != std::string::npos) return *it;
  }
  return {};
}

class BackupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }

  // pimsel behind the gateway with the database and the cache; the gateway publishes `port`
  // (none when 0). The hub is regenerated, not started.
  fs::path make_hub(int port, bool object_storage, const std::string& name = "road",
                    const std::string& postgres_password = "") {
    hub_ = box_.make_folder(name);
    StandinHub hub;
    hub.port = port;
    hub.network = "zimbrel-road-" + Sandbox::project_of(hub_);
    hub.object_storage = object_storage;
    std::string profile = standin_hub_profile(hub);
    const std::string stock = "postgres_password: pgsecret\n";
    if (!postgres_password.empty() && profile.find(stock) != std::string::npos) {
      profile.replace(profile.find(stock), stock.size(), "postgres_password: " + postgres_password + "\n");
    }
    Sandbox::write_file(hub_ / "hub_config.yaml", profile);
    if (auto failed = regenerate_standin_hub(box_, hub_)) ADD_FAILURE() << *failed;
    return hub_;
  }
  RunResult zimbrel(const std::vector<std::string>& args, std::chrono::minutes timeout = std::chrono::minutes(5)) {
    RunOptions options = in_folder(hub_);
    options.timeout = timeout;
    return box_.zimbrel(args, options);
  }
  // The backup folder a backup printed on standard output.
  fs::path backup(const fs::path& into) {
    const RunResult taken = zimbrel({"backup", into.string()});
    EXPECT_TRUE(taken.ok()) << taken.describe();
    return last_line(taken.out);
  }

  Sandbox box_;
  fs::path hub_;
};

// Each "Copying …" step of a backup's narration with the lines printed under it.
std::vector<std::pair<std::string, std::vector<std::string>>> copy_steps(const std::string& err) {
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  bool inside = false;
  for (const auto& line : lines_of(err)) {
    if (line.starts_with("  Copying the ") && line != "  Copying the deployment's configuration") {
      steps.push_back({line, {}});
      inside = true;
    } else if (line.empty() || !line.starts_with("  ")) {
      inside = false;
    } else if (inside) {
      steps.back().second.push_back(line);
    }
  }
  return steps;
}

TEST_F(BackupRoad, ANewHubStartsWithoutAMajorWarningAndBacksUpInALineOrTwoPerStore) {
  make_hub(0, true);
  const RunResult up = zimbrel({"up"});
  ASSERT_TRUE(up.ok()) << up.describe();
  EXPECT_THAT(up.err, Not(HasSubstr(kUnverifiedMajor))) << "a hub whose database never ran has no cluster to compare";

  // Without a terminal: only the last state of each copy.
  const RunResult taken = zimbrel({"backup", (box_.root() / "plain").string()});
  ASSERT_TRUE(taken.ok()) << taken.describe();
  const auto steps = copy_steps(taken.err);
  ASSERT_EQ(steps.size(), 2u) << taken.err;
  for (const auto& [step, lines] : steps) {
    // A running database may drop a file of its own while it is copied: rsync says so, and the copy
    // still succeeds.
    std::size_t states = 0;
    for (const auto& line : lines) {
      if (line.starts_with("  file has vanished: ") || line.starts_with("  rsync warning: some files vanished")) continue;
      // The copy's time limit, said before it starts.
      if (line.find(" may take up to ") != std::string::npos) continue;
      EXPECT_THAT(line, HasSubstr("100%")) << step << "\n" << taken.err;
      ++states;
    }
    EXPECT_GE(states, 1u) << step << "\n" << taken.err;
    EXPECT_LE(states, 2u) << step << "\n" << taken.err;
    EXPECT_LE(lines.size(), states + 6) << step << "\n" << taken.err;
  }
  EXPECT_THAT(taken.err, Not(HasSubstr("\x1b[2K")));

  // On a terminal: the copy's line is rewritten in place, the carriage return and the line
  // cleared before each state, and ended once when the next step begins.
  PtyChild child(box_, {"backup", (box_.root() / "live").string()}, hub_);
  ASSERT_EQ(child.wait(std::chrono::minutes(5)), 0) << child.shown();
  bool rewritten = false;
  for (const auto& line : lines_of(child.shown())) {
    std::size_t clears = 0;
    for (std::size_t at = line.find("\x1b[2K"); at != std::string::npos; at = line.find("\x1b[2K", at + 1)) ++clears;
    if (clears >= 2 && line.find("%") != std::string::npos) rewritten = true;
  }
  EXPECT_TRUE(rewritten) << "one line shows several states of a copy:\n" << child.shown();
  EXPECT_THAT(child.shown(), HasSubstr("Backup written to "));
}

TEST_F(BackupRoad, ARestoreOfAHubThatPublishesNoPortSaysWhatItCouldNotAsk) {
  make_hub(0, false);
  ASSERT_TRUE(zimbrel({"up"}).ok());
  // Both commands name the hub by a folder relative to where they run.
  RunOptions beside = in_folder(hub_.parent_path());
  beside.timeout = std::chrono::minutes(8);
  const RunResult taken = box_.zimbrel({"backup", "backups", "--in", hub_.filename().string()}, beside);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  const fs::path folder = hub_.parent_path() / last_line(taken.out);

  const RunResult restored =
      box_.zimbrel({"restore", folder.string(), "--yes", "--in", hub_.filename().string()}, beside);
  EXPECT_EQ(restored.exit_code, 0) << restored.describe();
  EXPECT_THAT(restored.err, Not(HasSubstr("taken from a different hub"))) << "the backup names this hub's folder";
  EXPECT_THAT(restored.err, HasSubstr("  \u2713 db: accepts connections\n"));
  EXPECT_THAT(restored.err, HasSubstr("The services were not asked: this hub publishes no port on this machine"));
  EXPECT_THAT(restored.err, Not(HasSubstr("services answer.")));
  EXPECT_EQ(last_line(restored.err),
            "  ! Restored, and 1 of 2 answer; not checked: pimsel (not asked: this hub publishes no port on this "
            "machine)");
  // Nothing but the database was seen to work: the copy of the data it replaced stays, and says so.
  const RunResult kept = docker({"volume", "ls", "-q", "--filter", "name=" + Sandbox::project_of(hub_) + "_before_restore_"});
  const auto volumes = lines_of(kept.out);
  ASSERT_FALSE(volumes.empty()) << kept.describe();
  EXPECT_THAT(restored.err, HasSubstr(volumes.size() == 1 ? "the data this restore replaced is kept in the volume `"
                                                            : "the data this restore replaced is kept in the volumes `"));
  EXPECT_THAT(restored.err, HasSubstr("once the hub works as it should, remove "));
  EXPECT_THAT(restored.err, HasSubstr("(`zimbrel destroy` removes them with the hub)"));
  const auto removal = restored.err.find("`docker volume rm ");
  ASSERT_NE(removal, std::string::npos) << restored.err;
  const std::string command = restored.err.substr(removal + 1, restored.err.find('`', removal + 1) - removal - 1);
  for (const auto& volume : volumes) {
    EXPECT_THAT(restored.err, HasSubstr("`" + volume + "`"));
    EXPECT_THAT(command, HasSubstr(" " + volume));
  }
  std::vector<std::string> rm{"volume", "rm"};
  rm.insert(rm.end(), volumes.begin(), volumes.end());
  EXPECT_TRUE(docker(rm).ok());
}

TEST_F(BackupRoad, ARestoreWhoseDatabaseIsStoppedAfterTheReplayFails) {
  make_hub(free_port(), false);
  ASSERT_TRUE(zimbrel({"up"}).ok());
  const fs::path folder = backup(box_.root() / "backups");
  ASSERT_FALSE(folder.empty());

  RunOptions options = in_folder(hub_);
  // The test build takes the limit of the containers' settling from here; it is 120 seconds otherwise,
  // all of which a stopped database would be waited for.
  options.env["ZIMBREL_TEST_SETTLE_LIMIT_SECONDS"] = "20";
  auto child = box_.start_zimbrel({"restore", folder.string(), "--yes"}, options);
  ASSERT_TRUE(child->wait_for_error("Checking that the services answer", std::chrono::minutes(5)));
  const RunResult stopped = box_.compose(hub_, {"stop", "db"});
  ASSERT_TRUE(stopped.ok()) << stopped.describe();
  const RunResult restored = child->wait(std::chrono::minutes(6));
  EXPECT_EQ(restored.exit_code, 1) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("  \u2717 db: "));
  EXPECT_THAT(restored.err, HasSubstr("  \u2713 pimsel: answered 200"));
  EXPECT_THAT(restored.err, Not(HasSubstr("services answer.")));
  EXPECT_EQ(last_line(restored.err), "  \u2717 restored, but not every service is healthy \u2014 see above");
}

// A stopped hub's database is started for the dump and stopped again; whatever starts it again
// before or while its files are copied makes the raw copy one of a running server, which a raw
// restore then refuses. The engine's client on PATH starts the database just as the copy begins.
TEST_F(BackupRoad, ARawCopyIsCleanOnlyWhenTheDatabaseStayedStoppedThroughIt) {
  make_hub(0, false);
  ASSERT_TRUE(zimbrel({"up"}).ok());
  const std::string project = Sandbox::project_of(hub_);
  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  const fs::path shim = box_.root() / "shim";
  const std::string database = "$('" + real + "' ps -aq --filter label=com.docker.compose.project=" + project +
                               " --filter label=com.docker.compose.service=db)";
  Sandbox::write_file(shim / "docker",
                      "#!/bin/sh\n"
                      "case \"$*\" in *target=/source,ro*instrumentisto/rsync-ssh:alpine*)\n"
                      "  mode=$(cat '" + (shim / "mode").string() + "')\n"
                      "  [ \"$mode\" = none ] || '" + real + "' start " + database + " >/dev/null\n"
                      "  if [ \"$mode\" = start-stop ]; then '" + real + "' \"$@\"; code=$?; '" + real + "' stop " +
                          database + " >/dev/null; exit $code; fi ;;\n"
                      "esac\n"
                      "exec '" + real + "' \"$@\"\n");
  fs::permissions(shim / "docker", fs::perms::owner_all);
  RunOptions options = in_folder(hub_);
  options.timeout = std::chrono::minutes(5);
  options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");

  const std::string torn = "postgres/data was copied from a running server; use postgres/dump.sql to restore.";
  struct Case {
    const char* mode;
    bool clean;
  };
  for (const Case& c : {Case{"none", true}, Case{"start", false}, Case{"start-stop", false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(box_.compose(hub_, {"stop"}).ok());
    Sandbox::write_file(shim / "mode", std::string(c.mode) + "\n");
    const RunResult taken = box_.zimbrel({"backup", (box_.root() / "backups").string()}, options);
    ASSERT_TRUE(taken.ok()) << taken.describe();
    EXPECT_THAT(taken.err, HasSubstr("The database is not running; starting it for the dump"));
    const fs::path folder = last_line(taken.out);
    const std::string manifest = slurp(folder / "manifest.json");
    EXPECT_THAT(manifest, HasSubstr("\"postgres_copied\": true"));
    EXPECT_EQ(manifest.find(torn) == std::string::npos, c.clean) << manifest;
    EXPECT_EQ(taken.err.find("  ! " + torn) == std::string::npos, c.clean) << taken.err;
    if (!c.clean) {
      const RunResult refused = zimbrel({"restore", folder.string(), "--raw", "--yes"});
      EXPECT_EQ(refused.exit_code, 1) << refused.describe();
      EXPECT_THAT(refused.err, HasSubstr("postgres/data was copied from a running server and may be torn"));
      EXPECT_THAT(refused.err, Not(HasSubstr("Stopping the hub")));
    }
  }
}

// A backup says only what happened and leaves nothing it started or wrote when it does not end:
// after a restore that ended it says nothing of one cut short; a database wait that fails, or a
// signal while it copies, leaves the database stopped as found and no backup folder; a `compose ps`
// that fails stops it before it starts anything. The engine misbehaves through a client on PATH.
TEST_F(BackupRoad, ABackupSaysWhatHappenedAndLeavesNothingItStartedBehind) {
  make_hub(0, false);
  const std::string project = Sandbox::project_of(hub_);
  const std::string real = real_engine_program();
  ASSERT_FALSE(real.empty()) << "no docker on PATH";
  const fs::path shim = box_.root() / "shim";
  // "slow" copies at 2 MB/s, so that the copy is still writing when the signal comes.
  Sandbox::write_file(shim / "docker",
                      "#!/bin/sh\n"
                      "mode=$(cat '" + (shim / "mode").string() + "')\n"
                      "case \"$mode:$*\" in\n"
                      "  ps-fails:*' ps --status running -q db') echo 'Error: the engine lost its way' >&2; exit 1 ;;\n"
                      "  not-ready:*pg_isready*) exit 2 ;;\n"
                      "  slow:*instrumentisto/rsync-ssh:alpine*)\n"
                      "    for a in \"$@\"; do shift; set -- \"$@\" \"$a\";\n"
                      "      [ \"$a\" = --no-inc-recursive ] && set -- \"$@\" --bwlimit=2000; done ;;\n"
                      "esac\n"
                      "exec '" + real + "' \"$@\"\n");
  fs::permissions(shim / "docker", fs::perms::owner_all);
  RunOptions options = in_folder(hub_);
  options.timeout = std::chrono::minutes(5);
  options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  const auto database_runs = [&] { return !box_.compose(hub_, {"ps", "--status", "running", "-q", "db"}).out.empty(); };
  const auto kept_copies = [&] {
    return lines_of(docker({"volume", "ls", "-q", "--filter", "name=" + project + "_before_restore_"}).out);
  };

  // The database started once, as a first start of the hub does, so that there is data to dump.
  ASSERT_TRUE(box_.compose(hub_, {"up", "-d", "db"}).ok());
  bool ready = false;
  for (int i = 0; i < 240 && !ready; ++i) {
    ready = box_.compose(hub_, {"exec", "-T", "db", "pg_isready", "-h", "127.0.0.1"}).ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(ready) << "the database never accepted connections";
  ASSERT_TRUE(box_.compose(hub_, {"stop"}).ok());

  // A restore that ended with the data whole but the services not asked keeps the copy it made.
  Sandbox::write_file(shim / "mode", "none\n");
  const fs::path earlier = backup(box_.root() / "earlier");
  ASSERT_FALSE(earlier.empty());
  const RunResult restored = zimbrel({"restore", earlier.string(), "--yes"}, std::chrono::minutes(8));
  ASSERT_TRUE(restored.ok()) << restored.describe();
  ASSERT_FALSE(kept_copies().empty()) << restored.describe();
  EXPECT_FALSE(fs::exists(hub_ / ".zimbrel" / "restore.json"))
      << "a restore that ended leaves no record that any release takes for one cut short";
  const RunResult status = zimbrel({"status"});
  EXPECT_THAT(status.err, HasSubstr("The data from before a restore of this hub from " + earlier.string() +
                                    " is kept in the volume"))
      << status.describe();

  struct Case {
    const char* what;
    const char* mode;
    int signal;  // sent once the database's files are being copied; 0: none
    int exit_code;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  const std::string unfinished = "while a restore of the hub";
  const Case cases[] = {
      {"after a restore that ended", "none", 0, 0, {"Backup written to"}, {unfinished, "was cut short"}},
      {"the database wait failing", "not-ready", 0, 1,
       {"The database is not running; starting it for the dump", "the database did not become ready within 20 seconds",
        "Stopping the database again"},
       {"Backup written to"}},
      {"Ctrl-C while copying", "slow", SIGINT, 128 + SIGINT, {"stopped by SIGINT"}, {"Backup written to"}},
      {"SIGTERM while copying", "slow", SIGTERM, 128 + SIGTERM, {"stopped by SIGTERM"}, {"Backup written to"}},
      {"Ctrl-C while copying, again", "slow", SIGINT, 128 + SIGINT, {}, {"Backup written to"}},
      {"SIGTERM while copying, again", "slow", SIGTERM, 128 + SIGTERM, {}, {"Backup written to"}},
      {"Ctrl-C while copying, a third time", "slow", SIGINT, 128 + SIGINT, {}, {"Backup written to"}},
      {"SIGTERM while copying, a third time", "slow", SIGTERM, 128 + SIGTERM, {}, {"Backup written to"}},
      {"compose ps failing", "ps-fails", 0, 1, {"docker compose ps failed: Error: the engine lost its way"},
       {"starting it for the dump", "Backup written to"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(box_.compose(hub_, {"stop"}).ok());
    Sandbox::write_file(shim / "mode", std::string(c.mode) + "\n");
    const fs::path into = box_.root() / ("into-" + std::to_string(round++));
    RunOptions run = options;
    // The test build takes every child's limit, the database wait's too, from here.
    if (std::string(c.mode) == "not-ready") run.env["ZIMBREL_TEST_CHILD_LIMIT_SECONDS"] = "20";
    RunResult result;
    if (c.signal == 0) {
      result = box_.zimbrel({"backup", into.string()}, run);
    } else {
      auto child = box_.start_zimbrel({"backup", into.string()}, run);
      ASSERT_TRUE(child->wait_for_error("Copying the database files", std::chrono::minutes(5)))
          << child->stop(SIGKILL).describe();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      result = child->stop(c.signal, std::chrono::minutes(1));
    }
    EXPECT_EQ(result.exit_code, c.exit_code) << result.describe();
    for (const auto& text : c.said) EXPECT_THAT(result.err, HasSubstr(text)) << result.describe();
    for (const auto& text : c.not_said) EXPECT_THAT(result.err, Not(HasSubstr(text))) << result.describe();
    EXPECT_FALSE(database_runs()) << "the database is left stopped, as the backup found it";
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(into, ec)) folders.push_back(entry.path());
    if (c.exit_code == 0) {
      ASSERT_EQ(folders.size(), 1u);
      const std::string manifest = slurp(folders.front() / "manifest.json");
      EXPECT_THAT(manifest, Not(HasSubstr("restore_cut_short")));
      EXPECT_THAT(manifest, Not(HasSubstr(unfinished)));
    } else {
      EXPECT_TRUE(folders.empty()) << folders.front();
    }
  }
  std::vector<std::string> rm{"volume", "rm"};
  for (const auto& volume : kept_copies()) rm.push_back(volume);
  if (rm.size() > 2) {
    EXPECT_TRUE(docker(rm).ok());
  }
}

// A backup of another hub restored twice: each run ends with the services answering and the rows
// whole, and neither leaves a record or a copy of the replaced data behind.
TEST_F(BackupRoad, ARestoreOfAnotherHubsBackupRunTwiceEndsWholeBothTimes) {
  const fs::path other = make_hub(free_port(), false, "other");
  ASSERT_TRUE(zimbrel({"up"}).ok());
  const auto sql = [&](const fs::path& hub, const std::string& statement) {
    return box_.compose(hub, {"exec", "-T", "db", "psql", "-v", "ON_ERROR_STOP=1", "-U", "postgres", "-At", "-c",
                              statement});
  };
  ASSERT_TRUE(sql(other, "CREATE TABLE carried AS SELECT n FROM generate_series(1, 500) AS n").ok());
  const fs::path folder = backup(box_.root() / "backups");
  ASSERT_FALSE(folder.empty());

  // Each hub has a password of its own, which the other hub's dump does not know.
  const fs::path hub = make_hub(free_port(), false, "here", "heresecret");
  ASSERT_TRUE(zimbrel({"up"}).ok());
  const std::string project = Sandbox::project_of(hub);
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    const RunResult restored = zimbrel({"restore", folder.string(), "--yes"}, std::chrono::minutes(8));
    EXPECT_EQ(restored.exit_code, 0) << restored.describe();
    EXPECT_THAT(restored.err, HasSubstr("this backup was taken from a different hub"));
    EXPECT_THAT(last_line(restored.err), ::testing::StartsWith("  \u2713 Restored, and all ")) << restored.describe();
    EXPECT_EQ(sql(hub, "SELECT count(*) FROM carried").out, "500\n");
    EXPECT_FALSE(fs::exists(hub / ".zimbrel" / "restore.json"));
    EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", "name=" + project + "_before_restore_"}).out, "")
        << "a restore that succeeded keeps no copy";
  }
}

// A backup into a disk too small for it fails where it writes, names that file in the backup, and
// leaves nothing of itself behind.
class BackupTargetDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    disk_ = box_.root() / "small-disk";
    fs::create_directories(disk_);
    const RunResult mounted = run_process({"mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", disk_.string()});
    if (!mounted.ok()) GTEST_SKIP() << "a small disk needs a tmpfs mount, which only root may make: " << mounted.describe();
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      const RunResult unmounted = run_process({"umount", disk_.string()});
      EXPECT_TRUE(unmounted.ok()) << unmounted.describe();
    }
  }

  Sandbox box_;
  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(BackupTargetDisk, AFullDiskIsNamedAndTheUnfinishedBackupRemoved) {
  const fs::path hub = box_.make_folder("tight");
  Sandbox::write_file(hub / "hub_config.yaml", standin_hub_profile(StandinHub{}));
  Sandbox::write_file(hub / "configs" / "large.yaml", "# " + std::string(200000, 'x') + "\n");
  const RunResult taken = box_.zimbrel({"backup", disk_.string()}, in_folder(hub));
  EXPECT_EQ(taken.exit_code, 1) << taken.describe();
  EXPECT_EQ(taken.out, "");
  const std::string full = ": " + std::make_error_code(std::errc::no_space_on_device).message();
  EXPECT_THAT(taken.err, HasSubstr("/deployment/configs/large.yaml" + full)) << taken.err;
  EXPECT_THAT(taken.err, HasSubstr(disk_.string() + "/" + Sandbox::project_of(hub) + "-backup-"))
      << "the file in the backup is named";
  EXPECT_THAT(taken.err, Not(HasSubstr((hub / "configs" / "large.yaml").string()))) << "not the hub's own";
  EXPECT_THAT(taken.err, HasSubstr(" was removed")) << taken.err;
  EXPECT_TRUE(fs::is_empty(disk_)) << "nothing of the unfinished backup is left";
}

}  // namespace
}  // namespace zimbrel::e2e
