// What a copied folder brings of its original stays the original's: the record of the original's
// unfinished restore (whose volumes the copy never names nor removes) and its login with the
// coordination server (which the copy's reporter never uses). And a hub reached through a bind
// mount of its folder is destroyed whole, its registry row with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/started_hub.hpp"
#include "standin/coord_server.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoordServer;

std::vector<std::string> lines_in_order(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Everything that carries a hub's mark: "kind name", sorted.
std::vector<std::string> marked_names(const std::string& hub_id) {
  const std::string filter = "label=zimbrel.hub=" + hub_id;
  std::vector<std::string> out;
  for (const auto& line : lines_in_order(docker({"ps", "-a", "--filter", filter, "--format", "{{.Names}}"}).out))
    out.push_back("container " + line);
  for (const auto& line : lines_in_order(docker({"volume", "ls", "--filter", filter, "--format", "{{.Name}}"}).out))
    out.push_back("volume " + line);
  std::sort(out.begin(), out.end());
  return out;
}

// A stand-in hub that reports its health, registered, with the login a coordination server gave it.
class HubCopyLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("orig");
    project_ = Sandbox::project_of(hub_);
    StandinHub standin;
    standin.port = free_port();
    standin.network = "zimbrel-left-" + project_;
    std::string profile = standin_hub_profile(standin);
    const std::string services = "  services:\n";
    profile.insert(profile.find(services),
                   "  reporter:\n    enabled: true\n    host: reporter\n    image: yormund/reporter:latest\n"
                   "    volume_name: reporter_state\n");
    Sandbox::write_file(hub_ / "hub_config.yaml", profile);
    const nlohmann::json credentials = {{"version", 1},
                                        {"server", coord_.url()},
                                        {"identifier", "lab-hub"},
                                        {"authorizedAt", "2026-01-02T03:04:05Z"},
                                        {"envelope", coord_.hub_envelope()},
                                        {"advertised_hosts", nlohmann::json::array()}};
    Sandbox::write_file(hub_ / "hub_credentials.json", credentials.dump(2) + "\n");
    fs::permissions(hub_ / "hub_credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                        R"("id":"id00000000000000000000000000000c","name":"orig","path":")" +
                            hub_.string() + R"(","kind":"hub","project":")" + project_ +
                            R"(","createdAt":"2026-01-02T03:04:05Z","coordServer":")" + coord_.url() +
                            R"(","identifier":"lab-hub"}]})");
  }
  void TearDown() override {
    for (const auto& mount : mounts_) {
      if (!box_.run({"umount", mount.string()}).ok()) box_.run({"umount", "-l", mount.string()});
    }
    for (const auto& volume : volumes_) docker({"volume", "rm", "-f", volume});
    for (const auto& id : extra_ids_) remove_marked(id);
    box_.tear_down_projects();
    mounts_.clear();
    volumes_.clear();
    extra_ids_.clear();
  }

  RunResult in(const fs::path& folder, std::vector<std::string> args) const {
    args.emplace_back("--in");
    args.push_back(folder.string());
    return box_.zimbrel(args, with_timeout(std::chrono::minutes(4)));
  }

  // A volume of the original's project that carries its mark, as a restore's copies do.
  std::string make_volume(const std::string& name) {
    const std::string volume = project_ + "_" + name;
    const RunResult made = docker({"volume", "create", "--label", "zimbrel.hub=" + id_in(hub_), "--label",
                                   "com.docker.compose.project=" + project_, volume});
    EXPECT_TRUE(made.ok()) << made.describe();
    volumes_.push_back(volume);
    return volume;
  }

  // A bind mount of `folder` at a new folder of the sandbox, unmounted in teardown.
  fs::path bind_mount(const fs::path& folder, const std::string& name) {
    const fs::path view = box_.root() / name;
    fs::create_directories(view);
    const RunResult mounted = box_.run({"mount", "--bind", folder.string(), view.string()});
    EXPECT_TRUE(mounted.ok()) << "the tests run as root, which may bind-mount: " << mounted.describe();
    if (mounted.ok()) mounts_.push_back(view);
    return view;
  }

  CoordServer coord_;
  Sandbox box_;
  fs::path hub_;
  std::string project_;
  std::vector<fs::path> mounts_;
  std::vector<std::string> volumes_;
  std::vector<std::string> extra_ids_;
};

