/*
 * Tests how a deployment is taken off the disk without touching what belongs to the user.
 * remove_written_files works out a plan from the folder, its record and the home folder;
 * collect_deployment_files gathers the names and links that the deployment owns;
 * remove_deployment_files deletes those and reports what is left and whether the folder itself
 * went. The later tests run that whole path on a generated hub. Each test works in its own
 * temporary tree, where `home/dep` is the deployment and its neighbours stand for the user's other
 * files.
 */
#include "core/bringup/removal.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/generate/driver.hpp"
#include "unit/core/generate/generate_fixture.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-removal-XXXXXX").string();
    // The expected messages and removals compare paths as text, so links in the way to the
    // temporary folder are resolved up front.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    folder_ = root_ / "home" / "dep";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed clean-up does not count as a
    // failed test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& path, const std::string& text = "x") const {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // when the method returns.
    std::ofstream(path) << text;
  }
  // Leaves the identifier and the coordination server unset; PlanFlags fills them in for its
  // cases.
  records::DeploymentRecord record(const fs::path& path) const {
    records::DeploymentRecord r;
    r.id = "id1";
    r.name = "lab";
    r.path = path.string();
    r.kind = "hub";
    return r;
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(RemovalTest, RemovesOwnedFilesAndLinksButNotTheUsersOrTheLinkTargets) {
  write(folder_ / "hub_config.yaml");
  write(folder_ / "configs" / "pimsel.yaml");
  write(folder_ / "notes.txt", "mine");
  write(root_ / "src" / "keep.txt", "theirs");
  fs::create_directories(folder_ / "mounts");
  // The link leads to a folder of the user's. Following it while deleting would take `keep.txt`
  // along, so only the link may go.
  fs::create_directory_symlink(root_ / "src", folder_ / "mounts" / "pimsel");
  DeploymentFiles files;
  files.links = {folder_ / "mounts" / "pimsel"};
  // docker-compose.yaml was not written: a listed file that is already gone is no error.
  files.names = {"hub_config.yaml", "configs/pimsel.yaml", "docker-compose.yaml"};
  const auto outcome = remove_deployment_files(folder_, files, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // The leftovers come first, then whether the folder was removed. Here it was allowed to go, but
  // notes.txt keeps it.
  EXPECT_EQ(*outcome, (DestroyOutcome{{"notes.txt"}, false}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "mounts")));
  EXPECT_FALSE(fs::exists(folder_ / "configs")) << "emptied parents go";
  EXPECT_TRUE(fs::exists(root_ / "src" / "keep.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
}

TEST_F(RemovalTest, AFailureKeepsTheCoreRecordsSoTheFolderIsStillTheDeployment) {
  write(folder_ / "hub_config.yaml");
  write(folder_ / "hub_lock.json", "{}");
  write(folder_ / "mesh.env");
  DeploymentFiles files;
  files.links = {folder_ / "mounts" / "gone"};  // neither a file nor a folder: cannot be removed
  files.names = {"hub_config.yaml", "hub_lock.json", "mesh.env"};
  // The link that cannot be removed does not stop the rest: mesh.env still goes. Only
  // hub_config.yaml and hub_lock.json are held back, so that the folder is still known as a hub
  // and the removal can be run again.
  const auto outcome = remove_deployment_files(folder_, files, true);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "The stack was taken down, but not everything Zimbrel wrote could be removed: " +
                (folder_ / "mounts" / "gone").string() +
                ": No such file or directory. Delete it again once that is sorted out.");
  EXPECT_FALSE(fs::exists(folder_ / "mesh.env"));
  EXPECT_TRUE(fs::exists(folder_ / "hub_config.yaml"));
  EXPECT_TRUE(fs::exists(folder_ / "hub_lock.json"));
}

TEST_F(RemovalTest, AnEmptiedFolderGoesUnlessItMayNot) {
  write(folder_ / "docker-compose.yaml");
  DeploymentFiles files;
  files.names = {"docker-compose.yaml"};
  // The last argument says whether an emptied folder may go. The second call finds
  // docker-compose.yaml gone already, has nothing left to delete but the folder, and still
  // succeeds.
  EXPECT_EQ(remove_deployment_files(folder_, files, false), (DestroyOutcome{{}, false}));
  EXPECT_TRUE(fs::exists(folder_));
  EXPECT_EQ(remove_deployment_files(folder_, files, true), (DestroyOutcome{{}, true}));
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(RemovalTest, TreesWithReadOnlyFilesAreRemoved) {
  write(folder_ / "data" / "pg" / "base");
  fs::permissions(folder_ / "data" / "pg" / "base", fs::perms::owner_read);
  // Deleting a file needs write permission on its folder, not on the file, so this mode is what
  // would stop a plain removal. Read and execute stay, so the tree can still be walked.
  fs::permissions(folder_ / "data" / "pg", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(clear_readonly_tree(folder_ / "data").has_value());
  EXPECT_NE(fs::status(folder_ / "data" / "pg").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(remove_tree_clearing_read_only(folder_ / "data").has_value());
  EXPECT_FALSE(fs::exists(folder_ / "data"));
  // A tree that is not there is an error for this call and not an empty success.
  const auto missing = clear_readonly_tree(folder_ / "data");
  EXPECT_FALSE(missing.has_value());
}

TEST_F(RemovalTest, RemoveTreeErrorTexts) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ((RemoveTreeError{RemoveTreeError::RemovalFailed{"/d", denied}}.message()), "/d: Permission denied");
  // Carries both failures: the code of the first attempt, and the text of the one made after the
  // step named in brackets.
  EXPECT_EQ((RemoveTreeError{RemoveTreeError::StillFailed{"/d", "clearing read-only files", denied, "busy"}}.message()),
            "/d: Permission denied. Docker created this as root; Zimbrel tried to hand it back (clearing read-only "
            "files) and still could not remove it: busy");
}

TEST_F(RemovalTest, PlanRefusesWhatIsNoDeployment) {
  const auto missing = remove_written_files(root_ / "nowhere", record(root_ / "nowhere"), root_ / "home");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "The deployment folder could not be resolved: " + (root_ / "nowhere").string() +
                                           " is not there any more: it was moved or deleted while this command ran");
  // The folder now exists but holds only a file of the user's, so the refusal is about what the
  // folder is and no longer about its absence.
  write(folder_ / "notes.txt");
  const auto plain = remove_written_files(folder_, record(folder_), root_ / "home");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "Refusing to delete `" + folder_.string() +
                                         "`: that is not a deployment folder. Remove the deployment from the list "
                                         "instead.");
}

TEST_F(RemovalTest, PlanFlags) {
  write(folder_ / "docker-compose.yaml");
  fs::create_directories(folder_ / ".zimbrel");
  struct Case {
    // The deployment counts as listed remotely when it has an identifier and its server is not
    // "local". A server that is not set counts as a remote one, as the second case shows; a remote
    // server without an identifier does not suffice, as the last one shows.
    std::optional<std::string> identifier, server;
    bool listed;
  };
  const Case cases[] = {
      {"lab", "https://coord.example.org", true},
      {"lab", std::nullopt, true},
      {"lab", "local", false},
      {std::nullopt, "https://coord.example.org", false},
  };
  for (const auto& c : cases) {
    auto r = record(folder_);
    r.identifier = c.identifier;
    r.coord_server = c.server;
    // This only plans: the four cases run on the same folder and get the same two removals, which
    // they could not if one of them had deleted anything.
    const auto plan = remove_written_files(r.path, r, root_ / "home");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->listed_remotely, c.listed) << c.server.value_or("-");
    EXPECT_FALSE(plan->has_credentials) << "a plugin engine holds no hub login";
    EXPECT_FALSE(plan->folder_stays);
    EXPECT_EQ(plan->removals, (std::vector<std::string>{(folder_ / ".zimbrel").string(),
                                                        (folder_ / "docker-compose.yaml").string()}));
  }
  EXPECT_TRUE(remove_written_files(folder_, record(folder_), folder_)->folder_stays) << "the home folder stays";
  // `inner` is not on disk; the comparison of the paths is enough to keep the folder.
  EXPECT_TRUE(remove_written_files(folder_, record(folder_), folder_ / "inner")->folder_stays) << "and so does one that holds it";
}

// The generated set is rendered from the profile, so a hub whose lock is gone still owns it.
TEST_F(RemovalTest, AHubWithoutItsLockOwnsTheFilesGeneratedFromItsProfile) {
  records::HubConfig hub = testing::load_hub("hub_full.yaml");
  ASSERT_TRUE(write_hub_files(folder_, hub));
  write(folder_ / "notes.txt", "mine");
  fs::remove(folder_ / "hub_lock.json");
  // Asked for after the lock has been deleted, so the names come from the profile. They are
  // relative to the folder, while the plan lists full paths, hence the joining below.
  const std::vector<std::string> generated = hub_generated_paths(folder_, hub);
  for (const char* name : {"secrets/access.json", "secrets/tarrow.api", "configs/Caddyfile", "configs/ostel.yaml",
                           "docker-compose.yaml", "mesh.env"}) {
    EXPECT_NE(std::find(generated.begin(), generated.end(), name), generated.end()) << name;
  }

  const auto plan = remove_written_files(folder_, record(folder_), root_ / "elsewhere");
  ASSERT_TRUE(plan.has_value());
  for (const auto& path : generated) {
    EXPECT_NE(std::find(plan->removals.begin(), plan->removals.end(), (folder_ / path).string()), plan->removals.end())
        << path;
  }

  // The plan above left the files in place, so the removal itself can be checked on the same
  // folder.
  const auto files = collect_deployment_files(folder_, DeploymentKind::Hub, &hub, generated, root_ / "elsewhere");
  const auto outcome = remove_deployment_files(folder_, files, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, (DestroyOutcome{{"notes.txt"}, false}));
  EXPECT_EQ(deployment_kind_of_folder(folder_), std::nullopt) << "what is left reads as no deployment";
  for (const auto& path : generated) EXPECT_FALSE(fs::exists(folder_ / path)) << path;
  EXPECT_FALSE(fs::exists(folder_ / "secrets"));
  EXPECT_FALSE(fs::exists(folder_ / "configs"));
}

// What a writer cut short leaves beside one of the hub's files is the hub's too; beside a file of the
// user's, it is not.
TEST_F(RemovalTest, TheTemporaryFilesOfTheProgramsWritesGoWithTheHub) {
  records::HubConfig hub = testing::load_hub("hub_full.yaml");
  ASSERT_TRUE(write_hub_files(folder_, hub));
  write(folder_ / "notes.txt", "mine");
  // A temporary file is named after its target: a dot, the target's name, two numbers and `.tmp`.
  // This one was meant for the backup `docker-compose.yaml.bak`, which therefore counts as the
  // hub's too.
  write(folder_ / ".docker-compose.yaml.bak.4242-0.tmp", "services: {}\n");
  write(folder_ / ".hub_lock.json.4242-1.tmp", "{}");
  write(folder_ / "configs" / ".ostel.yaml.4242-2.tmp", "partial");
  write(folder_ / ".notes.txt.4242-3.tmp", "mine too");
  const std::vector<std::string> generated = hub_generated_paths(folder_, hub);
  const auto files = collect_deployment_files(folder_, DeploymentKind::Hub, &hub, generated, root_ / "elsewhere");
  const auto outcome = remove_deployment_files(folder_, files, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, (DestroyOutcome{{".notes.txt.4242-3.tmp", "notes.txt"}, false}));
  // The folder can go only because the unfinished `.ostel.yaml` file in it was removed along with
  // the rest.
  EXPECT_FALSE(fs::exists(folder_ / "configs"));
}

TEST_F(RemovalTest, DataFoldersNeverTakeTheProgramsFilesOrTheHome) {
  for (auto own : {".zimbrel", "secrets", "overrides", "facts", ".reporter-rescue"}) {
    // The folder is made first, so the refusal is about whose it is and not about a missing path.
    fs::create_directories(folder_ / own);
    EXPECT_EQ(check_data_path(folder_, own, std::nullopt), DataPathVerdict{RefusalKind::OwnFile}) << own;
  }
  fs::create_directories(folder_ / "data" / "user");
  // The home lies inside `data`, so deleting `data` would take it along. With the home elsewhere
  // the same folder is accepted, and the verdict then holds its full path.
  EXPECT_EQ(check_data_path(folder_, "data", folder_ / "data" / "user"), DataPathVerdict{RefusalKind::HoldsHome});
  EXPECT_EQ(check_data_path(folder_, "data", root_ / "elsewhere"), DataPathVerdict{folder_ / "data"});
  EXPECT_EQ(refusal_kind_text(RefusalKind::HoldsHome), "it is the user's home folder, or holds it");
}

}  // namespace
}  // namespace zimbrel::core
