/*
 * Checks which files and folders a deployment may count as its own, and which configured data
 * paths may be removed with it. Data paths are judged one by one and then gathered into accepted
 * and refused lists. The owned names come from fixed lists for each kind of deployment, and for a
 * hub also from its lock file and its profile. The tests build real folders and links on disk,
 * because the answers depend on what exists there.
 */
#include "core/state/deployment_kind.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/state/profile.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// The deployment folder sits one level below the temporary root, so a test can place things
// outside the deployment that are still cleaned up with the root.
class OwnedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-owned-XXXXXX").string();
    // mkdtemp writes the chosen name into the pattern, so it needs a mutable buffer. The path is
    // made canonical because the temporary folder may itself be reached through a link, and
    // expected paths are compared exactly.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    folder_ = root_ / "dep";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((folder_ / relative).parent_path());
    std::ofstream(folder_ / relative) << text;
  }
  // Loads the sample profile from a folder beside the deployment, so the deployment does not gain
  // a hub_config.yaml of its own. It can be called once per test: copy_file throws when the target
  // exists.
  records::HubConfig base_hub() const {
    fs::create_directories(root_ / "src");
    fs::copy_file(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", root_ / "src" / "hub_config.yaml");
    auto profile = load_profile(root_ / "src");
    if (!profile) throw std::runtime_error(profile.error().message());
    return profile->config;
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(OwnedFilesTest, DataPathVerdicts) {
  fs::create_directories(folder_ / "data" / "pg");
  fs::create_directories(root_ / "outside");
  // Both links lead outside, but they are used differently: "linked" is itself the data path,
  // while "via/x" is a real folder reached through a link. The verdicts differ accordingly.
  fs::create_directory_symlink(root_ / "outside", folder_ / "linked");
  fs::create_directory_symlink(root_ / "outside", folder_ / "via");
  fs::create_directories(root_ / "outside" / "x");
  struct Case {
    std::string text;
    DataPathVerdict verdict;
  };
  // A verdict is a refusal, a resolved path, or monostate when there is neither, as for blank text
  // or a folder that does not exist. Text is trimmed and normalized first, so "./data//pg/" gives
  // data/pg, and "data/../.." climbs to the parent of the deployment and is refused.
  const Case cases[] = {
      {"data/../..", RefusalKind::PointsOutside},
      {"C:\\data", RefusalKind::AbsolutePath},
      {"~/data", RefusalKind::AbsolutePath},
      {"/srv/data", RefusalKind::AbsolutePath},
      {".", RefusalKind::DeploymentFolder},
      {" ./ ", RefusalKind::DeploymentFolder},
      {"configs/db", RefusalKind::OwnFile},
      {"mounts", RefusalKind::OwnFile},
      {"Configs/db", std::monostate{}},  // only the exact name is the program's own
      {"not-yet", std::monostate{}},
      {"   ", std::monostate{}},
      {"linked", RefusalKind::SymbolicLink},
      {"via/x", RefusalKind::PointsOutside},
      {"data", folder_ / "data"},
      {"./data//pg/", folder_ / "data" / "pg"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_data_path(folder_, c.text), c.verdict) << "'" << c.text << "'";
}

TEST_F(OwnedFilesTest, RemovablePathsKeepTheOuterFolderAndNameRefusals) {
  fs::create_directories(folder_ / "data" / "pg");
  records::HubConfig hub;
  hub.db.mount = "data/pg";
  hub.minio.mount = "data";
  // Removing data takes data/pg with it, so only the outer folder is listed.
  EXPECT_EQ(check_removable_path(folder_, hub).accepted, std::vector<fs::path>{folder_ / "data"});

  hub.db.mount = " ../x";
  hub.minio.mount = std::nullopt;
  const DataPaths refused = check_removable_path(folder_, hub);
  EXPECT_TRUE(refused.accepted.empty());
  ASSERT_EQ(refused.refused.size(), 1u);
  // The path is judged without its leading space, but the refusal quotes it as the user wrote it.
  EXPECT_EQ(refused.refused[0],
            (DataPathRefusal{" ../x", "it points outside the deployment folder", RefusalKind::PointsOutside}));
}

TEST_F(OwnedFilesTest, AnEngineAndACoordinationServerOwnTheirFixedNames) {
  const auto engine = collect_deployment_files(folder_, DeploymentKind::PluginEngine, nullptr);
  EXPECT_EQ(engine.names, (std::set<std::string>{"configs/deployer.yaml", "configs/mesh.yaml", "docker-compose.yaml",
                                                 "docker-compose.yaml.bak", "docker-compose.yaml.tmp"}));
  fs::create_directories(folder_ / ".zimbrel");
  const auto coord = collect_deployment_files(folder_, DeploymentKind::CoordinationServer, nullptr);
  EXPECT_TRUE(coord.names.contains("configs/ostel.yaml"));
  EXPECT_FALSE(coord.names.contains("hub_lock.json"));
  EXPECT_EQ(coord.dirs, std::vector<fs::path>{folder_ / ".zimbrel"});
}

TEST_F(OwnedFilesTest, AHubOwnsWhatItsLockAndProfileName) {
  // The lock names three checkouts, of which only "real" is a folder under mounts: "gone" does not
  // exist and "linked" is a link, so neither is listed.
  write("hub_lock.json", R"({"version":1,"files":{"configs/gateway.json":"abc"},)"
                         R"("rendered":{"custom":{"from":"f","config":"c"}},"checkouts":["real","gone","linked"]})");
  fs::create_directories(folder_ / "mounts" / "real");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_ / "mounts" / "linked");
  fs::create_directories(folder_ / ".reporter-rescue");
  fs::create_directories(folder_ / "pgdata");

  records::HubConfig hub = base_hub();
  hub.db.mount = "pgdata";
  auto& tarrow = hub.services.find("tarrow")->second;
  tarrow.mount_github = true;  // with a source and no override: its folder under mounts may be a link
  fs::create_directory_symlink(root_ / "elsewhere", folder_ / "mounts" / "tarrow");

  const DeploymentFiles files = collect_deployment_files(folder_, DeploymentKind::Hub, &hub);
  // The rendered entry "custom" alone accounts for three names, under configs, facts and
  // overrides. The gateway file comes from the lock's file list, and the tarrow file from the
  // profile.
  for (const char* name : {"hub_config.yaml", "hub_lock.json.unreadable", "reporter.json.partial",
                           "secrets/redeem-tokens-taken.json", "configs/gateway.json", "configs/custom.yaml",
                           "facts/custom.yaml", "overrides/custom.yaml", "configs/tarrow.yaml"})
    EXPECT_TRUE(files.names.contains(name)) << name;
  EXPECT_FALSE(files.names.contains("configs/ourown.yaml")) << "a disabled service owns nothing";
  EXPECT_EQ(files.dirs, (std::vector<fs::path>{folder_ / ".reporter-rescue", folder_ / "mounts" / "real",
                                               folder_ / "pgdata"}));
  EXPECT_EQ(files.links, std::vector<fs::path>{folder_ / "mounts" / "tarrow"});

  // With an unreadable lock and no profile, only the fixed names and the rescue folder remain. The
  // checkout that was listed before is now left out, since nothing readable claims it.
  write("hub_lock.json", "{ not a lock");
  const DeploymentFiles unreadable = collect_deployment_files(folder_, DeploymentKind::Hub, nullptr);
  EXPECT_TRUE(unreadable.names.contains("hub_lock.json"));
  EXPECT_FALSE(unreadable.names.contains("configs/gateway.json"));
  EXPECT_EQ(unreadable.dirs, std::vector<fs::path>{folder_ / ".reporter-rescue"});
}

// Joined to mounts, "." or "real/.." would mean all of mounts, and ".." the deployment folder
// itself. The folder a/b exists, so it is the form of the key that rules it out.
TEST_F(OwnedFilesTest, ACheckoutKeyThatIsNotOneFolderNameOwnsNothing) {
  write("hub_lock.json", R"({"version":1,"checkouts":["", ".", "..", "./", "real/..", "a/b", "real"]})");
  fs::create_directories(folder_ / "mounts" / "real");
  fs::create_directories(folder_ / "mounts" / "a" / "b");
  const DeploymentFiles files = collect_deployment_files(folder_, DeploymentKind::Hub, nullptr);
  EXPECT_EQ(files.dirs, std::vector<fs::path>{folder_ / "mounts" / "real"});
}

TEST(CoreRecordFiles, SplitsNamesInOrder) {
  const std::set<std::string> names = {"mesh.env", "hub_lock.json", "configs/ostel.yaml", "configs/a.yaml",
                                       "docker-compose.yaml"};
  // The results are string views, so the set is a named variable that outlives them. Both lists
  // keep the set's sorted order.
  const auto [core, others] = split_core_record_files(names);
  EXPECT_EQ(core, (std::vector<std::string_view>{"configs/ostel.yaml", "docker-compose.yaml", "hub_lock.json"}));
  EXPECT_EQ(others, (std::vector<std::string_view>{"configs/a.yaml", "mesh.env"}));
}

}  // namespace
}  // namespace zimbrel::core
