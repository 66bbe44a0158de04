// Two deployments side by side on the real engine: no command of one touches the other's
// containers and volumes, whatever the user's environment or a .env file in the folder says; a
// folder name that would share another project is refused at creation; a hub's removal takes what
// carries its mark, the restore's safety copies included, and fails while something of it stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kStack = R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "1s"
    volumes:
      - "state:/state"
volumes:
  state: {}
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool volume_exists(const std::string& name) { return docker({"volume", "inspect", name}).ok(); }

std::string registry_entry(const std::string& id, const std::string& name, const fs::path& folder) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","path":")" + folder.string() + R"(","kind":"hub","project":")" +
         Sandbox::project_of(folder) + R"(","createdAt":"2026-01-02T03:04:05Z"})";
}

void write_registry(const Sandbox& box, const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
  Sandbox::write_file(box.data_dir() / "deployments.json",
                      R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[)" + joined + "]}");
}

// Two hubs of one small service each, both registered and running.
class TwoHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    first_ = box_.make_folder("first");
    second_ = box_.make_folder("second");
    const std::string profile = slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
    for (const auto& hub : {first_, second_}) {
      Sandbox::write_file(hub / "hub_config.yaml", profile);
      Sandbox::write_file(hub / "docker-compose.yaml", kStack);
    }
    write_registry(box_, {registry_entry("id00000000000000000000000000000a", "first", first_),
                          registry_entry("id00000000000000000000000000000b", "second", second_)});
    for (const auto& hub : {first_, second_}) start(hub);
    second_containers_ = project_containers(Sandbox::project_of(second_));
    ASSERT_EQ(second_containers_.size(), 1u);
  }
  void TearDown() override { box_.tear_down_projects(); }

  // Started under its own project name, whatever a .env in the folder says.
  void start(const fs::path& hub) {
    const RunResult up = box_.compose(hub, {"--project-name", Sandbox::project_of(hub), "--env-file", "/dev/null", "up", "-d"});
    ASSERT_TRUE(up.ok()) << up.describe();
    ASSERT_FALSE(project_containers(Sandbox::project_of(hub)).empty());
  }
  // The second hub is as it was: its container running, its volume there.
  void expect_second_untouched(const std::string& after) {
    EXPECT_EQ(project_containers(Sandbox::project_of(second_)), second_containers_) << after;
    EXPECT_TRUE(volume_exists(Sandbox::project_of(second_) + "_state")) << after;
  }

  Sandbox box_;
  fs::path first_;
  fs::path second_;
  std::map<std::string, std::string> second_containers_;
};

TEST_F(TwoHubs, NeitherAnEnvFileNorTheEnvironmentPointsACommandAtAnotherProject) {
  const std::string first = Sandbox::project_of(first_);
  const std::string second = Sandbox::project_of(second_);
  // A .env in the folder that names the other project, and a profile set that would hide ours.
  Sandbox::write_file(first_ / ".env", "COMPOSE_PROJECT_NAME=" + second + "\nCOMPOSE_PROFILES=none\n");

  const RunResult down = box_.zimbrel({"down", "--in", first_.string()});
  ASSERT_TRUE(down.ok()) << down.describe();
  expect_second_untouched("after down");
  EXPECT_TRUE(project_containers(first).empty()) << "down takes the first hub's own stack down";

  start(first_);
  const RunResult purged = box_.zimbrel({"purge", "--yes", "--in", first_.string()});
  ASSERT_TRUE(purged.ok()) << purged.describe();
  expect_second_untouched("after purge");
  EXPECT_TRUE(project_containers(first).empty());
  EXPECT_FALSE(volume_exists(first + "_state"));

  // The same through the user's environment: an env file of another project, and its name.
  fs::remove(first_ / ".env");
  start(first_);
  const fs::path elsewhere = box_.root() / "other.env";
  Sandbox::write_file(elsewhere, "COMPOSE_PROJECT_NAME=" + second + "\n");
  RunOptions options;
  options.env["COMPOSE_ENV_FILES"] = elsewhere.string();
  options.env["COMPOSE_PROJECT_NAME"] = second;
  options.env["COMPOSE_FILE"] = (second_ / "docker-compose.yaml").string();
  const RunResult destroyed = box_.zimbrel({"destroy", "--yes", "--local-only", "--in", first_.string()}, options);
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  expect_second_untouched("after destroy");
  EXPECT_TRUE(project_containers(first).empty());
  EXPECT_FALSE(volume_exists(first + "_state"));
  EXPECT_FALSE(fs::exists(first_ / "hub_config.yaml"));
}

