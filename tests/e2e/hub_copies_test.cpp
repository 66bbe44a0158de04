// A copied hub folder is another hub: nothing done in a copy (beside the original, or under the
// same name in another parent folder, which makes the same compose project) touches the original's
// containers, volumes or data; a moved folder still finds all of its own; another hub's id in the
// id file takes nothing of that hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/started_hub.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One running hub of the program (a stand-in service, its database and its gateway) with a row in
// its database.
class HubCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("orig");
    project_ = Sandbox::project_of(hub_);
    StandinHub standin;
    standin.port = free_port();
    standin.network = "zimbrel-cp-" + project_;
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile(standin));
    if (auto failed = start_standin_hub(box_, hub_)) FAIL() << *failed;
    write_registry(box_, {earlier_registry_row("id00000000000000000000000000000c", "orig", hub_)});
    hub_id_ = lines_of(slurp(hub_ / ".zimbrel" / "hub-id")).at(0);
    const RunResult row = sql("CREATE TABLE keep_me (v int);\nINSERT INTO keep_me VALUES (42);\n");
    ASSERT_TRUE(row.ok()) << row.describe();
    before_ = marked_objects(hub_id_);
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    for (const auto& name : extra_containers_) docker({"rm", "-f", name});
    // What a copy made under an id and project of its own.
    for (const auto& id : extra_ids_) remove_marked(id);
    box_.tear_down_projects();
  }

  static std::optional<std::string> read_id(const fs::path& folder) {
    const auto lines = lines_of(slurp(folder / ".zimbrel" / "hub-id"));
    if (lines.empty()) return std::nullopt;
    return lines.front();
  }

  RunResult sql(const std::string& statements) const {
    return hub_sql(box_, original_at_.empty() ? hub_ : original_at_, project_, statements);
  }

  // A copy of the hub's folder as `cp -a` makes it.
  fs::path copy_to(const fs::path& where) const {
    fs::create_directories(where.parent_path());
    const RunResult copied = box_.run({"cp", "-a", hub_.string(), where.string()});
    EXPECT_TRUE(copied.ok()) << copied.describe();
    return where;
  }

  // Every container, volume and network of the original is as it was, with its row.
  void expect_original_whole(const std::string& after) const {
    EXPECT_EQ(marked_objects(hub_id_), before_) << after;
    const RunResult row = sql("SELECT v FROM keep_me;\n");
    EXPECT_TRUE(row.ok()) << after << ": " << row.describe();
    EXPECT_EQ(lines_of(row.out), std::vector<std::string>{"42"}) << after;
  }

  RunResult in_copy(const fs::path& copy, std::vector<std::string> args) const {
    args.emplace_back("--in");
    args.push_back(copy.string());
    return box_.zimbrel(args, with_timeout(std::chrono::minutes(4)));
  }

  Sandbox box_;
  fs::path hub_;
  std::string project_;
  std::string hub_id_;
  std::vector<std::string> before_;
  std::vector<std::string> extra_containers_;
  std::vector<std::string> extra_ids_;
  fs::path original_at_;  // where the original is while it is moved away
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Every folder operation that leaves another folder holding the hub's files: whatever is done in
// that folder acts on a hub of its own, said once, and nothing of the original changes.
TEST_F(HubCopies, ACopyIsAHubOfItsOwnWhereverEitherFolderGoes) {
  const fs::path backups = box_.root() / "backups";
  const RunResult taken = box_.zimbrel({"backup", backups.string(), "--in", hub_.string()}, with_timeout(std::chrono::minutes(4)));
  ASSERT_TRUE(taken.ok()) << taken.describe();
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(backups)) backup = entry.path();
  ASSERT_FALSE(backup.empty());

  const fs::path moved = box_.root() / "deployments" / (hub_.filename().string() + "-moved");
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the copy; the original may be moved on the way
    fs::path original;               // where the original is while the copy is used
  };
  const auto beside = [&](const char* name) {
    const fs::path where = box_.make_folder(name);
    fs::remove(where);
    return copy_to(where);
  };
  const std::vector<Case> cases{
      {"a copy beside it", [&] { return beside("copy"); }, hub_},
      {"a copy under the same name elsewhere", [&] { return copy_to(box_.root() / "elsewhere" / hub_.filename()); }, hub_},
      {"a copy, then the original moved",
       [&] {
         const fs::path copy = beside("keep");
         fs::rename(hub_, moved);
         return copy;
       },
       moved},
      {"the original moved, then copied",
       [&] {
         fs::rename(hub_, moved);
         const fs::path where = box_.make_folder("keep");
         fs::remove(where);
         fs::create_directories(where.parent_path());
         const RunResult copied = box_.run({"cp", "-a", moved.string(), where.string()});
         EXPECT_TRUE(copied.ok()) << copied.describe();
         return where;
       },
       moved},
      {"a copy whose id file was deleted",
       [&] {
         const fs::path copy = beside("noid");
         fs::remove(copy / ".zimbrel" / "hub-id");
         return copy;
       },
       hub_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = c.make();
    original_at_ = c.original;
    // The first copy is given a port of its own, so that its stack starts beside the original's.
    if (&c == &cases.front()) give_own_port(copy);
    std::string said;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"down"}, {"up"}, {"backup", backups.string()},
          {"restore", backup.string(), "--yes"}, {"purge", "--yes"}, {"destroy", "--yes", "--local-only"}}) {
      const RunResult run = in_copy(copy, args);
      said += run.err;
      // Whatever the copy's own stack did, nothing of the original's changed.
      expect_original_whole(std::string(c.what) + ": after " + args[0] + " in the copy");
      if (args[0] == "status") {
        EXPECT_TRUE(run.ok()) << run.describe();
        const std::string copy_id = lines_of(slurp(copy / ".zimbrel" / "hub-id")).at(0);
        EXPECT_NE(copy_id, hub_id_) << "the copy has an id of its own";
        extra_ids_.push_back(copy_id);
      }
      if (args[0] == "up") {
        // The copy's stack has a network of its own: on the original's, it would reach the
        // original's database by its name.
        const RunResult on = docker({"network", "inspect", "zimbrel-cp-" + project_, "--format",
                                     "{{range .Containers}}{{.Name}} {{end}}"});
        ASSERT_TRUE(on.ok()) << on.describe();
        std::istringstream names(on.out);
        for (std::string name; names >> name;) EXPECT_TRUE(name.starts_with(project_ + "-")) << name;
        if (&c == &cases.front()) {
          EXPECT_TRUE(run.ok()) << "the copy's own stack starts: " << run.describe();
        }
      }
      if (args[0] == "purge" || args[0] == "destroy") {
        EXPECT_TRUE(run.ok()) << args[0] << ": " << run.describe();
      }
    }
    EXPECT_EQ(occurrences(said, "This folder is a copy of the hub in "), 1u) << said;
    EXPECT_THAT(said, HasSubstr("it is now a hub of its own"));
    EXPECT_THAT(said, Not(HasSubstr("another hub's")));
    EXPECT_FALSE(fs::exists(copy / "hub_config.yaml")) << "destroy took the copy's files";
    if (c.original != hub_) fs::rename(c.original, hub_);
    original_at_.clear();
    const RunResult checked = box_.zimbrel({"status", "--in", hub_.string()});
    EXPECT_TRUE(checked.ok()) << checked.describe();
    EXPECT_THAT(checked.err, Not(HasSubstr("Nothing running."))) << "the original runs on";
  }
}