// The original was restoring when it was copied: its record names a safety copy and a copy being
// made. Nothing the copy does names or removes them, nor uses the original's login.
TEST_F(HubCopyLeftovers, ACopyLeavesTheOriginalsRestoreAndLoginAlone) {
  if (auto failed = start_standin_hub(box_, hub_)) FAIL() << *failed;
  const std::string hub_id = id_in(hub_);
  const fs::path backups = box_.root() / "backups";
  const RunResult taken = in(hub_, {"backup", backups.string()});
  ASSERT_TRUE(taken.ok()) << taken.describe();
  fs::path backup;
  for (const auto& entry : fs::directory_iterator(backups)) backup = entry.path();
  ASSERT_FALSE(backup.empty());

  const std::string safety = make_volume("db_data-before-restore"), copying = make_volume("db_data-being-copied");
  const nlohmann::json record = {{"backup", backup.string()},
                                 {"safety_copies", {safety}},
                                 {"unfinished", {{"postgres", backup.string()}}},
                                 {"unfinished_copies", {copying}},
                                 {"ended", false}};
  Sandbox::write_file(hub_ / ".zimbrel" / "restore.json", record.dump(2) + "\n");
  const std::string record_text = slurp(hub_ / ".zimbrel" / "restore.json");
  const std::string credentials = slurp(hub_ / "hub_credentials.json");
  const std::vector<std::string> before = marked_names(hub_id);
  ASSERT_THAT(before, ::testing::Contains("container " + project_ + "-reporter-1"));

  const fs::path copy = box_.make_folder("copy");
  fs::remove(copy);
  const RunResult copied = box_.run({"cp", "-a", hub_.string(), copy.string()});
  ASSERT_TRUE(copied.ok()) << copied.describe();
  // A port of its own, so that its stack starts beside the original's.
  give_own_port(copy);

  std::string said;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"up"}, {"restore", backup.string(), "--yes"}}) {
    const RunResult run = in(copy, args);
    said += run.out + run.err;
    EXPECT_TRUE(run.ok()) << args[0] << ": " << run.describe();
    if (args[0] == "status") extra_ids_.push_back(id_in(copy));
    // The original's record, login and every object stay as they were: its copies included.
    EXPECT_EQ(marked_names(hub_id), before) << "after " << args[0] << " in the copy";
    EXPECT_EQ(slurp(hub_ / ".zimbrel" / "restore.json"), record_text) << "after " << args[0];
    EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), credentials) << "after " << args[0];
  }
  // The note that makes the copy a hub of its own names the original's objects, its safety copies among
  // them; nothing else may.
  std::string warned;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.find("This folder is a copy of the hub in") == std::string::npos) warned += line + "\n";
  EXPECT_THAT(warned, AllOf(Not(HasSubstr(safety)), Not(HasSubstr(copying)), Not(HasSubstr("docker volume rm"))))
      << "the copy warns of no restore it never had";
  EXPECT_EQ(occurrences(said, "This copy does not use the hub in " + hub_.string() + "'s login"), 1u) << said;
  EXPECT_THAT(said, Not(HasSubstr(CoordServer::kHubRefreshToken)));

  // The copy runs without a reporter; the original's login is set aside in it, owner-only, and no
  // file of the copy that others may read holds it.
  const std::string copy_id = id_in(copy);
  ASSERT_NE(copy_id, hub_id);
  for (const auto& object : marked_names(copy_id)) EXPECT_THAT(object, Not(HasSubstr("reporter")));
  EXPECT_THAT(marked_names(copy_id), ::testing::Contains("container " + Sandbox::project_of(copy) + "-db-1"))
      << "the copy's own stack runs";
  EXPECT_FALSE(fs::exists(copy / "hub_credentials.json"));
  EXPECT_EQ(slurp(copy / ".zimbrel" / "copied" / "hub_credentials.json"), credentials);
  EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "restore.json"));
  EXPECT_EQ(slurp(copy / ".zimbrel" / "copied" / "restore.json"), record_text);
  EXPECT_THAT(slurp(copy / "docker-compose.yaml"), Not(HasSubstr("reporter")));
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (slurp(entry.path()).find(CoordServer::kHubRefreshToken) == std::string::npos) continue;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " holds the original's login";
  }
  EXPECT_TRUE(coord_.requests().empty()) << "the copy asked the coordination server " << coord_.requests().size()
                                         << " time(s)";

  // The copy's destroy has no login of its own to take off a server, and leaves the original whole.
  const RunResult destroyed = in(copy, {"destroy", "--yes"});
  EXPECT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_TRUE(coord_.requests().empty());
  EXPECT_EQ(marked_names(hub_id), before);
  EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), credentials);
}

