// A copied hub folder is another hub: nothing done in a copy (beside the original, or under the
// same name in another parent folder, which makes the same compose project) touches the original's
// containers, volumes or data; a moved folder still finds all of its own; another hub's id in the
// id file takes nothing of that hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

std::string registry_entry(const std::string& id, const std::string& name, const fs::path& folder) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + folder.string() + R"(","kind":"hub","project":")" +
         Sandbox::project_of(folder) + R"(","createdAt":"2026-01-02T03:04:05Z"})";
}

// Everything of a hub by its mark: "kind name state-or-id", sorted.
std::vector<std::string> marked_objects(const std::string& hub_id) {
  const std::string filter = "label=zimbrel.hub=" + hub_id;
  std::vector<std::string> out;
  for (const auto& line : lines_of(docker({"ps", "-a", "--filter", filter, "--format", "{{.ID}} {{.Names}} {{.State}}"}).out))
    out.push_back("container " + line);
  for (const auto& line : lines_of(docker({"volume", "ls", "--filter", filter, "--format", "{{.Name}}"}).out))
    out.push_back("volume " + line);
  for (const auto& line : lines_of(docker({"network", "ls", "--filter", filter, "--format", "{{.ID}} {{.Name}}"}).out))
    out.push_back("network " + line);
  return out;
}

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
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[)" +
                            registry_entry("id00000000000000000000000000000c", "orig", hub_) + "]}");
    hub_id_ = lines_of(slurp(hub_ / ".zimbrel" / "hub-id")).at(0);
    const RunResult row = sql("CREATE TABLE keep_me (v int);\nINSERT INTO keep_me VALUES (42);\n");
    ASSERT_TRUE(row.ok()) << row.describe();
    before_ = marked_objects(hub_id_);
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    for (const auto& name : extra_containers_) docker({"rm", "-f", name});
    box_.tear_down_projects();
  }

  RunResult sql(const std::string& statements) const {
    RunOptions options;
    options.input = statements;
    return box_.compose(hub_, {"--project-name", project_, "--env-file", "/dev/null", "exec", "-T", "db", "psql", "-v",
                               "ON_ERROR_STOP=1", "-qAt", "-U", "postgres", "-d", "postgres", "-f", "-"},
                        options);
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
};

TEST_F(HubCopies, NothingDoneInACopyTouchesTheOriginal) {
  const fs::path beside = box_.make_folder("copy");
  fs::remove(beside);
  copy_to(beside);
  const fs::path elsewhere = copy_to(box_.root() / "elsewhere" / hub_.filename());
  const std::string backups = (box_.root() / "backups").string();

  // Under the same name elsewhere, the project is the original's: every command that changes
  // something refuses, naming the original; the read-only ones say whose it is.
  const std::string taken = "the compose project `" + project_ + "` holds the containers, volumes or networks of the hub in " +
                            hub_.string() + ", not of this folder";
  const RunResult status = in_copy(elsewhere, {"status"});
  EXPECT_THAT(status.err, HasSubstr("What the compose project `" + project_ + "` holds belongs to the hub in " +
                                    hub_.string() + ", not to this folder."))
      << status.describe();
  expect_original_whole("after status in the same-named copy");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"freeze", "--service", "pimsel"}, {"backup", backups}, {"down"}, {"purge", "--yes"},
        {"destroy", "--yes", "--local-only"}}) {
    const RunResult refused = in_copy(elsewhere, args);
    EXPECT_NE(refused.exit_code, 0) << args[0] << ": " << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr(taken)) << args[0];
    expect_original_whole("after " + args[0] + " in the same-named copy");
  }
  EXPECT_TRUE(fs::exists(elsewhere / "hub_config.yaml"));

  // Beside it, the copy carries the original's id under a project of its own: what would make
  // objects carrying that id refuses; what makes none leaves the original alone.
  const RunResult beside_status = in_copy(beside, {"status"});
  EXPECT_TRUE(beside_status.ok()) << beside_status.describe();
  expect_original_whole("after status beside");
  const RunResult frozen = in_copy(beside, {"freeze", "--service", "pimsel"});
  EXPECT_TRUE(frozen.ok()) << frozen.describe();
  expect_original_whole("after freeze beside");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"backup", backups}, {"down"}}) {
    const RunResult refused = in_copy(beside, args);
    EXPECT_NE(refused.exit_code, 0) << args[0] << ": " << refused.describe();
    EXPECT_THAT(refused.err, HasSubstr("this folder is a copy of the hub in " + hub_.string())) << args[0];
    expect_original_whole("after " + args[0] + " beside");
  }
  const RunResult purged = in_copy(beside, {"purge", "--yes"});
  EXPECT_TRUE(purged.ok()) << purged.describe();
  expect_original_whole("after purge beside");
  const RunResult destroyed = in_copy(beside, {"destroy", "--yes", "--local-only"});
  EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_FALSE(fs::exists(beside / "hub_config.yaml"));
  expect_original_whole("after destroy beside");

  const RunResult checked = box_.zimbrel({"check", "--in", hub_.string()});
  EXPECT_TRUE(checked.ok()) << checked.describe();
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

// Another hub's id in the first's id file: the first's destroy refuses, and the other is untouched.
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
  EXPECT_NE(destroyed.exit_code, 0) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("holds containers, volumes or networks of another hub"));
  expect_original_whole("after the destroy of the hub that recorded its id");
  EXPECT_FALSE(project_containers(Sandbox::project_of(first)).empty()) << "nothing of the first went either";
}

}  // namespace
}  // namespace zimbrel::e2e
