#include "core/create/engine_create.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/state/registry.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"
#include "standin/coord_server.hpp"
#include "support/test_paths.hpp"
#include "unit/core/create/stepping_timer.hpp"
#include "support/files.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;
using testing::SteppingTimer;

// The events by name, with the detail that matters for each.
std::string event_text(const CreationEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Each test is constexpr, so a member such as e.user_code is compiled just for the event
        // type that has it. A plain if would not build, because the lambda is instantiated for
        // every alternative of the variant.
        if constexpr (std::is_same_v<E, creation::CheckingEngine>) return "CheckingEngine";
        if constexpr (std::is_same_v<E, creation::BuildingProfile>) return "BuildingProfile";
        if constexpr (std::is_same_v<E, creation::AwaitingAcceptance>) return "AwaitingAcceptance " + e.user_code;
        if constexpr (std::is_same_v<E, creation::Waiting>) return "Waiting";
        if constexpr (std::is_same_v<E, creation::Accepted>) return e.flag ? "Accepted key" : "Accepted";
        if constexpr (std::is_same_v<E, creation::Wrote>) return "Wrote " + e.path;
        if constexpr (std::is_same_v<E, creation::CheckingOut>) return "CheckingOut";
        if constexpr (std::is_same_v<E, creation::StartingStack>) return "StartingStack";
        if constexpr (std::is_same_v<E, creation::Note>) return "Note " + e.text;
        // Reached by whatever type no branch above names, so a new event type would also read as
        // "Finished" until it gets its own branch.
        return "Finished";
      },
      event);
}

class EngineCreation : public ::testing::Test {
 public:
  // Also called by hand inside tests that run creation more than once, so it has to rebuild the
  // state those runs change and not rely on a fresh fixture.
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Removing the folder first clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("zimbrel_engine_create_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    options_ = EngineCreateOptions{};
    report_ = EngineReport{};
    start_answer_ = StartOutcome{};
    started_.clear();
    // The registry is loaded and saved through this environment, so pointing the data folder into
    // root_ keeps the tests off the user's real registry.
    env_ = platform::MapEnvironment{{"ZIMBREL_DATA_DIR", (root_ / "data").string()}, {"HOME", root_.string()}};
    options_.folder = root_ / "my-engine";
    options_.name = "My engine";
    // The spaces and the trailing slash are deliberate: the registry record must hold the address
    // trimmed but with its slash, while the settings file must hold it without one. The padded
    // identifier below is likewise expected back as "my-engine".
    options_.server = " " + coord_.url() + "/ ";
    options_.identifier = " my-engine ";
    options_.start = false;

    // Reads report_ when creation probes, not now, so a test can still change the report after
    // SetUp. The start callback treats start_answer_ the same way.
    context_.probe_engine = [this] { return report_; };
    context_.engine = [] { return EngineChoice{"docker", EngineKind::docker}; };
    context_.socket_path = [](const EngineChoice&) { return std::optional<std::string>{}; };
    // Stands in for bringing the stack up: it notes the folder, reports one progress step and
    // returns the prepared answer. The step is reported even when that answer is a failure, so a
    // failed start still shows "Note container started" before its error.
    context_.start = [this](const fs::path& folder, ProgressCallback<StartEvent> progress) {
      started_.push_back(folder);
      progress(StartEvent{"container started", kStartMessage});
      return start_answer_;
    };
    // The context holds pointers into the fixture. SetUp assigns a new value to env_ rather than
    // replacing the object, so the pointer stays valid across repeated calls.
    context_.environment = &env_;
    context_.clock = &clock_;
    context_.random = &random_;
    context_.coordination = coord_.options();
    context_.timer = &timer_;
    report_.cli = report_.compose = report_.daemon = true;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs creation once with the current options. Clearing events_ first means the list describes
  // the latest run alone, which the checks counting from its end depend on.
  std::expected<EngineCreateOutcome, CreateError> create() {
    events_.clear();
    auto record = [this](CreationEvent event) {
      events_.push_back(event_text(event));
      // Cancels from inside the event callback, so the token is already set when creation goes on
      // to wait for acceptance.
      if (cancel_when_shown_ && std::holds_alternative<creation::AwaitingAcceptance>(event)) cancel_.cancel();
    };
    return create_plugin_engine(options_, cancel_, record, context_);
  }

  CoordServer coord_;
  fs::path root_;
  platform::MapEnvironment env_;
  // A fixed instant, so that the created_at text in the registry can be compared exactly.
  platform::FixedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767596889))};
  platform::SystemRandom random_;
  SteppingTimer timer_;
  platform::CancelToken cancel_;
  EngineReport report_;
  EngineCreateOptions options_;
  EngineCreationContext context_;
  std::expected<StartOutcome, StartError> start_answer_ = StartOutcome{};
  std::vector<fs::path> started_;
  std::vector<std::string> events_;
  bool cancel_when_shown_ = false;  // Ctrl-C once the code is shown
};

