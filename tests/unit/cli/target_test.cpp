/*
 * Builds small deployment folders in a scratch directory and checks which folder, kind and record
 * a typed target resolves to, or which refusal comes back. The first tests hand their registry to
 * resolve_target_in as a vector; the later ones go through calls that take no registry, so they
 * point ZIMBREL_DATA_DIR into the scratch folder before calling. Relative targets such as "lab"
 * depend on the current folder, which the fixture moves and puts back. Both the variable and the
 * current folder belong to the whole process, so these tests cannot share it with others running
 * at the same time. The last test puts a fake engine in place of Docker to see when a hub may be
 * held.
 */
#include "cli/target.hpp"
#include "support/test_paths.hpp"
#include "unit/core/bringup/engine_objects_fake.hpp"
#include "unit/core/engine/engine_fake.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using core::DeploymentKind;

// A scratch folder with deployment folders in it, and the current folder moved into it.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-target-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer. The path is made canonical
    // because a temporary directory can sit behind a symlink, and a later test compares root_ /
    // "other" with the current folder as the system reports it.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    ::unsetenv("ZIMBREL_DATA_DIR");
    // Leave the scratch folder before deleting it, or the next test would start in a directory
    // that no longer exists and fs::current_path() would throw.
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Answers the deployment folder, not the file. The content is the same whatever the file is
  // called, so only names and places can tell one kind from another; a test that needs real
  // services brings its own profile.
  fs::path make(const std::string& folder, const std::string& file) {
    const fs::path path = root_ / folder / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x: 1\n";
    return root_ / folder;
  }
  static TargetRecord record(std::string name, std::string path) {
    TargetRecord r;
    // Built before the move below, which leaves `name` unspecified.
    r.id = "id-" + name;
    r.name = std::move(name);
    r.path = std::move(path);
    r.kind = "hub";
    r.project = "p";
    r.created_at = "2025-01-01T00:00:00Z";
    return r;
  }
  fs::path root_;
  fs::path previous_;
};

TEST_F(TargetTest, TheFolderDecidesTheKind) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    DeploymentKind kind;
  };
  const Case cases[] = {
      {"hub", {"hub_config.yaml"}, DeploymentKind::Hub},
      {"compose file alone", {"docker-compose.yaml"}, DeploymentKind::PluginEngine},
      {"deployer", {"configs/deployer.yaml", "docker-compose.yaml"}, DeploymentKind::PluginEngine},
      {"coordination server", {"configs/ostel.yaml", "docker-compose.yaml"}, DeploymentKind::CoordinationServer},
      {"hub wins", {"hub_config.yaml", "configs/ostel.yaml"}, DeploymentKind::Hub},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case, d0, d1 and so on, so that files made for one case cannot decide the kind
    // of the next.
    const std::string folder = "d" + std::to_string(n++);
    for (const auto& f : c.files) make(folder, f);
    auto resolved = resolve_target_in({}, folder, std::nullopt);
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().alternate_text();
    EXPECT_EQ(resolved->kind, c.kind) << c.name;
    EXPECT_EQ(resolved->folder, fs::path(folder)) << "the path stays as typed";
  }
}

