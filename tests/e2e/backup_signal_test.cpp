// A backup of a stopped hub, stopped by a signal, as the built program against small hubs of
// stand-in images on the real engine: the database it started is stopped again after the signal,
// never while it sets up its data, and the last line says what was left running and how to stop
// it; a hub whose database holds no data yet is backed up without starting anything. The engine
// misbehaves through a client on PATH that hands every other call on to the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The last line that holds more than white space.
std::string last_line(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
  }
  return lines.empty() ? std::string() : lines.back();
}

class BackupSignalBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    real_ = real_engine_program();
    ASSERT_FALSE(real_.empty()) << "no docker on PATH";
    shim_ = box_.root() / "shim";
    // The modes, any of them at once: "slow-dump" holds pg_dumpall back, "stop-fails" fails the
    // database's stop, "probe-fails" fails the look at the database's files, "never-ready" has
    // pg_isready never answer.
    Sandbox::write_file(shim_ / "docker",
                        "#!/bin/sh\n"
                        "mode=$(cat '" + (shim_ / "mode").string() + "')\n"
                        "case \"$mode:$*\" in\n"
                        "  *slow-dump*:*pg_dumpall*) sleep 60 ;;\n"
                        "  *stop-fails*:*' stop db') echo 'Error: the engine lost its way' >&2; exit 1 ;;\n"
                        "  *probe-fails*:*'--entrypoint test '*) echo 'Error: the engine lost its way' >&2; exit 125 ;;\n"
                        "  *never-ready*:*pg_isready*) exit 2 ;;\n"
                        "esac\n"
                        "exec '" + real_ + "' \"$@\"\n");
    fs::permissions(shim_ / "docker", fs::perms::owner_all);
    mode("none");
  }

  void mode(const std::string& modes) { Sandbox::write_file(shim_ / "mode", modes + "\n"); }

  // pimsel behind the gateway with the database and the cache, regenerated, never started.
  void make_hub(const std::string& db_image = "yormund/vaultry:latest") {
    hub_ = box_.make_folder("cut");
    StandinHub hub;
    hub.network = "zimbrel-cut-" + Sandbox::project_of(hub_);
    hub.db_image = db_image;
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile(hub));
    if (auto failed = regenerate_standin_hub(box_, hub_)) FAIL() << *failed;
  }

  RunOptions options(const std::string& limit_seconds = "") const {
    RunOptions run = in_folder(hub_);
    run.timeout = std::chrono::minutes(5);
    run.env["PATH"] = shim_.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    if (!limit_seconds.empty()) run.env["ZIMBREL_TEST_CHILD_LIMIT_SECONDS"] = limit_seconds;
    return run;
  }

  // The backup, stopped by the signal once its standard error holds `at`.
  RunResult backup_stopped(const fs::path& into, const std::string& at, int signal, const std::string& limit = "") {
    auto child = box_.start_zimbrel({"backup", into.string()}, options(limit));
    if (!child->wait_for_error(at, std::chrono::minutes(5))) {
      ADD_FAILURE() << "never printed " << at;
      return child->stop(SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return child->stop(signal, std::chrono::minutes(2));
  }

  bool database_runs() const { return !box_.compose(hub_, {"ps", "--status", "running", "-q", "db"}).out.empty(); }

  // The database started once and stopped, its data set up.
  void set_up_the_database() {
    ASSERT_TRUE(box_.compose(hub_, {"up", "-d", "db"}).ok());
    bool ready = false;
    for (int i = 0; i < 240 && !ready; ++i) {
      ready = box_.compose(hub_, {"exec", "-T", "db", "pg_isready", "-h", "127.0.0.1"}).ok();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(ready) << "the database never accepted connections";
    ASSERT_TRUE(box_.compose(hub_, {"stop"}).ok());
  }

  static std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
    return found;
  }

  Sandbox box_;
  std::string real_;
  fs::path shim_;
  fs::path hub_;
};

// A signal while a backup dumps a hub it found stopped: the database it started is stopped again,
// and the last line says so; when the stop cannot be made, it says the database was left running
// and the command that stops it, which does.
class BackupDumpSignal : public BackupSignalBase {};

TEST_F(BackupDumpSignal, TheDatabaseItStartedIsStoppedOrTheLastLineSaysHowToStopIt) {
  make_hub();
  set_up_the_database();
  struct Case {
    const char* what;
    const char* modes;
    int signal;
    std::string last;
    bool left_running;
  };
  const Case cases[] = {
      {"SIGTERM", "slow-dump", SIGTERM, "  \u2717 stopped by SIGTERM, with what it had started", false},
      {"Ctrl-C", "slow-dump", SIGINT, "  \u2717 stopped by SIGINT, with what it had started", false},
      {"SIGTERM, the stop failing", "slow-dump,stop-fails", SIGTERM,
       "  \u2717 stopped by SIGTERM; the database it had started was left running (docker compose stop failed: Error: "
       "the engine lost its way): `zimbrel stop " + hub_.string() + "` stops it",
       true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(database_runs());
    mode(c.modes);
    const fs::path into = box_.root() / ("into-" + std::to_string(round++));
    const RunResult stopped = backup_stopped(into, "docker compose exec may take up to", c.signal);
    EXPECT_EQ(stopped.exit_code, 128 + c.signal) << stopped.describe();
    EXPECT_EQ(last_line(stopped.err), c.last) << stopped.describe();
    EXPECT_THAT(stopped.err, Not(HasSubstr("The database was left running"))) << "said once, as the last line";
    EXPECT_EQ(database_runs(), c.left_running) << stopped.describe();
    EXPECT_TRUE(entries(into).empty()) << "the backup cut short leaves no folder";
    if (c.left_running) {
      mode("none");
      const RunResult stop = box_.zimbrel({"stop", hub_.string()}, options());
      EXPECT_TRUE(stop.ok()) << stop.describe();
      EXPECT_FALSE(database_runs()) << "the command the line names stops it";
    }
  }
}

// A backup of a hub whose database has never set up its data starts nothing: it says there is no
// database to dump. Where the look at the data fails, it starts the database, and a signal while
// the database sets up a new volume stops it only once that is done, within a bound: the next
// backup dumps it whole. A setup that outlasts the bound is left running, and the line says so.
class BackupWithoutData : public BackupSignalBase {};

TEST_F(BackupWithoutData, NothingIsStartedForNoDataAndNoSetUpIsCutShort) {
  // A database image whose first start takes its time setting up the data.
  const std::string image = "ze2e/vaultry-slow-" + std::to_string(::getpid()) + ":15";
  const fs::path context = box_.root() / "slow-image";
  Sandbox::write_file(context / "Dockerfile", "FROM yormund/vaultry:latest\nCOPY slow.sh /docker-entrypoint-initdb.d/\n");
  Sandbox::write_file(context / "slow.sh", "echo 'setting up slowly'\nsleep 12\n");
  RunOptions build;
  build.env["DOCKER_BUILDKIT"] = "0";
  build.timeout = std::chrono::minutes(3);
  const RunResult built = docker({"build", "-q", "-t", image, context.string()}, build);
  ASSERT_TRUE(built.ok()) << built.describe();
  // The image goes once no container of the hub uses it.
  struct Untag {
    Sandbox& box;
    std::string image;
    ~Untag() {
      box.tear_down_projects();
      (void)docker({"rmi", image});
    }
  } untag{box_, image};
  make_hub(image);
  const std::string project = Sandbox::project_of(hub_);
  const std::string volume = project + "_db_data";
  const auto db_container = [&] { return last_line(box_.compose(hub_, {"ps", "-a", "-q", "db"}).out); };

  struct Case {
    const char* what;
    const char* prepare;  // "create": the database's container and volume made, never started; "purge": both removed
    const char* modes;
    int signal;            // 0: none; else sent once the database is being waited for
    const char* limit;     // every child's limit, in seconds; empty: as built
    int exit_code;
    std::vector<std::string> said;
    std::string last;      // the last line of a run stopped by a signal
    bool left_running;
  };
  const std::string never_started =
      "there is no database to dump: the volume `db_data` does not exist yet \u2014 the hub has never been started";
  const Case cases[] = {
      {"never started", "", "none", 0, "", 0, {"skipped \u2014 " + never_started, "! " + never_started}, "", false},
      {"a volume that holds no database", "create", "none", 0, "", 0,
       {"there is no database to dump: the volume `db_data` holds no database yet"}, "", false},
      {"the look failing, a signal during the setup", "", "probe-fails", SIGTERM, "", 128 + SIGTERM,
       {"Whether the database holds data could not be told: Error: the engine lost its way",
        "The database is not running; starting it for the dump"},
       "  \u2717 stopped by SIGTERM, with what it had started", false},
      {"the next backup", "", "none", 0, "", 0, {"Wrote postgres/dump.sql", "Stopping the database again"}, "", false},
      {"the look failing, the setup outlasting the wait", "purge", "probe-fails,never-ready", SIGTERM, "10",
       128 + SIGTERM, {},
       "  \u2717 stopped by SIGTERM; the database it had started was left running, still setting up its data after "
       "10s: stopping it before it accepts connections would leave its data unusable; once it does, `zimbrel stop " +
           hub_.string() + "` stops it",
       true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mode("none");
    if (std::string(c.prepare) == "purge") {
      ASSERT_TRUE(box_.compose(hub_, {"down", "--volumes"}).ok());
      ASSERT_TRUE(box_.compose(hub_, {"create", "db"}).ok());
    } else if (std::string(c.prepare) == "create") {
      ASSERT_TRUE(box_.compose(hub_, {"create", "db"}).ok());
    }
    mode(c.modes);
    const fs::path into = box_.root() / ("into-" + std::to_string(round++));
    RunResult result;
    if (c.signal == 0) {
      result = box_.zimbrel({"backup", into.string()}, options(c.limit));
    } else {
      result = backup_stopped(into, "Waiting for the database to accept connections", c.signal, c.limit);
    }
    EXPECT_EQ(result.exit_code, c.exit_code) << result.describe();
    for (const auto& text : c.said) EXPECT_THAT(result.err, HasSubstr(text)) << result.describe();
    if (c.signal != 0) {
      EXPECT_EQ(last_line(result.err), c.last) << result.describe();
    }
    EXPECT_EQ(database_runs(), c.left_running) << result.describe();

    const std::string what(c.what);
    if (what == "never started") {
      EXPECT_EQ(db_container(), "") << "no container was made for the database";
      EXPECT_FALSE(docker({"volume", "inspect", volume}).ok()) << "no volume was made for it";
    }
    if (what == "a volume that holds no database") {
      const RunResult started = docker({"inspect", "-f", "{{.State.StartedAt}}", db_container()});
      EXPECT_THAT(started.out, HasSubstr("0001-01-01")) << "the database was never started: " << started.describe();
    }
    if (c.exit_code == 0) {
      const auto folders = entries(into);
      ASSERT_EQ(folders.size(), 1u);
      const bool dumped = fs::exists(folders.front() / "postgres" / "dump.sql");
      EXPECT_EQ(dumped, what == "the next backup");
      if (dumped) {
        EXPECT_THAT(slurp(folders.front() / "postgres" / "dump.sql"), HasSubstr("CREATE DATABASE"));
      }
    } else {
      EXPECT_TRUE(entries(into).empty());
    }
    if (c.left_running) {
      mode("none");
      const RunResult stop = box_.zimbrel({"stop", hub_.string()}, options());
      EXPECT_TRUE(stop.ok()) << stop.describe();
      EXPECT_FALSE(database_runs());
    }
  }
}

}  // namespace
}  // namespace zimbrel::e2e
