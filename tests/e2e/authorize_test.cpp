// `authorize` on an existing hub against the stand-in coordination server: an accepted hub gets its
// awaited keys, its cached contracts described to the server and its files rewritten; a declined
// or cancelled authorization leaves every file of the hub as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config/hub.hpp"
#include "core/create/create_hub.hpp"
#include "core/state/credentials.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "e2e/harness.hpp"
#include "e2e/stand_in_creation.hpp"
#include "platform/environment.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoordEndpoint;
using testing::CoordServer;

// Every file under the folder with its bytes and mode.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // Keys are paths relative to the folder, so two snapshots compare equal only when names,
  // permission bits and contents all agree. The mode is printed in decimal: an empty file with
  // mode 0600 becomes "384:", since 6 * 64 = 384.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are skipped, so a change to a folder's own mode, or a new empty folder, does not
    // show in the snapshot.
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    out.emplace(fs::relative(entry.path(), folder).string(),
                std::to_string(info.st_mode & 0777) + ":" + slurp(entry.path()));
  }
  return out;
}

// A hub created in this process and accepted by the stand-in server, with the contracts its images
// would give cached in its lock; the commands under test are then run by the built zimbrel.
class AuthorizeExistingHub : public ::testing::Test {
 protected:
  // The order matters: the environment gets its data folder before the creation context is built
  // from it, the hub is created, its lock is altered, and only then are the snapshots taken. A
  // snapshot taken earlier would make the fixture's own edit look like a change by the command
  // under test.
  void SetUp() override {
    folder_ = box_.make_folder("authlab");
    // The in-process creation and the built program must share one data folder. Otherwise the
    // registry snapshot and the later read through env_ would look at a different registry from
    // the one the command writes.
    env_.set("ZIMBREL_DATA_DIR", box_.data_dir().string());
    core::CreationContext context = stand_in_creation_context(coord_, env_);
    core::CreateOptions options;
    options.folder = folder_.string();
    options.name = "authlab";
    options.server = coord_.url();
    options.identifier = "authlab";
    options.mesh = core::MeshChoice::None;
    options.hosts = {{"localhost", records::HostCategory::Loopback}};
    options.services = std::vector<std::string>{"tarrow", "pimsel"};
    options.start = false;
    platform::CancelToken cancel;
    auto ignore = [](core::CreationEvent) {};
    auto created = core::create_hub(options, ignore, cancel, context);
    ASSERT_TRUE(created.has_value()) << created.error().message();

    // A release of pimsel asked for a key of its own.
    records::Lock lock = core::read_lock(folder_);
    // The lock is edited by hand to name pimsel as awaiting a key, which is what gives the
    // accepted run a key to mint. The accepted test expects this list to be empty afterwards.
    lock.awaiting_key = {"pimsel"};
    ASSERT_TRUE(core::write_lock(folder_, lock).has_value());
    before_ = folder_bytes(folder_);
    registry_before_ = folder_bytes(box_.data_dir());
    // Creating the hub talks to the same server, so its requests are counted here and the tests
    // compare against this number instead of zero.
    asked_before_ = coord_.requests_to(CoordEndpoint::HubAuthorization).size();
  }

  records::HubConfig config() const {
    // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The caller then gets a default config and its own checks fail, instead of
    // an empty result being dereferenced.
    auto profile = core::load_profile(folder_);
    EXPECT_TRUE(profile.has_value());
    return profile ? profile->config : records::HubConfig{};
  }

  void expect_nothing_changed() {
    // The hub's lock file, empty, is what the command held while it ran.
    auto after = folder_bytes(folder_);
    auto before = before_;
    // Looking up a missing key inserts an empty string, so an absent lock file fails this
    // comparison rather than throwing. The entry is then erased from both copies, which keeps the
    // final comparison valid whether or not the hub had a lock file before the command ran.
    EXPECT_EQ(after[".zimbrel/hub.lock"], "384:");
    after.erase(".zimbrel/hub.lock");
    before.erase(".zimbrel/hub.lock");
    EXPECT_EQ(after, before) << "every file of the hub is as it was";
    EXPECT_EQ(folder_bytes(box_.data_dir()), registry_before_) << "the registry is as it was";
  }

  Sandbox box_;
  CoordServer coord_;
  platform::MapEnvironment env_;
  fs::path folder_;
  std::map<std::string, std::string> before_;
  std::map<std::string, std::string> registry_before_;
  std::size_t asked_before_ = 0;
};