TEST_F(TwoHubs, AFolderNameThatFoldsIntoAnotherProjectIsRefusedAtCreation) {
  // The same name with a capital letter, under another folder and another data folder.
  std::string name = second_.filename().string();
  name.replace(name.find("second"), 6, "Second");
  const fs::path twin = box_.root() / "elsewhere" / name;
  RunOptions options;
  options.env["ZIMBREL_DATA_DIR"] = (box_.root() / "other-data").string();
  const RunResult created = box_.zimbrel({"hub", "create", twin.string(), "--server", "local", "--yes", "--identifier",
                                          "twin", "--no-start", "--http-port", std::to_string(free_port()),
                                          "--https-port", std::to_string(free_port())},
                                         options);
  EXPECT_EQ(created.exit_code, 2) << created.describe();  // as every folder that cannot hold the hub
  EXPECT_THAT(created.err, HasSubstr("makes the compose project `" + Sandbox::project_of(second_) +
                                     "`, and Docker already holds another project of that name, made in " +
                                     second_.string()));
  EXPECT_FALSE(fs::exists(twin.parent_path())) << "nothing is written";
  expect_second_untouched("after the refused creation");

  // Run inside a folder whose name is not UTF-8, which no engine path or record could keep: refused
  // before anything is written.
  const fs::path odd = box_.root() / "odd" / "\xff\xfe";
  fs::create_directories(odd);
  RunOptions inside = options;
  inside.cwd = odd;
  const RunResult refused = box_.zimbrel({"hub", "create", "--server", "local", "--yes", "--identifier", "odd",
                                          "--no-start", "--http-port", std::to_string(free_port()), "--https-port",
                                          std::to_string(free_port())},
                                         inside);
  EXPECT_EQ(refused.exit_code, 2) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("is not UTF-8 text"));
  EXPECT_TRUE(fs::is_empty(odd)) << "nothing is written into the folder";
  EXPECT_FALSE(fs::exists(box_.root() / "other-data" / "deployments.json")) << "nothing is registered";
}

// A hub made by the program (one stand-in service and its database), whose engine objects carry its mark.
class MarkedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("marked");
    project_ = Sandbox::project_of(hub_);
    StandinHub standin;
    standin.port = free_port();
    standin.network = "zimbrel-mk-" + project_;
    Sandbox::write_file(hub_ / "hub_config.yaml", standin_hub_profile(standin));
    if (auto failed = start_standin_hub(box_, hub_)) FAIL() << *failed;
    write_registry(box_, {registry_entry("id00000000000000000000000000000c", "marked", hub_)});
  }
  void TearDown() override {
    if (!holder_.empty()) docker({"rm", "-f", holder_});
    box_.tear_down_projects();
  }

  // The hub's volumes, by its project's prefix: compose's and the restore's copies.
  std::vector<std::string> project_volumes() const {
    std::vector<std::string> out;
    for (const auto& name : lines_of(docker({"volume", "ls", "--format", "{{.Name}}"}).out))
      if (name.starts_with(project_ + "_")) out.push_back(name);
    return out;
  }

  Sandbox box_;
  fs::path hub_;
  std::string project_;
  std::string holder_;
};

