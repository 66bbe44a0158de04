// What the coordination server granted is never lost, and a login that cannot be read is not taken
// for none: a hub accepted without the mesh key it needs keeps its login, and `destroy` takes it off
// the server; a hub whose credentials file does not read is left whole by `destroy` unless
// --local-only says to remove it from this machine only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "e2e/harness.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;
using testing::file_mode;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file under a folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  // Keys are paths relative to the folder, so two snapshots compare with ==. Directories are not
  // recorded: an empty new folder makes no difference, while an added, removed or changed file
  // does.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = slurp(entry.path());
  }
  return out;
}

class CoordinationGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = engine_problem()) FAIL() << *problem;
  }
  void TearDown() override { box_.tear_down_projects(); }

  Sandbox box_;
  CoordServer coord_;
};

TEST_F(CoordinationGrant, AHubAcceptedWithoutItsMeshKeyKeepsTheLoginAndDestroyTakesItOffTheServer) {
  // Starts from a complete acceptance and empties only `mesh`, so the tokens are good and the
  // missing key is the single thing wrong.
  nlohmann::json envelope = coord_.hub_envelope();
  envelope["mesh"] = nlohmann::json::object();  // accepted, but no mesh key with it
  coord_.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, envelope)});
  const fs::path folder = box_.root() / "deployments" / "meshonly";
  const RunResult created = box_.zimbrel({"hub", "create", folder.string(), "--server", coord_.url(), "--yes",
                                          "--identifier", "lab", "--mesh-only", "--no-start"},
                                         with_timeout(std::chrono::minutes(5)));
  // Exit code 4 sets this half-finished result apart from the plain failures, which end with 1.
  EXPECT_EQ(created.exit_code, 4) << created.describe();
  EXPECT_THAT(created.err, HasSubstr("\u2717 The hub was accepted, but no mesh key was granted with it"));
  EXPECT_THAT(created.err, HasSubstr("The coordination server lists the hub now, and its login is kept in " +
                                     (folder / "hub_credentials.json").string() + ": `zimbrel destroy " +
                                     folder.string() + "` removes it there and here, or `zimbrel authorize " +
                                     folder.string() + "` finishes it.\n"));
  ASSERT_TRUE(fs::exists(folder / "hub_credentials.json"));
  // The file holds the login's tokens, so its owner alone may read or write it.
  EXPECT_EQ(file_mode(folder / "hub_credentials.json"), 0600u);
  const auto stored = nlohmann::json::parse(slurp(folder / "hub_credentials.json"));
  EXPECT_EQ(stored["envelope"]["access_token"], CoordServer::kHubAccessToken);
  EXPECT_EQ(stored["envelope"]["refresh_token"], CoordServer::kHubRefreshToken);
  // Creating must not withdraw the hub by itself. This also makes the deletion checked below the
  // work of `destroy`.
  EXPECT_FALSE(coord_.hub_deleted());

  const RunResult destroyed = box_.zimbrel({"destroy", folder.string(), "--yes"});
  ASSERT_TRUE(destroyed.ok()) << destroyed.describe();
  EXPECT_THAT(destroyed.err, HasSubstr("\u2713 removed from the coordination server\n"));
  EXPECT_TRUE(coord_.hub_deleted()) << "the server no longer lists the hub";
  const auto deletions = coord_.requests_to(CoordEndpoint::HubDeletion);
  ASSERT_EQ(deletions.size(), 1u);
  // The stored file held kHubAccessToken, yet the deletion carries another token: the login is
  // renewed before the server is asked to drop the hub.
  EXPECT_EQ(deletions[0].header("Authorization"), "Bearer access-token-1") << "with the renewed login";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THAT(box_.zimbrel({"list"}).out, Not(HasSubstr(folder.string())));
}