TEST_F(EngineCreation, AcceptedAppIsWrittenOwnerOnlyRegisteredAndNotStarted) {
  // One pending answer and then acceptance, so creation has to ask for the token twice before it
  // goes on.
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::pending(), coord_.app_accepted()});
  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->folder, options_.folder.string());

  // The whole sequence is compared, so order counts: both files are written after acceptance.
  // "Accepted key" appears although no mesh was asked for, since the flag follows what the server
  // granted and not what was requested.
  const std::vector<std::string> expected = {
      "CheckingEngine", "BuildingProfile", std::string("AwaitingAcceptance ") + CoordServer::kUserCode, "Waiting",
      "Accepted key", "Wrote configs/deployer.yaml", "Wrote docker-compose.yaml", "Finished"};
  EXPECT_EQ(events_, expected);
  EXPECT_TRUE(started_.empty()) << "without start nothing is brought up";
  EXPECT_EQ(timer_.sleeps().front(), 1s) << "the first token request waits one interval";

  const auto app = coord_.requests_to(CoordEndpoint::AppAuthorization);
  ASSERT_EQ(app.size(), 1u);
  const auto body = nlohmann::json::parse(app[0].body);
  EXPECT_EQ(body["manifest"]["instance_id"], "my-engine");
  EXPECT_FALSE(body["manifest"].contains("description")) << "no description was given";
  EXPECT_FALSE(body.contains("request_auth_key")) << "no mesh was asked for";
  const RegistryFile registry = load_registry(env_).value().registry;
  // The id sent to the server and the one saved in the registry must be the same, or the server's
  // entry could not be matched to this machine.
  EXPECT_EQ(body["manifest"]["node_id"], registry.device_id);

  ASSERT_EQ(registry.deployments.size(), 1u);
  const auto& record = registry.deployments[0];
  EXPECT_EQ(record.kind, "engine");
  EXPECT_EQ(record.name, "My engine");
  EXPECT_EQ(record.coord_server, coord_.url() + "/") << "the server trimmed, not normalized";
  EXPECT_EQ(record.identifier, "my-engine");
  EXPECT_EQ(record.created_at, "2026-01-05T07:08:09Z");

  const std::string settings = file_text(options_.folder / "configs" / "deployer.yaml");
  EXPECT_NE(settings.find(CoordServer::kAppRefreshToken), std::string::npos) << settings;
  EXPECT_NE(settings.find("endpoint_url: " + coord_.url() + "\n"), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(options_.folder / "configs" / "mesh.yaml"));
  // Both hold the app's tokens: the compose file is owner-only; the settings, which the deployer's
  // container reads whatever user it runs as, sit in a folder only the owner may enter.
  const std::pair<const char*, unsigned> modes[] = {
      {"docker-compose.yaml", 0600u}, {"configs", 0700u}, {"configs/deployer.yaml", 0644u}};
  for (const auto& [file, mode] : modes) {
    struct stat info {};
    ASSERT_EQ(::stat((options_.folder / file).c_str(), &info), 0) << file;
    // Masking with 0777 drops the file type bits, so a folder and a file can be compared with
    // plain permission values.
    EXPECT_EQ(info.st_mode & 0777, mode) << file;
  }
}


// With an empty id on disk, creation has to make one up, send it and save that same one.
// Generating a second id while registering would pass the length check but fail the comparison
// with node_id.
TEST_F(EngineCreation, ARegistryWithAnEmptyDeviceIdKeepsTheIdThatWasSent) {
  RegistryFile before = new_registry();
  before.device_id.clear();
  ASSERT_TRUE(save_registry(before, env_));
  coord_.script(CoordEndpoint::DeviceToken, {coord_.app_accepted()});
  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error().message();

  const RegistryFile registry = load_registry(env_).value().registry;
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.device_id.size(), kIdLength);
  const auto app = coord_.requests_to(CoordEndpoint::AppAuthorization);
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(app[0].body)["manifest"]["node_id"], registry.device_id);
}