// A hub reached through a bind mount of its folder, by its path or with --in, registered or not:
// destroy removes everything of it, its row included, and its last line names what it did.
TEST_F(HubCopyLeftovers, DestroyThroughABindMountRemovesTheRow) {
  ASSERT_EQ(::geteuid(), 0u) << "bind mounts need root";
  struct Case {
    const char* what;
    bool forgotten;        // the row was removed first
    bool by_in;            // --in in place of the positional path
    const char* last;      // what the last line says
  };
  const std::vector<Case> cases{
      {"registered, by its path", false, false, "removed the folder, which held nothing else"},
      {"registered, with --in", false, true, "removed the folder, which held nothing else"},
      {"forgotten", true, false, "stays, empty: it is a mount point, which Zimbrel does not unmount."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    // A small stack of the hub's own: one service and its volume under its mark.
    const std::string hub_id(32, 'e');
    fs::remove(hub_ / "hub_credentials.json");
    Sandbox::write_file(hub_ / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
    Sandbox::write_file(hub_ / ".zimbrel" / "hub-id", hub_id + "\n");
    Sandbox::write_file(hub_ / "docker-compose.yaml", R"(services:
  deployer:
    image: "yormund/deployer:next"
    stop_grace_period: "1s"
    labels:
      zimbrel.hub: ")" + hub_id + R"("
    volumes:
      - "state:/state"
volumes:
  state:
    labels:
      zimbrel.hub: ")" + hub_id + R"("
)");
    const RunResult up = box_.compose(hub_, {"--project-name", project_, "--env-file", "/dev/null", "up", "-d"});
    ASSERT_TRUE(up.ok()) << up.describe();
    ASSERT_FALSE(marked_names(hub_id).empty());
    if (c.forgotten) {
      ASSERT_TRUE(box_.zimbrel({"forget", hub_.string()}).ok());
    }
    const fs::path view = bind_mount(hub_, "view");
    std::vector<std::string> args{"destroy", "--yes", "--local-only"};
    if (c.by_in) args.insert(args.end(), {"--in", view.string()});
    else args.push_back(view.string());
    const RunResult destroyed = box_.zimbrel(args, with_timeout(std::chrono::minutes(4)));
    ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
    EXPECT_EQ(marked_names(hub_id), std::vector<std::string>{}) << "every object of the hub went";
    EXPECT_FALSE(fs::exists(view / "hub_config.yaml"));
    EXPECT_THAT(slurp(box_.data_dir() / "deployments.json"), Not(HasSubstr(hub_.string()))) << "its row went";
    const RunResult listed = box_.zimbrel({"list"});
    EXPECT_THAT(listed.out + listed.err, Not(HasSubstr(hub_.string())));
    const auto lines = lines_in_order(destroyed.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(c.last)) << destroyed.err;
    EXPECT_THAT(destroyed.err, AllOf(Not(HasSubstr("holds , ")), Not(HasSubstr("holds ,"))));
    if (c.forgotten) EXPECT_THAT(destroyed.err, HasSubstr("there was no registry entry to remove"));
    else EXPECT_THAT(destroyed.err, HasSubstr("removed the registry entry"));
  }
}

}  // namespace
}  // namespace zimbrel::e2e