TEST_F(CoordinationGrant, AHubAcceptedWithoutItsMeshKeyIsFinishedByAuthorize) {
  nlohmann::json envelope = coord_.hub_envelope();
  envelope["mesh"] = nlohmann::json::object();
  coord_.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, envelope)});
  const fs::path folder = box_.root() / "deployments" / "later";
  const RunResult created = box_.zimbrel({"hub", "create", folder.string(), "--server", coord_.url(), "--yes",
                                          "--identifier", "lab", "--mesh-only", "--no-start"},
                                         with_timeout(std::chrono::minutes(5)));
  // Reaches the same half-finished state as the test above. If that fails, authorize has nothing
  // to finish, so the test stops here.
  ASSERT_EQ(created.exit_code, 4) << created.describe();

  // Replaces the scripted answer, so the next poll for the device token receives a full acceptance
  // with a mesh key.
  coord_.script(CoordEndpoint::DeviceToken, {coord_.hub_accepted()});
  const RunResult finished = box_.zimbrel({"authorize", folder.string(), "--mesh-key", "fresh", "--host",
                                           "127.0.0.1", "--yes"},
                                          with_timeout(std::chrono::minutes(5)));
  ASSERT_TRUE(finished.ok()) << finished.describe();
  EXPECT_THAT(finished.err, HasSubstr("Authorized as lab at " + coord_.url() + "."));
  EXPECT_TRUE(fs::exists(folder / "docker-compose.yaml")) << "the hub's files are written now";
  // mesh.env must hold the key that the server granted, not the word `fresh` from the command
  // line.
  EXPECT_EQ(slurp(folder / "mesh.env"), "TS_AUTHKEY=mesh-auth-key\n");
  // One authorization came from `hub create` and one from `authorize`: finishing the hub asks for
  // a new acceptance and does not reuse the first.
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubAuthorization).size(), 2u);
}

class UnreadableCredentials : public CoordinationGrant {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so the engine check has to be called by hand.
    CoordinationGrant::SetUp();
    hub_ = box_.make_folder("harbour");
    Sandbox::write_file(hub_ / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
    Sandbox::write_file(hub_ / "docker-compose.yaml", "services:\n  reporter:\n    image: \"yormund/reporter:latest\"\n");
    // JSON that breaks off where the value of `server` should begin. The text is 25 characters
    // long, which is the `column 25` that the refusal quotes below.
    Sandbox::write_file(hub_ / "hub_credentials.json", "{\"version\": 1, \"server\": ");
    // Registers the hub by hand, so commands find it by the name `harbour` and its server is known
    // although the credentials file cannot be read. The project name is derived from the folder,
    // hence project_of.
    Sandbox::write_file(box_.data_dir() / "deployments.json",
                        R"({"version":1,"deviceId":"device0000000000000000000000000a","deployments":[{)"
                        R"("id":"id00000000000000000000000000000a","name":"harbour","path":")" +
                            hub_.string() + R"(","kind":"hub","project":")" + Sandbox::project_of(hub_) +
                            R"(","createdAt":"2026-01-02T03:04:05Z","coordServer":")" + coord_.url() +
                            R"(","identifier":"lab-hub"}]})");
  }
  fs::path hub_;
};

TEST_F(UnreadableCredentials, DestroyRefusesAndLeavesEverythingUntilLocalOnlyIsGiven) {
  // Both snapshots are taken before the first command, so the comparison below covers `status` as
  // well as the refused `destroy`.
  const auto before = contents_of(hub_);
  const std::string registry = slurp(box_.data_dir() / "deployments.json");

  const RunResult status = box_.zimbrel({"status", "harbour"});
  EXPECT_THAT(status.out + status.err,
              HasSubstr("unreadable \u2014 " + (hub_ / "hub_credentials.json").string() + " cannot be read ("));

  // --yes settles the confirmation but does not stand in for --local-only. Going on here would
  // delete the only local trace of a hub that the server still lists.
  const RunResult refused = box_.zimbrel({"destroy", "harbour", "--yes"});
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_THAT(refused.err, HasSubstr("\u2717 " + (hub_ / "hub_credentials.json").string() +
                                     " cannot be read (EOF while parsing a value at line 1 column 25), so the hub "
                                     "cannot be removed from its coordination server, and nothing was deleted."));
  EXPECT_THAT(refused.err, HasSubstr("pass --local-only to remove the hub from this machine only \u2014 it then "
                                     "stays listed at the server."));
  // The hold the removal took leaves its empty lock file; nothing else is touched.
  auto after = contents_of(hub_);
  EXPECT_EQ(after[".zimbrel/hub.lock"], "");
  // `before` was taken without the lock file, so its entry has to go before the two maps can be
  // equal.
  after.erase(".zimbrel/hub.lock");
  EXPECT_EQ(after, before) << "the folder is unchanged";
  EXPECT_EQ(slurp(box_.data_dir() / "deployments.json"), registry) << "still registered";
  EXPECT_TRUE(coord_.requests().empty()) << "nothing was asked of the server";

  // The credentials are as unreadable as before; the flag alone lets the removal through, and the
  // user is told that the server's entry stays.
  const RunResult removed = box_.zimbrel({"destroy", "harbour", "--local-only", "--yes"});
  ASSERT_TRUE(removed.ok()) << removed.describe();
  EXPECT_THAT(removed.err, HasSubstr("still listed on the coordination server"));
  EXPECT_FALSE(fs::exists(hub_));
}

}  // namespace
}  // namespace zimbrel::e2e