TEST_F(TargetTest, PathsWinOverNamesAndFindTheirRecord) {
  make("lab", "hub_config.yaml");
  make("other", "hub_config.yaml");
  // The names are crossed on purpose: the record "lab" points at other, and "mine" points at lab
  // with a trailing slash. Whichever record comes back shows whether the path or the name was
  // matched.
  const std::vector<TargetRecord> registry = {record("lab", (root_ / "other").string()),
                                              record("mine", (root_ / "lab").string() + "/")};
  // "lab" is a folder here, so the folder wins over the record named lab.
  auto by_path = resolve_target_in(registry, "lab", std::nullopt);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->folder, fs::path("lab"));
  ASSERT_TRUE(by_path->record) << "a relative path finds the record stored absolute";
  EXPECT_EQ(by_path->record->name, "mine");

  // The same folder through the other argument, with a leading "./" and a trailing slash that must
  // not hide the record.
  auto by_in = resolve_target_in(registry, std::nullopt, "./lab/");
  ASSERT_TRUE(by_in);
  EXPECT_EQ(by_in->record->name, "mine");

  // From here no relative path leads to lab, so the folder below can only come from the record.
  fs::current_path(root_ / "other");
  auto by_name = resolve_target_in(registry, "mine", std::nullopt);
  ASSERT_TRUE(by_name);
  // The stored path comes back with its slash. fs::path compares element by element, so "/x/lab/"
  // and "/x/lab" are unequal and the slash is needed here.
  EXPECT_EQ(by_name->folder, fs::path((root_ / "lab").string() + "/"));
  EXPECT_EQ(by_name->record->name, "mine");

  // With no target at all the current folder is used, in absolute form, and its record is still
  // looked up by path: other belongs to the record named "lab".
  auto current = resolve_target_in(registry, std::nullopt, std::nullopt);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->folder, root_ / "other");
  ASSERT_TRUE(current->record);
  EXPECT_EQ(current->record->name, "lab");
}

TEST_F(TargetTest, FailuresSayWhatWasFound) {
  fs::create_directories(root_ / "empty");
  const std::vector<TargetRecord> registry = {record("gone", "/nonexistent/zimbrel/gone")};
  struct Case {
    std::optional<std::string> text;
    std::string message;
  };
  // In order: a registered name whose folder is missing, a folder that exists but holds no
  // deployment file, a text that is neither, and no text while the current folder holds only the
  // subfolder "empty".
  const Case cases[] = {
      {"gone",
       "`gone` is registered at /nonexistent/zimbrel/gone, but there is nothing there any more \xE2\x80\x94 it was "
       "moved or deleted."},
      {"empty", "empty does not hold a deployment"},
      {"nowhere", "no deployment called `nowhere`, and no folder at that path"},
      {std::nullopt,
       "this directory holds no deployment. Name one \xE2\x80\x94 `zimbrel list` shows what is registered \xE2\x80\x94 "
       "or give a path."},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_target_in(registry, c.text, std::nullopt);
    ASSERT_FALSE(resolved) << c.message;
    EXPECT_EQ(resolved.error().alternate_text(), c.message);
  }
}

TEST_F(TargetTest, NarrowFormsCheckTheKind) {
  make("engine", "docker-compose.yaml");
  make("hub", "hub_config.yaml");
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  // The data folder does not exist here, so the registry is empty and both targets resolve as
  // plain folders.
  auto hub_only = resolve_hub_target("engine", std::nullopt);
  ASSERT_FALSE(hub_only);
  EXPECT_EQ(hub_only.error().top(),
            "engine is a plugin engine, which has no hub profile. `up`, `stop`, `down`, `pull`, `ps`, `logs`, "
            "`restart`, `status`, `report`, `destroy`, `purge` and `forget` work on it; this command does not.");
  auto engine_only = resolve_engine_target("hub", std::nullopt);
  ASSERT_FALSE(engine_only);
  EXPECT_EQ(engine_only.error().top(), "hub is a hub, not a plugin engine");
  EXPECT_EQ(resolve_hub_target(std::nullopt, "hub"), fs::path("hub"));
  EXPECT_EQ(resolve_engine_target("engine", std::nullopt), fs::path("engine"));
}

