// `update` and `rollback` run as the built program against the real engine and the local registry:
// a hub whose pimsel follows a tag in a repository of its own, which the test moves from release 1
// to release 2 of the stand-in image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A hub running the given pimsel behind the gateway, with its database and cache.
std::string hub_profile(int port, const std::string& network, const std::string& pimsel) {
  StandinHub hub;
  hub.port = port;
  hub.network = network;
  hub.services = standin_service_block("pimsel", pimsel);
  return standin_hub_profile(hub);
}

class UpdateHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    image_ = registry_address() + "/ze2eupdate" + std::to_string(::getpid()) + "/pimsel:1";
    push("yormund/pimsel:7");
    hub_ = box_.make_folder("hub");
    Sandbox::write_file(hub_ / "hub_config.yaml",
                        hub_profile(published_port(), "zimbrel-update-" + Sandbox::project_of(hub_), image_));
    const auto failed = regenerate_standin_hub(box_, hub_);
    ASSERT_FALSE(failed) << *failed;
    const RunResult up = zimbrel({"up"});
    ASSERT_TRUE(up.ok()) << up.describe();
  }
  void TearDown() override {
    box_.tear_down_projects();
    docker({"rmi", "-f", image_});
  }
  // The gateway's port on this machine; 0 publishes none.
  virtual int published_port() const { return free_port(); }
  void push(const std::string& source) {
    ASSERT_TRUE(docker({"tag", source, image_}).ok());
    const RunResult pushed = docker({"push", "-q", image_});
    ASSERT_TRUE(pushed.ok()) << pushed.describe();
  }
  RunResult zimbrel(const std::vector<std::string>& args) const {
    RunOptions options = in_folder(hub_);
    options.timeout = std::chrono::minutes(6);
    return box_.zimbrel(args, options);
  }
  nlohmann::json lock() const { return nlohmann::json::parse(slurp(hub_ / "hub_lock.json"), nullptr, false); }

  // The image id of each service's running container, from two engine runs (the hub's one-off job
  // containers left out).
  std::map<std::string, std::string> running_images() const {
    std::map<std::string, std::string> images;
    const RunResult ids = docker({"ps", "-q", "--no-trunc", "--filter", "status=running", "--filter",
                                  "label=com.docker.compose.project=" + Sandbox::project_of(hub_), "--filter",
                                  "label=com.docker.compose.oneoff=False"});
    std::vector<std::string> args{"inspect", "--format", "{{index .Config.Labels \"com.docker.compose.service\"}}|{{.Image}}"};
    std::stringstream listed(ids.out);
    for (std::string id; std::getline(listed, id);)
      if (!trimmed(id).empty()) args.push_back(trimmed(id));
    return args.size() == 3 ? images : key_value_rows(docker(args).out);
  }
  // The repository digests of each image id, from one engine run.
  static std::map<std::string, std::string> repo_digests(const std::map<std::string, std::string>& images) {
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}|{{json .RepoDigests}}"};
    for (const auto& [service, image] : images) args.push_back(image);
    return args.size() == 4 ? std::map<std::string, std::string>{} : key_value_rows(docker(args).out);
  }
  // The `key|value` lines of an engine listing.
  static std::map<std::string, std::string> key_value_rows(const std::string& text) {
    std::map<std::string, std::string> rows;
    std::stringstream lines(text);
    for (std::string row; std::getline(lines, row);) {
      const auto bar = row.find('|');
      if (bar != std::string::npos) rows[row.substr(0, bar)] = trimmed(row.substr(bar + 1));
    }
    return rows;
  }
  // The id of the image the service's container runs: unlike its list of repository digests, which
  // grows as other tests push the same build under their own names, it names one build.
  std::string running_image(const std::string& service) const {
    const auto images = running_images();
    const auto found = images.find(service);
    return found == images.end() ? "not running" : found->second;
  }
  // Every pinned service that runs, runs the build its pin names.
  void expect_running_builds_match_the_lock() const {
    const auto pins = lock()["pins"];
    ASSERT_TRUE(pins.is_object()) << lock().dump(2);
    const auto images = running_images();
    const auto digests = repo_digests(images);
    for (const auto& [service, pin] : pins.items()) {
      if (!pin["digest"].is_string()) continue;
      const auto image = images.find(service);
      if (image == images.end()) continue;
      const auto running = digests.find(image->second);
      ASSERT_NE(running, digests.end()) << service << " runs " << image->second;
      EXPECT_THAT(running->second, HasSubstr(pin["digest"].get<std::string>())) << service;
    }
    EXPECT_TRUE(images.contains("pimsel")) << "pimsel runs";
  }
  std::string version_label(const std::string& service) const {
    const RunResult id = box_.compose(hub_, {"ps", "-q", service});
    const RunResult image = docker({"inspect", "--format", "{{.Image}}", trimmed(id.out)});
    const RunResult label = docker(
        {"image", "inspect", "--format", "{{index .Config.Labels \"org.opencontainers.image.version\"}}", trimmed(image.out)});
    return trimmed(label.out);
  }

  // The migrations pimsel's database records, in order.
  std::string migrations() const {
    const RunResult rows = box_.compose(hub_, {"exec", "-T", "db", "psql", "-U", "postgres", "-d", "pimsel_main", "-At",
                                               "-c", "SELECT name FROM standin_migrations ORDER BY name"});
    EXPECT_TRUE(rows.ok()) << rows.describe();
    return trimmed(rows.out);
  }
  void write_lock(const nlohmann::json& lock) const {
    Sandbox::write_file(hub_ / "hub_lock.json", lock.dump(2) + "\n");
  }
  // The files an update must leave as they were when it fails before anything is replaced.
  std::map<std::string, std::string> hub_files() const {
    return {{"hub_config.yaml", slurp(hub_ / "hub_config.yaml")},
            {"docker-compose.yaml", slurp(hub_ / "docker-compose.yaml")}};
  }
  // `update --yes --no-backup` with a docker program on PATH that runs `answer` (a shell command)
  // for every call whose arguments hold `pattern`, and passes every other call to the engine's own.
  RunResult update_with_docker_shim(const std::string& pattern, const std::string& answer) const {
    const RunResult which = run_process({"sh", "-c", "command -v docker"});
    if (!which.ok()) return which;
    const fs::path shim = box_.root() / "shim";
    Sandbox::write_file(shim / "docker", "#!/bin/sh\ncase \" $* \" in *\"" + pattern + "\"*) " + answer +
                                             " ;; esac\nexec '" + trimmed(which.out) + "' \"$@\"\n");
    fs::permissions(shim / "docker", fs::perms::owner_all);
    RunOptions options = in_folder(hub_);
    options.timeout = std::chrono::minutes(6);
    options.env["PATH"] = shim.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    return box_.zimbrel({"update", "--yes", "--no-backup"}, options);
  }
  std::unique_ptr<Child> start_update() const {
    RunOptions options = in_folder(hub_);
    return box_.start_zimbrel({"update", "--yes", "--no-backup"}, options);
  }

  Sandbox box_;
  fs::path hub_;
  std::string image_;
};