// The original stopped and forgotten, then copied: the copy's purge and destroy leave its volumes.
TEST_F(HubCopies, ACopyOfAStoppedAndForgottenHubLeavesItsData) {
  const RunResult down = box_.zimbrel({"down", "--in", hub_.string()}, with_timeout(std::chrono::minutes(3)));
  ASSERT_TRUE(down.ok()) << down.describe();
  const RunResult forgot = box_.zimbrel({"forget", hub_.string()});
  ASSERT_TRUE(forgot.ok()) << forgot.describe();
  const auto volumes = [&] {
    std::vector<std::string> out;
    for (const auto& line : marked_objects(hub_id_))
      if (line.starts_with("volume ")) out.push_back(line);
    return out;
  };
  const std::vector<std::string> kept = volumes();
  ASSERT_FALSE(kept.empty());
  const fs::path copy = box_.make_folder("keep");
  fs::remove(copy);
  copy_to(copy);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"purge", "--yes"}, {"destroy", "--yes", "--local-only"}}) {
    const RunResult run = in_copy(copy, args);
    EXPECT_TRUE(run.ok()) << args[0] << ": " << run.describe();
    EXPECT_EQ(volumes(), kept) << "after " << args[0] << " in the copy";
  }
  if (auto id = read_id(copy)) extra_ids_.push_back(*id);
  const RunResult up = box_.zimbrel({"up", "--in", hub_.string()}, with_timeout(std::chrono::minutes(4)));
  ASSERT_TRUE(up.ok()) << up.describe();
  const RunResult row = sql("SELECT v FROM keep_me;\n");
  EXPECT_EQ(lines_of(row.out), std::vector<std::string>{"42"}) << row.describe();
}

