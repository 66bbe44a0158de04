// A copy of an authorized hub on a mesh, made a hub of its own: the original's login and mesh key
// stay the original's, and a login the copy is given is its own, which its destroy takes off the
// server; a stop between a rewrite of its compose file and the lock leaves no file changed by hand;
// a copy without its id files names the restore record it brought as its original's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/create/create_hub.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/profile.hpp"
#include "e2e/harness.hpp"
#include "e2e/stand_in_creation.hpp"
#include "e2e/started_hub.hpp"
#include "standin/coord_server.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

constexpr int kKilled = 128 + 9;

std::string mesh_key_of(const fs::path& folder) {
  auto profile = core::load_profile(folder);
  EXPECT_TRUE(profile.has_value()) << folder;
  return profile && profile->config.mesh ? profile->config.mesh->auth_key : std::string("(no mesh)");
}

// A hub created in this process, accepted by the stand-in server with a mesh key and a refresh
// token (so it runs a health reporter beside its mesh sidecar), never started, and recorded by a
// first command of the built zimbrel.
class CopiedAuthorizedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
    hub_ = box_.make_folder("orig");
    env_.set("ZIMBREL_DATA_DIR", box_.data_dir().string());
    core::CreationContext context = stand_in_creation_context(coord_, env_);
    core::CreateOptions options;
    options.folder = hub_.string();
    options.name = "orig";
    options.server = coord_.url();
    options.identifier = "orig";
    options.mesh = core::MeshChoice::Coordination;
    options.hosts = {{"localhost", records::HostCategory::Loopback}};
    options.services = std::vector<std::string>{"tarrow", "pimsel"};
    options.start = false;
    platform::CancelToken cancel;
    auto created = core::create_hub(options, [](core::CreationEvent) {}, cancel, context);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const RunResult recorded = in(hub_, {"status"});
    ASSERT_TRUE(recorded.ok()) << recorded.describe();
    ASSERT_EQ(mesh_key_of(hub_), CoordServer::kMeshKey);
    ASSERT_THAT(slurp(hub_ / "docker-compose.yaml"), HasSubstr("reporter"));
    original_credentials_ = slurp(hub_ / "hub_credentials.json");
    original_profile_ = slurp(hub_ / "hub_config.yaml");
    ASSERT_FALSE(original_credentials_.empty());
  }
  void TearDown() override {
    for (const auto& id : ids_) remove_marked(id);
    box_.tear_down_projects();
  }

  RunResult in(const fs::path& folder, std::vector<std::string> args, RunOptions options = {}) const {
    args.emplace_back("--in");
    args.push_back(folder.string());
    options.timeout = std::chrono::minutes(4);
    return box_.zimbrel(args, options);
  }

  // A copy of the original as `cp -a` makes it, in a folder of the sandbox.
  fs::path copy_of_hub(const std::string& name) {
    const fs::path copy = box_.make_folder(name);
    fs::remove(copy);
    const RunResult copied = box_.run({"cp", "-a", hub_.string(), copy.string()});
    EXPECT_TRUE(copied.ok()) << copied.describe();
    return copy;
  }

  // The original's login and profile are as they were.
  void expect_original_whole(const std::string& after) const {
    EXPECT_EQ(slurp(hub_ / "hub_credentials.json"), original_credentials_) << after;
    EXPECT_EQ(slurp(hub_ / "hub_config.yaml"), original_profile_) << after;
  }

  CoordServer coord_;
  Sandbox box_;
  platform::MapEnvironment env_;
  fs::path hub_;
  std::string original_credentials_;
  std::string original_profile_;
  std::vector<std::string> ids_;
};

class CopyOwnLogin : public CopiedAuthorizedHub {};