TEST_F(EngineCreation, MeshAndHubShapeTheRequestAndTheFiles) {
  const fs::path hub = root_ / "lab";
  fs::create_directories(hub);
  std::string profile = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
  const std::string key = "internal_network: hub_net";
  // Gives the hub a network name that differs from the base profile's, so finding lab_net in the
  // compose file proves it was read from this hub. If the key were absent, find would return npos
  // and replace would throw, ending the test instead of letting it pass on an unchanged profile.
  profile.replace(profile.find(key), key.size(), "internal_network: lab_net");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before creation reads it.
  std::ofstream(hub / "hub_config.yaml") << profile;
  options_.hub = "  " + hub.string() + "  ";
  options_.mesh = true;
  options_.description = "  Plugins of the lab  ";

  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const auto body = nlohmann::json::parse(coord_.requests_to(CoordEndpoint::AppAuthorization).at(0).body);
  EXPECT_EQ(body["request_auth_key"], true);
  EXPECT_EQ(body["manifest"]["description"], "Plugins of the lab");
  const std::string compose = file_text(options_.folder / "docker-compose.yaml");
  EXPECT_NE(compose.find("lab_net"), std::string::npos) << compose;
  EXPECT_NE(compose.find(CoordServer::kMeshKey), std::string::npos) << compose;
  const std::string mesh = file_text(options_.folder / "configs" / "mesh.yaml");
  EXPECT_NE(mesh.find("hostname: my-engine"), std::string::npos) << mesh;
}

TEST_F(EngineCreation, RefusalsEndBeforeAnythingIsWritten) {
  // One refusal: arrange changes the fresh fixture, variant is the position of the expected error
  // among CreateError's alternatives, message is a part of its text, and server_asked tells
  // whether the app request was sent before the refusal.
  struct Case {
    std::string name;
    std::function<void(EngineCreation&)> arrange;
    std::size_t variant;
    std::string message;
    bool server_asked;
  };
  // An otherwise complete acceptance with its refresh token taken out. The error lists the field
  // names that did arrive, in sorted order because the JSON object keeps its keys sorted.
  const auto no_refresh = [](EngineCreation& t) {
    nlohmann::json envelope = t.coord_.app_envelope();
    envelope.erase("refresh_token");
    t.coord_.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, envelope)});
  };
  // The first three are found locally and must end before the server is contacted. The last two
  // come from the server's answer, so one app request has gone out by then, and they share
  // position 6, leaving the message to tell them apart.
  const Case cases[] = {
      {"engine not usable", [](EngineCreation& t) { t.report_.daemon = false; }, 0, "Docker is not ready: ", false},
      {"folder holds a hub",
       [](EngineCreation& t) {
         fs::create_directories(t.options_.folder);
         std::ofstream(t.options_.folder / "hub_config.yaml") << "version: '2.0'\n";
       },
       1, "This folder already holds a hub configuration", false},
      {"hub without a profile", [](EngineCreation& t) { t.options_.hub = (t.root_ / "nothing").string(); }, 2,
       "does not hold a hub to attach the engine to", false},
      {"declined", [](EngineCreation& t) { t.coord_.script(CoordEndpoint::DeviceToken, {CoordServer::denied()}); }, 6,
       "The app was declined.", true},
      {"no refresh token", no_refresh, 6,
       "returned no refresh token, so the container would have nothing to renew its access with. It answered with: "
       "access_token, client_id",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty folder and default options, so that what one case arranged, such as
    // the hub file, does not decide the next.
    TearDown();
    SetUp();
    c.arrange(*this);
    // The server lives as long as the fixture and keeps the requests of earlier cases, so the
    // check below compares the growth: 1 when the case reaches the server, 0 when it does not.
    const std::size_t asked_before = coord_.requests_to(CoordEndpoint::AppAuthorization).size();
    auto created = create();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().position(), c.variant) << created.error().message();
    EXPECT_NE(created.error().message().find(c.message), std::string::npos) << created.error().message();
    EXPECT_EQ(coord_.requests_to(CoordEndpoint::AppAuthorization).size() - asked_before, c.server_asked ? 1u : 0u);
    EXPECT_FALSE(fs::exists(options_.folder / "configs" / "deployer.yaml"));
    EXPECT_FALSE(fs::exists(options_.folder / "docker-compose.yaml"));
    EXPECT_TRUE(load_registry(env_).value().registry.deployments.empty()) << "nothing is registered";
    for (const auto& event : events_) EXPECT_FALSE(event.starts_with("Wrote")) << event;
  }
}