TEST_F(MarkedHub, RemovalTakesTheSafetyCopiesAndFailsWhileAVolumeIsHeld) {
  const std::string hub_id = lines_of(slurp(hub_ / ".zimbrel" / "hub-id")).at(0);
  const RunResult labelled = docker({"ps", "-a", "--filter", "label=zimbrel.hub=" + hub_id, "--format", "{{.Names}}"});
  EXPECT_EQ(lines_of(labelled.out).size(), project_containers(project_).size()) << "every container carries the mark";

  // A restore cut short once it has kept its copies of the data it replaces.
  RunOptions in_hub = in_folder(hub_);
  in_hub.timeout = std::chrono::minutes(5);
  const RunResult taken = box_.zimbrel({"backup", (box_.root() / "backups").string()}, in_hub);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  auto restore = box_.start_zimbrel({"restore", lines_of(taken.out).at(0), "--yes"}, in_hub);
  ASSERT_TRUE(restore->wait_for_error("kept in the volume", std::chrono::minutes(3)));
  restore->stop(SIGKILL);
  std::vector<std::string> copies;
  for (const auto& volume : project_volumes())
    if (volume.starts_with(project_ + "_before_restore_")) copies.push_back(volume);
  ASSERT_FALSE(copies.empty());
  const RunResult copy_mark = docker({"volume", "inspect", "--format", "{{index .Labels \"zimbrel.hub\"}}", copies[0]});
  EXPECT_EQ(lines_of(copy_mark.out), std::vector<std::string>{hub_id});

  // A container of no project of the hub holds its database volume.
  const std::string database = project_ + "_db_data";
  ASSERT_TRUE(volume_exists(database));
  holder_ = "zimbrel-e2e-holder-" + project_;
  const RunResult held = docker({"run", "-d", "--name", holder_, "-v", database + ":/x", "--entrypoint", "sleep",
                                 "instrumentisto/rsync-ssh:alpine", "600"});
  ASSERT_TRUE(held.ok()) << held.describe();
  const RunResult refused = box_.zimbrel({"destroy", "--yes", "--local-only", "--in", hub_.string()},
                                         with_timeout(std::chrono::minutes(4)));
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("the volume " + database + " (in use by the container " + holder_));
  EXPECT_THAT(refused.err, Not(HasSubstr("\u2713 removed containers, networks and volumes")));
  EXPECT_TRUE(fs::exists(hub_ / "hub_config.yaml")) << "the hub's files stay, so that it can be destroyed again";
  EXPECT_THAT(slurp(box_.data_dir() / "deployments.json"), HasSubstr(hub_.string())) << "the entry is kept";
  for (const auto& copy : copies) EXPECT_FALSE(volume_exists(copy)) << copy;

  // The holder gone and the entry removed by hand, the folder's own files still let it go.
  docker({"rm", "-f", holder_});
  holder_.clear();
  write_registry(box_, {});
  const RunResult destroyed = box_.zimbrel({"destroy", "--yes", "--local-only", "--in", hub_.string()},
                                           with_timeout(std::chrono::minutes(4)));
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("No registry entry was found for " + hub_.string()));
  EXPECT_THAT(destroyed.err, HasSubstr("\u2713 removed containers, networks and volumes"));
  EXPECT_TRUE(project_containers(project_).empty());
  EXPECT_EQ(project_volumes(), std::vector<std::string>{});
  for (const char* kind : {"volume", "network"}) {
    const RunResult left = docker({kind, "ls", "-q", "--filter", "label=zimbrel.hub=" + hub_id});
    EXPECT_EQ(lines_of(left.out), std::vector<std::string>{}) << kind;
  }
  EXPECT_FALSE(fs::exists(hub_ / "hub_config.yaml"));
}

// What a killed run left on the hub's data is found by the hub's mark: the next holder removes its
// copy and replay containers before it touches the data, and leaves another hub's alone.
TEST_F(MarkedHub, TheNextHolderRemovesTheRunsAKilledOneLeftAndNoOtherHubs) {
  const std::string hub_id = lines_of(slurp(hub_ / ".zimbrel" / "hub-id")).at(0);
  const std::string suffix = std::to_string(::getpid() % 1000000);
  const std::string own = "zimbrel-replay-" + std::string(12 - suffix.size(), 'a') + suffix;
  const std::string other = "zimbrel-copy-" + std::string(12 - suffix.size(), 'b') + suffix;
  for (const auto& [name, mark] : {std::pair{own, hub_id}, std::pair{other, std::string(32, 'f')}}) {
    const RunResult started = docker({"run", "-d", "--name", name, "--label", "zimbrel.hub=" + mark, "--entrypoint",
                                      "sleep", "instrumentisto/rsync-ssh:alpine", "600"});
    ASSERT_TRUE(started.ok()) << started.describe();
  }
  holder_ = other;
  RunOptions in_hub = in_folder(hub_);
  in_hub.timeout = std::chrono::minutes(5);
  const RunResult taken = box_.zimbrel({"backup", (box_.root() / "backups").string()}, in_hub);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  EXPECT_THAT(taken.err, HasSubstr("Removed " + own + ", which a killed run of zimbrel had left behind"));
  EXPECT_THAT(taken.err, Not(HasSubstr(other)));
  EXPECT_EQ(lines_of(docker({"ps", "-aq", "--filter", "name=" + own}).out), std::vector<std::string>{});
  EXPECT_EQ(lines_of(docker({"ps", "-q", "--filter", "name=" + other}).out).size(), 1u) << "another hub's run stays";
}

}  // namespace
}  // namespace zimbrel::e2e