TEST_F(TargetTest, ReadsTheRegistryWithoutChangingIt) {
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  EXPECT_TRUE(core::read_registry_records().empty()) << "no registry file";
  fs::create_directories(root_ / "data");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before it is read.
  std::ofstream(root_ / "data" / "deployments.json")
      << R"({"version":1,"deviceId":"d","deployments":[{"id":"1","name":"lab","path":"/srv/lab","kind":"hub",)"
      << R"("project":"lab","createdAt":"2025-01-01T00:00:00Z"}]})";
  const auto listed = core::read_registry_records();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "lab");
  EXPECT_EQ(listed[0].path, "/srv/lab");
  EXPECT_EQ(listed[0].created_at, "2025-01-01T00:00:00Z");
  const std::string damaged = R"({"version":1,"deviceId":"d","deployments":[{"id":"1")";
  // Opening truncates, so the good registry is replaced by JSON that breaks off inside its first
  // deployment. Reading it gives an empty list rather than an error.
  std::ofstream(root_ / "data" / "deployments.json") << damaged;
  EXPECT_TRUE(core::read_registry_records().empty());
  std::ifstream in(root_ / "data" / "deployments.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), damaged) << "left as it was";
}

TEST_F(TargetTest, ACoordinationServerIsNeitherAHubNorAPluginEngine) {
  make("coord", "configs/ostel.yaml");
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  auto hub_only = resolve_hub_target("coord", std::nullopt);
  ASSERT_FALSE(hub_only);
  EXPECT_EQ(hub_only.error().alternate_text(),
            "coord is a coordination server, which has no hub profile. `up`, `stop`, `down`, `pull`, `ps`, `logs`, "
            "`restart`, `status`, `report`, `destroy`, `purge` and `forget` work on it; this command does not.");
  // Named through the second argument this time, so the kind is checked whichever way the target
  // is given.
  auto engine_only = resolve_engine_target(std::nullopt, "coord");
  ASSERT_FALSE(engine_only);
  EXPECT_EQ(engine_only.error().alternate_text(), "coord is a coordination server, not a plugin engine");
}

TEST_F(TargetTest, AHubMustRunTheNamedService) {
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  fs::create_directories(root_ / "hub");
  // A full profile is needed because the service is looked up in it; the "x: 1" that make() writes
  // names none.
  fs::copy_file(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", root_ / "hub" / "hub_config.yaml");
  make("engine", "docker-compose.yaml");
  EXPECT_EQ(resolve_hub_and_service("hub", std::nullopt, "tarrow"), fs::path("hub"));
  struct Case {
    std::string target;
    std::string service;
    std::string message;
  };
  const Case cases[] = {
      {"hub", "ourown", "this hub runs no service called `ourown`"},  // in the profile, but disabled
      {"hub", "Tarrow", "this hub runs no service called `Tarrow`"},
      {"engine", "tarrow", "engine is a plugin engine, which has no hub profile."},
  };
  for (const auto& c : cases) {
    auto found = resolve_hub_and_service(c.target, std::nullopt, c.service);
    ASSERT_FALSE(found) << c.service;
    // Only the start is compared, since the engine refusal goes on to list the commands that do
    // work.
    EXPECT_EQ(found.error().top().substr(0, c.message.size()), c.message);
  }
  // Overwrites the profile with one that has just a version and a kind. The refusal must then
  // speak of the old format, not of a missing service.
  std::ofstream(root_ / "hub" / "hub_config.yaml") << "version: '1.0'\nkind: hub\n";
  auto earlier = resolve_hub_and_service("hub", std::nullopt, "tarrow");
  ASSERT_FALSE(earlier);
  EXPECT_NE(earlier.error().top().find("was written by an earlier zimbrel"), std::string::npos);
}

TEST_F(TargetTest, DeletingNeedsARegisteredDeployment) {
  make("lab", "hub_config.yaml");
  make("loose", "docker-compose.yaml");
  fs::create_directories(root_ / "data");
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  std::ofstream(root_ / "data" / "deployments.json")
      << R"({"version":1,"deviceId":"d","deployments":[{"id":"1","name":"lab","path":")" << (root_ / "lab").string()
      << R"(","kind":"hub","project":"lab","createdAt":"2025-01-01T00:00:00Z"}]})";
  // "lab" is found as a folder first and then matched to the record by its absolute path, which is
  // why this run's root_ is written into the JSON.
  auto registered = resolve_registered_target("lab", std::nullopt);
  ASSERT_TRUE(registered) << registered.error().alternate_text();
  EXPECT_EQ(registered->record.id, "1");
  EXPECT_EQ(registered->kind, DeploymentKind::Hub);
  // A valid deployment folder, but no record has its path, and that alone is enough to refuse.
  auto loose = resolve_registered_target("loose", std::nullopt);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().top(),
            "loose is not a registered deployment, so Zimbrel will not delete it. `zimbrel list` shows what is "
            "registered.");
}