TEST_F(EngineCreation, AnEngineAcceptedWithoutTheMeshKeyItAskedForKeepsItsLoginAndIsRegistered) {
  nlohmann::json envelope = coord_.app_envelope();
  // The key is present but empty, which must count as not granted.
  envelope["mesh"]["ionscale_auth_key"] = "";
  coord_.script(CoordEndpoint::DeviceToken, {CoordAnswer::json(200, envelope)});
  options_.mesh = true;
  auto created = create();
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(std::holds_alternative<CreateError::EngineNoMeshKey>(created.error().value));
  const std::string settings_path = (options_.folder / "configs" / "deployer.yaml").string();
  // Compared in full because the text is the user's way out: it has to name the real settings path
  // and a destroy command with the real folder.
  EXPECT_EQ(created.error().message(),
            "The engine was accepted, but no mesh key was granted with it, so its plugins could not reach hubs over "
            "the mesh. Ask whoever accepted it to leave mesh access allowed, check that the organization has a mesh "
            "\u2014 or create the engine without one. The coordination server lists the engine now, and its login is "
            "kept in " + settings_path + ": `zimbrel destroy " + options_.folder.string() +
                "` removes it from this machine, and whoever accepted it removes it at the server.");
  // Acceptance is the last event even though the settings file exists by now: on this path the
  // login is kept without a "Wrote" event.
  EXPECT_EQ(events_.back(), "Accepted");
  const std::string settings = file_text(settings_path);
  EXPECT_NE(settings.find(CoordServer::kAppRefreshToken), std::string::npos) << settings;
  struct stat info {};
  // Mounted into the engine's container: readable by any uid there, closed to others by its folder.
  ASSERT_EQ(::stat(settings_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((options_.folder / "configs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(options_.folder / "docker-compose.yaml")) << "an engine without its mesh is not started";
  const RegistryFile registry = load_registry(env_).value().registry;
  // Registered despite the error, because the server already lists the engine and the destroy
  // command in the message needs something to act on.
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.deployments[0].kind, "engine");
  EXPECT_EQ(registry.deployments[0].path, options_.folder.string());
}

TEST_F(EngineCreation, StartRunsAfterRegisteringAndItsFailureLeavesARegisteredEngine) {
  options_.start = true;
  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], options_.folder);
  ASSERT_GE(events_.size(), 3u);
  // Counted from the end: the stack starts, the start callback's progress becomes a note, and the
  // last place is left for the closing event.
  EXPECT_EQ(events_[events_.size() - 3], "StartingStack");
  EXPECT_EQ(events_[events_.size() - 2], "Note container started");

  TearDown();
  SetUp();
  options_.start = true;
  // Has to come after SetUp, which puts the successful answer back.
  start_answer_ = std::unexpected(StartError::compose("docker compose up -d exited with 1"));
  auto failed = create();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<CreateError::StartFailed>(failed.error().value));
  // The start error's own text is passed on as a note and nothing follows it, so a failed start
  // does not report "Finished".
  EXPECT_EQ(events_.back(), "Note docker compose up -d exited with 1");
  EXPECT_EQ(load_registry(env_).value().registry.deployments.size(), 1u) << "a failed start leaves a registered engine";
  EXPECT_TRUE(fs::exists(options_.folder / "docker-compose.yaml"));
}

TEST_F(EngineCreation, ARegistryThatCannotBeSavedIsNotedAndTheEngineIsCreated) {
  // The data folder is a file, so the registry cannot be written.
  fs::remove_all(root_ / "data");
  // The folder had to be removed first, since a file cannot be opened for writing where a
  // directory stands. The engine's folder lies beside it under root_, so its files can still be
  // written.
  std::ofstream(root_ / "data") << "not a folder";
  auto created = create();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_GE(events_.size(), 2u);
  // The note sits just before the final event: failing to save the registry is reported, but
  // creation carries on to its end.
  EXPECT_TRUE(events_[events_.size() - 2].starts_with("Note The engine could not be added to the list"))
      << events_[events_.size() - 2];
  EXPECT_TRUE(fs::exists(options_.folder / "configs" / "deployer.yaml"));
}

TEST_F(EngineCreation, CancellingDuringTheWaitEndsWithCancelled) {
  coord_.script(CoordEndpoint::DeviceToken, {CoordServer::pending()});
  cancel_when_shown_ = true;
  auto created = create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "Cancelled.");
  // The scripted pending answer is never fetched: the token is cancelled when the code is shown,
  // and creation notices during the wait that precedes the first token request.
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::DeviceToken).empty()) << "a cancellation is seen during the wait";
  EXPECT_FALSE(fs::exists(options_.folder / "docker-compose.yaml"));
}

}  // namespace
}  // namespace zimbrel::core