// The same folder by another path, or after a move or a parent's rename, is the same hub under its
// project: every command acts on its own containers and volumes, its data included.
TEST_F(HubCopies, TheSameFolderByAnyPathIsTheSameHub) {
  const auto running = [&] {
    std::size_t count = 0;
    for (const auto& line : marked_objects(hub_id_))
      if (line.starts_with("container ") && line.ends_with(" running")) ++count;
    return count;
  };
  const std::size_t all_running = running();
  ASSERT_GT(all_running, 0u);
  const auto in = [&](const fs::path& folder, std::vector<std::string> args) {
    args.emplace_back("--in");
    args.push_back(folder.string());
    return box_.zimbrel(args, with_timeout(std::chrono::minutes(4)));
  };
  const auto row_is_there = [&](const std::string& after) {
    const RunResult row = sql("SELECT v FROM keep_me;\n");
    EXPECT_EQ(lines_of(row.out), std::vector<std::string>{"42"}) << after << ": " << row.describe();
  };
  // Through a link.
  const fs::path link = box_.root() / "link";
  fs::create_directory_symlink(hub_, link);
  RunResult run = in(link, {"status"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_THAT(run.err, Not(HasSubstr("Nothing running.")));
  EXPECT_TRUE(in(link, {"down"}).ok());
  EXPECT_EQ(running(), 0u) << "down through the link stopped the hub";
  run = in(link, {"up"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(running(), all_running);
  row_is_there("up through the link");

  // Renamed while it runs: status sees it, the registry follows it, backup records its id.
  const fs::path renamed = box_.root() / "deployments" / "renamed";
  fs::rename(hub_, renamed);
  original_at_ = renamed;
  run = in(renamed, {"status"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("This hub was moved from " + hub_.string()));
  EXPECT_THAT(run.err, Not(HasSubstr("Nothing running.")));
  EXPECT_THAT(box_.zimbrel({"list"}).err, HasSubstr(renamed.string())) << "the registry follows the hub";
  const fs::path backups = box_.root() / "backups";
  run = in(renamed, {"backup", backups.string()});
  ASSERT_TRUE(run.ok()) << run.describe();
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(backups)) backup = entry.path();
  EXPECT_THAT(slurp(backup / "manifest.json"), HasSubstr("\"id\": \"" + hub_id_ + "\""));
  run = in(renamed, {"restart", "pimsel"});
  EXPECT_TRUE(run.ok()) << run.describe();

  // Stopped, then its parent renamed: up starts it on its own volumes.
  ASSERT_TRUE(in(renamed, {"down"}).ok());
  fs::create_directories(box_.root() / "parent");
  fs::rename(renamed, box_.root() / "parent" / "hub");
  fs::rename(box_.root() / "parent", box_.root() / "parent2");
  const fs::path reparented = box_.root() / "parent2" / "hub";
  original_at_ = reparented;
  run = in(reparented, {"up"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(running(), all_running) << "db, redis and the rest run again";
  row_is_there("up after the parent's rename");
  run = in(reparented, {"status"});
  EXPECT_THAT(run.err, HasSubstr("db"));

  // Its id file deleted: said as such, and its own containers stay its own.
  fs::remove(reparented / ".zimbrel" / "hub-id");
  run = in(reparented, {"up"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("id file"));
  EXPECT_THAT(run.err, HasSubstr("was missing"));
  EXPECT_THAT(run.err, Not(HasSubstr("another hub")));
  EXPECT_EQ(lines_of(slurp(reparented / ".zimbrel" / "hub-id")).at(0), hub_id_);

  // The backup of the same hub restores as its own, through a bind mount when one can be made.
  fs::path view = reparented;
  const fs::path mount_point = box_.root() / "view";
  fs::create_directories(mount_point);
  const bool mounted = ::geteuid() == 0 && box_.run({"mount", "--bind", reparented.string(), mount_point.string()}).ok();
  if (mounted) view = mount_point;
  run = in(view, {"restore", backup.string(), "--yes"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_THAT(run.err, Not(HasSubstr("taken from a different hub")));
  EXPECT_THAT(run.err, Not(HasSubstr("a copy of the hub")));
  row_is_there("restore");
  run = in(view, {"destroy", "--yes", "--local-only"});
  EXPECT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(marked_objects(hub_id_), std::vector<std::string>{}) << "destroy removed every object of the hub";
  if (mounted) box_.run({"umount", mount_point.string()});
  EXPECT_FALSE(fs::exists(reparented / "hub_config.yaml"));
}

// A survey that does not answer within its limit: nothing that acts on the engine goes on.
TEST_F(HubCopies, WithoutTheSurveyNothingActsOnTheEngine) {
  const fs::path shims = box_.root() / "shims";
  fs::create_directories(shims);
  const std::string real = lines_of(box_.run({"sh", "-c", "command -v docker"}).out).at(0);
  Sandbox::write_file(shims / "docker", "#!/bin/sh\n"
                                        "case \"$1 $2\" in\n"
                                        "  'ps --all'|'volume ls'|'network ls') sleep 60 ;;\n"
                                        "esac\n"
                                        "exec " + real + " \"$@\"\n");
  fs::permissions(shims / "docker", fs::perms::owner_all);
  RunOptions slowed = with_timeout(std::chrono::minutes(2));
  slowed.env["PATH"] = shims.string() + ":" + std::string(::getenv("PATH"));
  slowed.env["ZIMBREL_TEST_CHILD_LIMIT_SECONDS"] = "2";
  const fs::path backups = box_.root() / "backups";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"down"}, {"backup", backups.string()}, {"purge", "--yes"}, {"destroy", "--yes", "--local-only"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--in", hub_.string()});
    const RunResult refused = box_.zimbrel(full, slowed);
    EXPECT_NE(refused.exit_code, 0) << args[0] << ": " << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr("Docker could not be asked what it holds of this hub")) << args[0];
    expect_original_whole("after " + args[0] + " without the survey");
  }
  EXPECT_TRUE(fs::exists(hub_ / "hub_config.yaml"));
}

// The copy's next holder sweeps the runs a killed run left behind: the original's running backup
// is none of them.
TEST_F(HubCopies, TheOriginalsBackupCompletesWhileACopyIsHeld) {
  const fs::path beside = box_.make_folder("copy");
  fs::remove(beside);
  copy_to(beside);
  // A run of the original that is at work, as its backup's copy container is.
  const std::string run = "zimbrel-copy-" + std::string(6, 'c') + std::to_string(100000 + ::getpid() % 900000);
  extra_containers_.push_back(run);
  const RunResult started = docker({"run", "-d", "--name", run, "--label", "zimbrel.hub=" + hub_id_, "--label",
                                    "zimbrel.folder=" + fs::canonical(hub_).string(), "--entrypoint", "sleep",
                                    "instrumentisto/rsync-ssh:alpine", "600"});
  ASSERT_TRUE(started.ok()) << started.describe();
  const RunResult frozen = in_copy(beside, {"freeze", "--service", "pimsel"});
  EXPECT_TRUE(frozen.ok()) << frozen.describe();
  EXPECT_THAT(frozen.err, Not(HasSubstr(run)));
  EXPECT_EQ(lines_of(docker({"ps", "-q", "--filter", "name=" + run}).out).size(), 1u) << "the original's run stays";
  docker({"rm", "-f", run});

  // The original's own backup, with the copy held meanwhile.
  RunOptions in_hub = in_folder(hub_);
  in_hub.timeout = std::chrono::minutes(5);
  auto backup = box_.start_zimbrel({"backup", (box_.root() / "backups").string()}, in_hub);
  for (int i = 0; i < 600; ++i) {
    if (!lines_of(docker({"ps", "-q", "--filter", "name=zimbrel-copy-", "--filter", "label=zimbrel.hub=" + hub_id_}).out)
             .empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const RunResult during = in_copy(beside, {"freeze", "--service", "pimsel"});
  EXPECT_TRUE(during.ok()) << during.describe();
  const RunResult taken = backup->wait(std::chrono::minutes(5));
  EXPECT_TRUE(taken.ok()) << taken.describe();
  EXPECT_THAT(taken.err, Not(HasSubstr("rsync failed")));
  expect_original_whole("after the backup");
}

// A stopped hub moved to a new name: its objects carry its mark under the old project and folder,
// which holds no hub now; destroy takes them all and says so.
TEST_F(HubCopies, AMovedHubIsDestroyedWhole) {
  const RunResult stopped = box_.zimbrel({"stop", "--in", hub_.string()}, with_timeout(std::chrono::minutes(3)));
  ASSERT_TRUE(stopped.ok()) << stopped.describe();
  const fs::path moved = box_.root() / "deployments" / (hub_.filename().string() + "-moved");
  fs::rename(hub_, moved);
  const RunResult destroyed = box_.zimbrel({"destroy", "--yes", "--local-only", "--in", moved.string()},
                                           with_timeout(std::chrono::minutes(4)));
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("under the folder's old name"));
  EXPECT_THAT(destroyed.err, HasSubstr("made in " + hub_.string()));
  EXPECT_EQ(marked_objects(hub_id_), std::vector<std::string>{}) << "none of its objects remain";
  EXPECT_EQ(project_containers(project_), (std::map<std::string, std::string>{}));
}

// Another hub's id in the first's id file: the first's destroy takes nothing of either hub.
TEST_F(HubCopies, AnotherHubsIdInTheIdFileTakesNothingOfThatHub) {
  const fs::path first = box_.make_folder("first");
  const std::string first_id(32, 'd');
  Sandbox::write_file(first / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
  Sandbox::write_file(first / "docker-compose.yaml", R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "1s"
    labels:
      zimbrel.hub: ")" + first_id + R"("
    volumes:
      - "state:/state"
volumes:
  state:
    labels:
      zimbrel.hub: ")" + first_id + R"("
)");
  const RunResult up = box_.compose(first, {"--project-name", Sandbox::project_of(first), "--env-file", "/dev/null", "up", "-d"});
  ASSERT_TRUE(up.ok()) << up.describe();
  Sandbox::write_file(first / ".zimbrel" / "hub-id", hub_id_ + "\n");
  const RunResult destroyed = box_.zimbrel({"destroy", "--yes", "--local-only", "--in", first.string()},
                                           with_timeout(std::chrono::minutes(4)));
  // The folder records the original's id without being that hub: it is a hub of its own, which
  // has nothing in the engine yet.
  EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("This folder is a copy of the hub in " + hub_.string()));
  expect_original_whole("after the destroy of the hub that recorded its id");
  EXPECT_FALSE(project_containers(Sandbox::project_of(first)).empty()) << "nothing of the first went either";
}

}  // namespace
}  // namespace zimbrel::e2e