TEST_F(AuthorizeExistingHub, AcceptedMintsTheAwaitedKeyReusesTheContractsAndRewritesTheHub) {
  // The first poll is answered with pending, so the command has to poll again before it sees the
  // acceptance.
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::pending(), coord_.hub_accepted()});
  const RunResult run = box_.zimbrel(
      {"authorize", "--in", folder_.string(), "--identifier", "authlab2", "--host", "127.0.0.1", "--yes"});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Authorizing a hub"));
  EXPECT_THAT(run.err, HasSubstr(CoordServer::kUserCode)) << "the code to accept the hub with is shown";
  EXPECT_THAT(run.err, HasSubstr("Authorized as authlab2 at " + coord_.url() + "."));
  EXPECT_THAT(run.err, Not(HasSubstr("Asking the images what they are"))) << "the lock's contracts are reused";
  EXPECT_EQ(run.out, "");

  // What the server was told: the new identifier and address, the cached contracts, pimsel's new key.
  const auto asked = coord_.requests_to(CoordEndpoint::HubAuthorization);
  // The list still holds the requests from SetUp. Exactly one more proves that the command asked
  // once, and that back() below is its request and not an older one.
  ASSERT_EQ(asked.size(), asked_before_ + 1);
  const auto body = nlohmann::json::parse(asked.back().body);
  EXPECT_EQ(body["hub"]["identifier"], "authlab2");
  const records::HubConfig after = config();
  const auto& pimsel = core::hub_service_by_name(after, "pimsel");
  ASSERT_TRUE(pimsel.instance_key_pair.has_value()) << "the awaited key was minted and kept";
  // The flag stays false when pimsel is absent from the instances as well as when its manifest
  // carries no challenge key, so the one check below covers both.
  bool key_sent = false;
  std::vector<std::string> identifiers;
  for (const auto& instance : body["hub"]["instances"]) {
    identifiers.push_back(instance["manifest"]["identifier"].get<std::string>());
    if (instance["manifest"]["identifier"] == "org.molvane.pimsel") key_sent = instance["manifest"].contains("challenge_key");
  }
  // A superset is enough: the gateway or other instances may be described too without breaking the
  // test.
  EXPECT_THAT(identifiers, ::testing::IsSupersetOf({"org.molvane.tarrow", "org.molvane.pimsel"}));
  EXPECT_TRUE(key_sent) << body.dump();
  EXPECT_THAT(body.dump(), HasSubstr("127.0.0.1"));

  // What was rewritten.
  EXPECT_TRUE(core::read_lock(folder_).awaiting_key.empty());
  const auto credentials = core::load_hub_credentials(folder_);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->identifier, "authlab2");
  ASSERT_EQ(credentials->advertised_hosts.size(), 1u);
  EXPECT_EQ(credentials->advertised_hosts[0].host, "127.0.0.1");
  EXPECT_EQ(credentials->envelope.access_token, CoordServer::kHubAccessToken);
  // An absent list becomes an empty one, for which any_of is false, so a config without trusted
  // origins fails the check.
  const auto origins = after.csrf_trusted_origins.value_or(std::vector<std::string>{});
  EXPECT_TRUE(std::ranges::any_of(origins, [](const std::string& o) { return o.find("127.0.0.1") != std::string::npos; }));
  EXPECT_TRUE(after.reporter && after.reporter->enabled) << "a refresh token gives the hub its reporter";
  for (const char* secret : {"hub_credentials.json", "hub_config.yaml", "docker-compose.yaml"}) {
    EXPECT_EQ(file_mode(folder_ / secret), 0600u) << secret;
  }
  const auto records = core::read_registry_records(env_);
  // Still one record: the new identifier replaced the old one in the registry instead of adding a
  // second hub for the same folder.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].identifier, "authlab2");
}

TEST_F(AuthorizeExistingHub, ADeclinedAuthorizationChangesNoFile) {
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::denied()});
  const RunResult run = box_.zimbrel({"authorize", "--in", folder_.string(), "--yes"});
  EXPECT_EQ(run.exit_code, 4) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("The hub was declined."));
  // The request did go out, so the unchanged files show how a refusal is handled and not a command
  // that stopped early.
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubAuthorization).size(), asked_before_ + 1);
  expect_nothing_changed();
}

TEST_F(AuthorizeExistingHub, CtrlCWhileWaitingForAcceptanceChangesNoFile) {
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::pending()});
  // Polls made while the hub was created are counted before the child starts. Waiting for one more
  // than that ensures the interrupt lands while the command is waiting for acceptance, not during
  // its startup.
  const std::size_t polled = coord_.requests_to(CoordEndpoint::DeviceToken).size();
  auto child = box_.start_zimbrel({"authorize", "--in", folder_.string(), "--yes"});
  ASSERT_TRUE(coord_.wait_for_requests(CoordEndpoint::DeviceToken, polled + 1)) << "the hub waits for acceptance";
  const RunResult run = child->stop(SIGINT);
  // An interrupt here ends with 4, the same code as a declined hub, and not with 128 + 2 = 130 as
  // for a process ended by the signal.
  EXPECT_EQ(run.exit_code, 4) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("Cancelled."));
  expect_nothing_changed();
}

TEST_F(AuthorizeExistingHub, NeverAuthorizedWithoutAnIdentifierSendsNothing) {
  fs::remove(folder_ / "hub_credentials.json");
  // The snapshot is taken again because the test itself has just removed the credentials. Against
  // the one from SetUp, the comparison would report that removal as a change.
  before_ = folder_bytes(folder_);
  const RunResult run = box_.zimbrel({"authorize", "--in", folder_.string(), "--yes"});
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_THAT(run.err, HasSubstr("this hub has never been authorized, so there is no identifier to reuse"));
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubAuthorization).size(), asked_before_);
  expect_nothing_changed();
}

}  // namespace
}  // namespace zimbrel::e2e