// The copy sets the original's login and mesh key aside. Authorized itself, it joins the mesh with
// a key of its own and its destroy removes its own registration; with the original's login put
// back, its destroy leaves that registration to the original.
TEST_F(CopyOwnLogin, ACopysOwnLoginIsItsOwnToRemove) {
  struct Case {
    const char* what;
    bool authorized;  // else the login it brought is put back
  };
  const std::vector<Case> cases{{"authorized itself", true}, {"the original's login put back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = copy_of_hub(c.authorized ? "own" : "back");
    const RunResult settled = in(copy, {"status"});
    ASSERT_TRUE(settled.ok()) << settled.describe();
    ids_.push_back(id_in(copy));
    EXPECT_THAT(settled.err, HasSubstr("This copy does not join the mesh with the hub in " + hub_.string() + "'s key"));
    EXPECT_EQ(mesh_key_of(copy), "");
    EXPECT_THAT(slurp(copy / ".zimbrel" / "copied" / "mesh.env"), HasSubstr(CoordServer::kMeshKey));
    EXPECT_THAT(slurp(copy / "mesh.env"), Not(HasSubstr(CoordServer::kMeshKey)));
    EXPECT_THAT(settled.err, Not(HasSubstr(CoordServer::kMeshKey)));

    const std::size_t deletions = coord_.requests_to(CoordEndpoint::HubDeletion).size();
    if (c.authorized) {
      // A new registration at the server: another hub, with a mesh key of its own.
      nlohmann::json envelope = coord_.hub_envelope();
      envelope["self"]["hub"] = "h2";
      envelope["mesh"]["ionscale_auth_key"] = "copy-mesh-key";
      coord_.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, envelope)});
      const RunResult authorized =
          in(copy, {"authorize", "--identifier", "copyhub", "--host", "127.0.0.1", "--no-open", "--yes"});
      coord_.script(CoordEndpoint::DeviceToken, {});
      ASSERT_TRUE(authorized.ok()) << authorized.describe();
      EXPECT_EQ(mesh_key_of(copy), "copy-mesh-key");
      EXPECT_THAT(slurp(copy / "mesh.env"), HasSubstr("copy-mesh-key"));
    } else {
      fs::copy_file(copy / ".zimbrel" / "copied" / "hub_credentials.json", copy / "hub_credentials.json");
    }
    const RunResult destroyed = in(copy, {"destroy", "--yes"});
    ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
    const std::string left = "The registration on the coordination server belongs to the hub in " + hub_.string();
    if (c.authorized) {
      EXPECT_THAT(destroyed.err, AllOf(HasSubstr("removed from the coordination server"), Not(HasSubstr(left))));
      EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubDeletion).size(), deletions + 1);
    } else {
      EXPECT_THAT(destroyed.err, AllOf(HasSubstr(left), Not(HasSubstr("removed from the coordination server"))));
      EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubDeletion).size(), deletions);
    }
    expect_original_whole(std::string("destroy in the copy ") + c.what);
  }
}

class CopyComposeRewriteCutShort : public CopiedAuthorizedHub {};

// Settling a copy rewrites its compose file twice (its own mark, then without the reporter). Killed
// between either file and the lock, the next command finishes settling, and the compose file is
// the one its lock records, not one changed by hand.
TEST_F(CopyComposeRewriteCutShort, TheNextCommandMakesTheLockFollowTheFile) {
  for (const std::string step : {"compose-remark", "compose-reporter"}) {
    SCOPED_TRACE(step);
    const fs::path copy = copy_of_hub(step);
    RunOptions killed;
    killed.env["ZIMBREL_TEST_KILL_AT"] = step;
    const RunResult cut = in(copy, {"status"}, killed);
    ASSERT_EQ(cut.exit_code, kKilled) << cut.describe();
    EXPECT_EQ(core::files_changed_by_hand(copy), std::vector<std::string>{"docker-compose.yaml"})
        << "the stop came between the file and its lock";

    const RunResult next = in(copy, {"status"});
    ASSERT_TRUE(next.ok()) << next.describe();
    ids_.push_back(id_in(copy));
    EXPECT_THAT(next.err, HasSubstr("it is now a hub of its own"));
    EXPECT_EQ(core::files_changed_by_hand(copy), std::vector<std::string>{});
    EXPECT_THAT(slurp(copy / "docker-compose.yaml"), AllOf(HasSubstr(id_in(copy)), Not(HasSubstr("reporter"))));
    EXPECT_FALSE(fs::exists(copy / ".zimbrel" / "compose-rewrite.json"));
    expect_original_whole("the copy's settling");
  }
}

class CopyWithoutIdFiles : public CopiedAuthorizedHub {};

// The original was restoring when it was copied, and the copy's id files were deleted: what the
// copy's commands say of that restore is that it is the original's.
TEST_F(CopyWithoutIdFiles, SaysTheRestoreRecordIsTheOriginals) {
  const nlohmann::json record = {{"backup", (box_.root() / "backups" / "b1").string()},
                                 {"safety_copies", {"orig_db_data-before-restore"}},
                                 {"unfinished", {{"postgres", (box_.root() / "backups" / "b1").string()}}},
                                 {"ended", false}};
  Sandbox::write_file(hub_ / ".zimbrel" / "restore.json", record.dump(2) + "\n");
  const fs::path copy = copy_of_hub("noids");
  fs::remove(copy / ".zimbrel" / "hub-id");
  fs::remove(copy / ".zimbrel" / "hub.json");
  for (const std::string command : {"status", "check"}) {
    SCOPED_TRACE(command);
    const RunResult run = in(copy, {command});
    EXPECT_THAT(run.err, AllOf(HasSubstr("This folder is a copy of the hub in " + hub_.string()),
                               HasSubstr("The record of a restore in it is that hub's"),
                               Not(HasSubstr("A restore of this hub")), Not(HasSubstr("orig_db_data-before-restore"))))
        << run.describe();
  }
  EXPECT_EQ(slurp(copy / ".zimbrel" / "restore.json"), record.dump(2) + "\n") << "nothing is set aside on a guess";
  const RunResult own = in(hub_, {"status"});
  EXPECT_THAT(own.err, HasSubstr("A restore of this hub")) << "the original's own record is its own";
}

}  // namespace
}  // namespace zimbrel::e2e