// A holder asks the engine once what concerns the hub: a listing that fails is said in one line
// and the command goes on; an id file that is no id, and a project that holds another folder's
// objects, are refused before anything changes.
TEST_F(TargetTest, AHolderSaysWhatItCouldNotLookForAndRefusesWhatIsAnotherFolders) {
  ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  const fs::path hub = root_ / "lab";
  fs::create_directories(hub / ".zimbrel");
  std::ofstream(hub / ".zimbrel" / "hub-id") << std::string(32, 'a') << "\n";
  {
    // Without the engine's answer nothing tells this hub's objects from another folder's: what
    // would act on them refuses, what keeps to the hub's files goes on and says so.
    testing::FakeEngine fake;
    fake.answer("ps", "", "Cannot connect to the Docker daemon", 1);
    fake.answer("volume", "", "Cannot connect to the Docker daemon", 1);
    fake.answer("network", "", "Cannot connect to the Docker daemon", 1);
    for (HubUse use : {HubUse::makes, HubUse::removes}) {
      auto refused = hold_hub_for(hub, "zimbrel test", use);
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error().alternate_text(), ::testing::HasSubstr("Docker could not be asked what it holds of this hub"));
      EXPECT_THAT(refused.error().alternate_text(), ::testing::HasSubstr("Cannot connect to the Docker daemon"));
    }
    ::testing::internal::CaptureStderr();
    auto held = hold_hub_for(hub, "zimbrel test", HubUse::keeps);
    // Ends the capture before the assertion, which could otherwise leave the test with standard
    // error still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(held) << held.error().alternate_text();
    EXPECT_NE(err.find("Leftovers of a killed run of zimbrel could not be looked for: Cannot connect to the Docker daemon"),
              std::string::npos)
        << err;
  }
  {
    testing::FakeEngine fake;
    // Same project name, lab, but the label carries an id of 32 b's while this hub's file holds 32
    // a's, and the working directory is elsewhere.
    testing::objects_engine(fake, {{"container", "lab-db-1",
                                    {"zimbrel.hub=" + std::string(32, 'b'), "com.docker.compose.project=lab",
                                     "com.docker.compose.project.working_dir=/srv/elsewhere/lab"}}});
    // `keeps` went on above when the engine gave no answer; here the answer shows another hub's
    // objects, so it is refused as well.
    for (HubUse use : {HubUse::makes, HubUse::keeps}) {
      auto held = hold_hub_for(hub, "zimbrel test", use);
      ASSERT_FALSE(held);
      EXPECT_NE(held.error().alternate_text().find("the compose project `lab` holds the containers, volumes or networks of the "
                                            "hub in /srv/elsewhere/lab"),
                std::string::npos)
          << held.error().alternate_text();
    }
    EXPECT_FALSE(hold_hub_for(hub, "zimbrel test", HubUse::removes)) << "refused before the server is asked";
    // With the foreign container gone the same call succeeds, so the container was the reason for
    // the refusal.
    testing::hold_objects(fake, {});
    EXPECT_TRUE(hold_hub_for(hub, "zimbrel test", HubUse::removes));
    // Empties the id file. The engine holds nothing now, so the refusal below can come only from
    // the id.
    std::ofstream(hub / ".zimbrel" / "hub-id") << "";
    auto unreadable = hold_hub_for(hub, "zimbrel test");
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().alternate_text().find("hub-id does not hold a hub id"), std::string::npos)
        << unreadable.error().alternate_text();
  }
}

}  // namespace
}  // namespace zimbrel::cli