TEST_F(UpdateHub, ChecksMovesToTheNewBuildByDigestAndRollsBack) {
  expect_running_builds_match_the_lock();
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  const std::string first_pin = lock()["pins"]["pimsel"]["digest"];

  const RunResult nothing = zimbrel({"update", "--check"});
  ASSERT_TRUE(nothing.ok()) << nothing.describe();
  // The infrastructure's registries may be out of reach from here: then nothing is claimed of it.
  if (nothing.err.find("could not check") != std::string::npos) {
    EXPECT_THAT(nothing.err, HasSubstr("could not be checked: "));
    EXPECT_THAT(nothing.err, Not(HasSubstr("Everything is up to date.")));
  } else {
    EXPECT_THAT(nothing.err, HasSubstr("Everything is up to date."));
  }

  push("yormund/pimsel:8");
  const RunResult json = zimbrel({"--json", "update", "--check"});
  ASSERT_TRUE(json.ok()) << json.describe();
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  bool found = false;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u) << row.dump();
    if (row["service"] != "pimsel") continue;
    found = true;
    EXPECT_EQ(row["image"], image_);
    EXPECT_EQ(row["state"], "newer");
    EXPECT_TRUE(row["remote_digest"].is_string());
    EXPECT_NE(row["remote_digest"], first_pin);
  }
  EXPECT_TRUE(found) << json.out;
  const RunResult refused = zimbrel({"--json", "update"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("--json reports; pass --check with it, or drop --json to apply"));

  const RunResult preview = zimbrel({"update", "--check"});
  ASSERT_TRUE(preview.ok()) << preview.describe();
  EXPECT_THAT(preview.err, HasSubstr("1 would be updated: pimsel"));
  EXPECT_THAT(preview.err, HasSubstr("7.0.0 \u2192 8.0.0"));
  EXPECT_THAT(preview.err, HasSubstr("0008_pimsel_release_8.sql"));
  EXPECT_EQ(version_label("pimsel"), "7.0.0") << "the preview changed nothing that runs";
  EXPECT_FALSE(fs::exists(hub_ / ".zimbrel" / "preview"));

  const RunResult offline = zimbrel({"update", "--no-backup"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_THAT(offline.err, HasSubstr("this restarts pimsel. Pass --yes to confirm."));

  const RunResult updated = zimbrel({"update", "--yes", "--no-backup"});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_THAT(updated.err, HasSubstr("Migrating pimsel's database"));
  EXPECT_THAT(updated.err, HasSubstr("\u2713 pimsel updated"));
  EXPECT_THAT(updated.err, HasSubstr("All services answer."));
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
  EXPECT_NE(lock()["pins"]["pimsel"]["digest"], first_pin);
  expect_running_builds_match_the_lock();
  const auto history = lock()["history"];
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.back()["reason"], "updated");

  const RunResult plan = zimbrel({"--json", "rollback"});
  ASSERT_TRUE(plan.ok()) << plan.describe();
  const auto record = nlohmann::json::parse(plan.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << plan.out;
  EXPECT_EQ(record["reason"], "before update");
  ASSERT_EQ(record["changes"].size(), 1u) << plan.out;
  EXPECT_EQ(record["changes"][0]["to"], image_ + "@" + first_pin);
  EXPECT_TRUE(record["backup"].is_null());

  // Without a backup there is no data to put back: refused before anything is written.
  const std::string before_refusal = slurp(hub_ / "hub_lock.json");
  const RunResult with_data = zimbrel({"rollback", "--with-data", "--yes"});
  EXPECT_EQ(with_data.exit_code, 1) << with_data.describe();
  EXPECT_THAT(with_data.err, HasSubstr("no backup was taken before that update, so there is no data to put back"));
  EXPECT_EQ(slurp(hub_ / "hub_lock.json"), before_refusal);
  EXPECT_EQ(version_label("pimsel"), "8.0.0");

  const RunResult rolled = zimbrel({"rollback", "--yes"});
  ASSERT_TRUE(rolled.ok()) << rolled.describe();
  EXPECT_THAT(rolled.err, HasSubstr("Rolled pimsel back."));
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  EXPECT_EQ(lock()["pins"]["pimsel"]["digest"], first_pin);
  EXPECT_TRUE(lock()["frozen"].contains("pimsel"));
  expect_running_builds_match_the_lock();

  // Frozen where it was put back: the next update leaves it alone.
  // No registry answers for the infrastructure here, so nothing else could be checked: the check
  // says so and fails, with pimsel shown frozen.
  const RunResult frozen = zimbrel({"update", "--check"});
  EXPECT_EQ(frozen.exit_code, 1) << frozen.describe();
  EXPECT_THAT(frozen.err, ::testing::ContainsRegex("pimsel +frozen"));
  EXPECT_THAT(frozen.err, HasSubstr("not one image of this hub could be checked"));
}

// Generations named above the clock (a clock set back, a copy from elsewhere) neither take the
// update's name nor push its copy out: the rollback finds the files it names.
TEST_F(UpdateHub, GenerationsNamedAboveTheClockLeaveTheUpdatesCopyForTheRollback) {
  const fs::path generations = hub_ / ".zimbrel" / "generations";
  for (const char* name : {"9000000000", "9000000001", "9000000002", "9000000003", "9000000004"})
    fs::create_directories(generations / name);
  push("yormund/pimsel:8");
  const RunResult updated = zimbrel({"update", "--yes", "--no-backup"});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
  const auto history = lock()["history"];
  ASSERT_GE(history.size(), 2u) << history.dump(2);
  const auto& before = history[history.size() - 2];
  EXPECT_EQ(before["reason"], "before update");
  EXPECT_EQ(before["files"], "9000000005") << "the next name above the highest one there";
  EXPECT_TRUE(fs::exists(generations / "9000000005" / "generation.json"));

  const RunResult rolled = zimbrel({"rollback", "--yes"});
  ASSERT_TRUE(rolled.ok()) << rolled.describe();
  EXPECT_THAT(rolled.err, HasSubstr("Rolled pimsel back."));
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
}

// The update backs the hub up first and records where; `rollback --with-data` puts the images back
// and then the data, through the restore.
TEST_F(UpdateHub, BacksUpFirstAndRollbackWithDataPutsTheDataBack) {
  const std::string before = migrations();
  EXPECT_THAT(before, HasSubstr("0007_pimsel_release_7.sql"));
  EXPECT_THAT(before, Not(HasSubstr("0008")));
  push("yormund/pimsel:8");

  // Without a copy of its files the update has no way back: it stops before anything moves.
  const auto files = hub_files();
  fs::remove_all(hub_ / ".zimbrel" / "generations");
  Sandbox::write_file(hub_ / ".zimbrel" / "generations", "in the way\n");
  const RunResult unsafe = zimbrel({"update", "--yes", "--no-backup"});
  EXPECT_EQ(unsafe.exit_code, 1) << unsafe.describe();
  EXPECT_THAT(unsafe.err, HasSubstr("could not keep a copy of this hub's files"));
  EXPECT_THAT(unsafe.err, HasSubstr("Nothing was changed."));
  EXPECT_EQ(hub_files(), files);
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  fs::remove(hub_ / ".zimbrel" / "generations");

  const fs::path backups = box_.root() / "backups";
  const RunResult updated = zimbrel({"update", "--yes", "--backup-into", backups.string()});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_THAT(updated.err, HasSubstr("Backing up into " + backups.string() + " first"));
  EXPECT_THAT(updated.err, HasSubstr("All services answer."));
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
  EXPECT_THAT(migrations(), HasSubstr("0008_pimsel_release_8.sql"));
  expect_running_builds_match_the_lock();
  const auto history = lock()["history"];
  ASSERT_GE(history.size(), 2u) << history.dump(2);
  const auto& recorded = history[history.size() - 2];
  ASSERT_TRUE(recorded["backup"].is_string()) << history.dump(2);
  const std::string backup = recorded["backup"];
  EXPECT_TRUE(fs::path(backup).parent_path() == backups) << backup;
  EXPECT_TRUE(fs::is_regular_file(fs::path(backup) / "manifest.json"));
  EXPECT_TRUE(recorded["files"].is_string());
  EXPECT_THAT(updated.err, HasSubstr("If this update goes wrong: zimbrel restore " + backup));

  const RunResult rolled = zimbrel({"rollback", "--with-data", "--yes"});
  ASSERT_TRUE(rolled.ok()) << rolled.describe();
  EXPECT_THAT(rolled.err, HasSubstr("Rolled pimsel back."));
  EXPECT_THAT(rolled.err, HasSubstr("Putting the data back from the backup taken before that update."));
  EXPECT_THAT(rolled.err, HasSubstr("Restored, and all"));
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  EXPECT_EQ(migrations(), before);
  expect_running_builds_match_the_lock();
}

// A release whose migration fails leaves the hub on the builds and files it had; the data as it
// was comes back from the backup the update took, which the failure names.
TEST_F(UpdateHub, AFailedMigrationPutsEverythingBack) {
  const std::string before = migrations();
  const auto files = hub_files();
  const auto pins = lock()["pins"];
  const std::string running = running_image("pimsel");
  push("yormund/pimsel-failing:8");

  const fs::path backups = box_.root() / "backups";
  const RunResult failed = zimbrel({"update", "--yes", "--backup-into", backups.string()});
  EXPECT_EQ(failed.exit_code, 1) << failed.describe();
  EXPECT_THAT(failed.err, HasSubstr("the database of `pimsel` could not be migrated to its new release"));
  EXPECT_THAT(failed.err, HasSubstr("0009_pimsel_breaks.sql failed"));
  EXPECT_THAT(failed.err, HasSubstr("this hub's files are as they were"));
  EXPECT_THAT(failed.err, Not(HasSubstr("pimsel updated")));

  EXPECT_EQ(hub_files(), files);
  EXPECT_EQ(lock()["pins"], pins);
  EXPECT_EQ(running_image("pimsel"), running) << "pimsel runs the build it ran";
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  expect_running_builds_match_the_lock();
  EXPECT_TRUE(lock()["unfinished"].is_null()) << lock().dump(2);

  // What the migration did before it failed stays, as the failure says; the backup puts it back.
  EXPECT_THAT(migrations(), HasSubstr("0008_pimsel_release_8.sql"));
  const auto history = lock()["history"];
  ASSERT_FALSE(history.empty());
  ASSERT_TRUE(history.back()["backup"].is_string()) << history.dump(2);
  const std::string backup = history.back()["backup"];
  EXPECT_THAT(failed.err, HasSubstr("The backup taken before this update: zimbrel restore " + backup + "\n"));
  const RunResult restored = zimbrel({"restore", backup, "--yes"});
  ASSERT_TRUE(restored.ok()) << restored.describe();
  EXPECT_EQ(migrations(), before);
  expect_running_builds_match_the_lock();
}

// An update killed while it migrates, and one killed while it recreates a service, are each
// finished by the next update: the layout step they were moving through stays written down until
// the services run the builds they were moved to.
TEST_F(UpdateHub, AnUpdateKilledMidWayIsFinishedByTheNext) {
  // Killed while it migrates, the database is migrated again; killed after, it is not.
  for (const auto& [release, version, kill_at, migrates] :
       {std::tuple{"yormund/pimsel:8", "8.0.0", "Migrating pimsel's database", true},
        std::tuple{"yormund/pimsel:7", "7.0.0", "Updating pimsel\u2026", false}}) {
    SCOPED_TRACE(kill_at);
    push(release);
    // Files from the layout before the newest: the update moves them, and writes that down.
    auto record = lock();
    record["layout"] = 6;
    write_lock(record);

    auto child = start_update();
    ASSERT_TRUE(child->wait_for_error(kill_at, std::chrono::minutes(4))) << child->stop(9).describe();
    const RunResult killed = child->stop(9);
    EXPECT_EQ(killed.exit_code, 128 + 9) << killed.describe();
    EXPECT_EQ(lock()["unfinished"], nlohmann::json::array({7})) << lock().dump(2);

    const RunResult finished = zimbrel({"update", "--yes", "--no-backup"});
    ASSERT_TRUE(finished.ok()) << finished.describe();
    EXPECT_THAT(finished.err, HasSubstr("Finishing an earlier update"));
    EXPECT_EQ(finished.err.find("Migrating pimsel's database") != std::string::npos, migrates) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("All services answer."));
    EXPECT_TRUE(lock()["unfinished"].is_null()) << lock().dump(2);
    EXPECT_EQ(lock()["layout"], 7);
    EXPECT_EQ(version_label("pimsel"), version);
    expect_running_builds_match_the_lock();
  }
  EXPECT_THAT(migrations(), HasSubstr("0008_pimsel_release_8.sql"));
}

// An update killed outright at any moment after it stopped a service to migrate it is finished by
// the next one: the service runs the build its lock pins, with its migrations recorded, and every
// address answers. Each round moves to another release of the stand-in.
TEST_F(UpdateHub, AnUpdateKilledAfterItStoppedAServiceToMigrateIsFinishedByTheNext) {
  for (const auto& [release, version, offset] :
       {std::tuple{"yormund/pimsel:8", "8.0.0", std::chrono::milliseconds(0)},
        std::tuple{"yormund/pimsel:7", "7.0.0", std::chrono::milliseconds(1500)},
        std::tuple{"yormund/pimsel:8", "8.0.0", std::chrono::milliseconds(4000)}}) {
    SCOPED_TRACE(testing::Message() << release << " killed " << offset.count() << " ms after the stop began");
    push(release);
    auto child = start_update();
    ASSERT_TRUE(child->wait_for_error("Stopping pimsel to migrate", std::chrono::minutes(4)))
        << child->stop(SIGKILL).describe();
    std::this_thread::sleep_for(offset);
    const RunResult killed = child->stop(SIGKILL);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.describe();
    EXPECT_THAT(killed.err, Not(HasSubstr("All services answer."))) << "it was killed before its end";

    const RunResult finished = zimbrel({"update", "--yes", "--no-backup"});
    ASSERT_TRUE(finished.ok()) << killed.describe() << finished.describe();
    EXPECT_EQ(version_label("pimsel"), version) << killed.describe() << finished.describe();
    expect_running_builds_match_the_lock();
    EXPECT_THAT(migrations(), HasSubstr("0008_pimsel_release_8.sql"));
    const RunResult checked = zimbrel({"check"});
    EXPECT_TRUE(checked.ok()) << killed.describe() << finished.describe() << checked.describe();
    const RunResult again = zimbrel({"update", "--check"});
    EXPECT_THAT(again.err, Not(HasSubstr("did not finish"))) << again.describe();
  }
}

// Whether a killed update was left unfinished is read off the engine: when the engine does not say
// which services run, the next update says so and stops, rather than finding everything up to date.
TEST_F(UpdateHub, AnUnansweredQueryOfWhatRunsIsTheNextUpdatesError) {
  push("yormund/pimsel:8");
  auto child = start_update();
  ASSERT_TRUE(child->wait_for_error("Stopping pimsel to migrate", std::chrono::minutes(4)))
      << child->stop(SIGKILL).describe();
  const RunResult killed = child->stop(SIGKILL);
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.describe();

  // The engine's client never answers which containers the hub has; everything else passes through.
  // The hub's containers are listed by its project.
  const RunResult blind = update_with_docker_shim(" ps -a --filter label=com.docker.compose.project", "exec sleep 300");
  EXPECT_EQ(blind.exit_code, 1) << blind.describe();
  EXPECT_THAT(blind.err, HasSubstr("whether an earlier update was left unfinished: docker ps")) << blind.describe();
  EXPECT_THAT(blind.err, HasSubstr("did not answer")) << blind.describe();
  EXPECT_THAT(blind.err, Not(HasSubstr("Everything is up to date"))) << blind.describe();

  const RunResult finished = zimbrel({"update", "--yes", "--no-backup"});
  ASSERT_TRUE(finished.ok()) << finished.describe();
  EXPECT_EQ(version_label("pimsel"), "8.0.0") << finished.describe();
}

// Which services run decides what the update stops to migrate and starts again: when the engine
// does not say, the update stops before it changes anything, and the database and the services run
// on as they did.
TEST_F(UpdateHub, AnUnansweredQueryOfWhatRunsStopsTheUpdateBeforeItChangesAnything) {
  push("yormund/pimsel:8");
  const auto files = hub_files();
  const auto before = lock();
  const auto images = running_images();
  ASSERT_TRUE(images.contains("db")) << "the database runs";

  for (const auto& [what, answer] : {std::pair{"fails", "echo 'Cannot connect to the Docker daemon' >&2; exit 1"},
                                     std::pair{"does not answer", "exec sleep 300"}}) {
    SCOPED_TRACE(what);
    // The engine's client fails or never answers which services run; everything else passes through.
    const RunResult blind = update_with_docker_shim(" ps --status running ", answer);
    EXPECT_EQ(blind.exit_code, 1) << blind.describe();
    EXPECT_THAT(blind.err, HasSubstr("the update was stopped before it changed anything: which of this hub's services "
                                     "run is not known (`docker compose ps --status running --services`"))
        << blind.describe();
    EXPECT_THAT(blind.err, HasSubstr("Nothing was changed.")) << blind.describe();
    EXPECT_THAT(blind.err, Not(HasSubstr("Migrating"))) << blind.describe();

    EXPECT_EQ(hub_files(), files);
    EXPECT_EQ(lock(), before) << "no record of what runs, no copy of the files";
    EXPECT_EQ(running_images(), images) << "every service runs the build it ran";
  }

  const RunResult updated = zimbrel({"update", "--yes", "--no-backup"});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
  EXPECT_TRUE(running_images().contains("db")) << "the database runs after the update";
}

// A release that cannot be moved to from the one that runs holds the service back: it keeps its
// build in the lock, in the profile and in the compose file, and keeps running it.
TEST_F(UpdateHub, AHeldBackServiceKeepsItsBuildEverywhere) {
  const auto files = hub_files();
  const auto pins = lock()["pins"];
  const std::string running = running_image("pimsel");

  // Release 8, stating that it can only be moved to from 7.5.0 or newer.
  const RunResult described = docker({"run", "--rm", "--entrypoint", "cat", "yormund/pimsel:8", "/standin/image.json"});
  ASSERT_TRUE(described.ok()) << described.describe();
  auto image = nlohmann::json::parse(described.out, nullptr, false);
  ASSERT_TRUE(image.is_object()) << described.out;
  image["description"]["upgrade_from"] = "7.5.0";
  const fs::path context = box_.root() / "bounded";
  Sandbox::write_file(context / "image.json", image.dump(2));
  Sandbox::write_file(context / "Dockerfile", "FROM yormund/pimsel:8\nCOPY image.json /standin/image.json\n");
  RunOptions build;
  build.env["DOCKER_BUILDKIT"] = "0";
  build.timeout = std::chrono::minutes(3);
  const RunResult built = docker({"build", "-q", "-t", image_, context.string()}, build);
  ASSERT_TRUE(built.ok()) << built.describe();
  const RunResult pushed = docker({"push", "-q", image_});
  ASSERT_TRUE(pushed.ok()) << pushed.describe();

  const RunResult held = zimbrel({"update", "--yes", "--no-backup"});
  EXPECT_EQ(held.exit_code, 1) << held.describe();
  EXPECT_THAT(held.err, HasSubstr("can only be moved to from 7.5.0 or newer"));
  EXPECT_THAT(held.err, HasSubstr("nothing was updated"));
  EXPECT_EQ(hub_files(), files);
  EXPECT_EQ(lock()["pins"], pins);
  EXPECT_EQ(running_image("pimsel"), running);
  EXPECT_EQ(version_label("pimsel"), "7.0.0");
  expect_running_builds_match_the_lock();
}

// A hub whose registries all refuse (a closed loopback port as every proxy) claims nothing of its
// images and fails; an engine that cannot be asked about them fails the check with its error.
// A hub that publishes no port: nothing here can ask its services.
class UpdateHubWithoutPorts : public UpdateHub {
 protected:
  int published_port() const override { return 0; }
};

// Services that could not be asked are not checked, not failed: the update succeeds and says so.
TEST_F(UpdateHubWithoutPorts, ServicesNotAskedAreNotFailures) {
  push("yormund/pimsel:8");
  const RunResult updated = zimbrel({"update", "--yes", "--no-backup"});
  EXPECT_EQ(updated.exit_code, 0) << updated.describe();
  EXPECT_THAT(updated.err, HasSubstr("The services were not asked: this hub publishes no port on this machine"));
  EXPECT_THAT(updated.err, HasSubstr("answer; not checked: pimsel (not asked: this hub publishes no port on this "
                                     "machine)"));
  EXPECT_THAT(updated.err, Not(HasSubstr("\u2717"))) << "nothing is reported as failed";
  EXPECT_THAT(updated.err, Not(HasSubstr("All services answer.")));
  EXPECT_EQ(version_label("pimsel"), "8.0.0");
}

TEST(UpdateCheckUnanswered, NoImageCheckedFailsWithWhatTheRegistriesSaid) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  const fs::path hub = box.make_folder("unanswered");
  Sandbox::write_file(hub / "hub_config.yaml",
                      hub_profile(free_port(), "zimbrel-update-" + Sandbox::project_of(hub), "yormund/pimsel:7"));
  const auto failed = regenerate_standin_hub(box, hub);
  ASSERT_FALSE(failed) << *failed;
  RunOptions refused = in_folder(hub);
  refused.timeout = std::chrono::minutes(3);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(free_port());
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    refused.env[name] = proxy;
  refused.env["NO_PROXY"] = std::nullopt;
  refused.env["no_proxy"] = std::nullopt;
  const std::string verdict = "  \u2717 not one image of this hub could be checked \u2014 the registries answered: ";

  const RunResult text = box.zimbrel({"update", "--check"}, refused);
  EXPECT_EQ(text.exit_code, 1) << text.describe();
  EXPECT_THAT(text.err, HasSubstr("could not check \u2014 "));
  EXPECT_THAT(text.err, Not(HasSubstr("up to date")));
  EXPECT_THAT(text.err, Not(HasSubstr("would be updated")));
  const std::string last = text.err.substr(text.err.rfind('\n', text.err.size() - 2) + 1);
  EXPECT_EQ(last.rfind(verdict, 0), 0u) << text.err;
  EXPECT_THAT(last, HasSubstr("pimsel"));

  const RunResult json = box.zimbrel({"--json", "update", "--check"}, refused);
  EXPECT_EQ(json.exit_code, 1) << json.describe();
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << json.out;
  for (const auto& row : rows) {
    EXPECT_EQ(row["state"], "unknown") << row.dump();
    EXPECT_TRUE(row["error"].is_string()) << row.dump();
  }
  EXPECT_EQ(json.err.rfind(verdict, 0), 0u) << json.err;

  // An engine that cannot be asked what it holds of the hub: nothing is checked or run, and no image
  // reads as not pulled.
  RunOptions no_engine = in_folder(hub);
  no_engine.env["DOCKER_HOST"] = "tcp://127.0.0.1:1";
  const RunResult uninspected = box.zimbrel({"update", "--check"}, no_engine);
  EXPECT_EQ(uninspected.exit_code, 1) << uninspected.describe();
  EXPECT_THAT(uninspected.err, Not(HasSubstr("not pulled yet")));
  EXPECT_THAT(uninspected.err, Not(HasSubstr("would be updated")));
  EXPECT_THAT(uninspected.err, HasSubstr("  \u2717 Docker could not be asked what it holds of the hub in "));
  EXPECT_THAT(uninspected.err, HasSubstr("nothing was run."));
  const RunResult uninspected_json = box.zimbrel({"--json", "update", "--check"}, no_engine);
  EXPECT_EQ(uninspected_json.exit_code, 1) << uninspected_json.describe();
  EXPECT_EQ(uninspected_json.out, "");
}

}  // namespace
}  // namespace zimbrel::e2e
