/*
 * Drives create_hub from its options to the files, credentials and registry entry it leaves
 * behind, first with callbacks in place of Docker, the images and the server, then with the
 * coordination client talking to a local test server. Much of it is about how far a failed
 * creation gets: refused options leave no folder, an undescribed image or a declined request
 * leaves an empty one, and a failure after acceptance keeps the login so that the hub can still be
 * removed or finished. Events are recorded in order, which makes the sequence of steps visible as
 * well as the result.
 */
#include "core/create/create_hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bringup/deregister.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "standin/coord_server.hpp"
#include "unit/core/create/stepping_timer.hpp"
#include "unit/core/create/creation_fixture.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::described_as;
using testing::event_name;
using testing::usable_engine;
using ::testing::HasSubstr;

// The describer is asked once, for the services that name an image; each name gets its own answer.
TEST(StartImageDescriptions, OneAnswerPerNameInOrder) {
  records::HubConfig config = build_hub_config(default_hub_options());
  // Sets up three situations for one call: pimsel names an image and is described, wendle names
  // none, and tarrow names one but gets no answer.
  hub_service_by_name_mut(config, "pimsel").image = "yormund/pimsel:3";
  hub_service_by_name_mut(config, "wendle").image.reset();
  hub_service_by_name_mut(config, "tarrow").image = "yormund/tarrow:7";
  std::vector<std::vector<std::pair<std::string, std::string>>> asked;
  const ImageDescriber describe = [&asked](std::span<const std::pair<std::string, std::string>> pairs,
                                           const std::map<std::string, records::Description>&) {
    asked.emplace_back(pairs.begin(), pairs.end());
    std::vector<std::optional<records::Description>> out;
    for (const auto& [host, image] : pairs) {
      if (host == "tarrow") {
        // Even a failed description takes its place in the list; leaving it out would shift the
        // answers of the names after it.
        out.emplace_back();
      } else {
        out.push_back(described_as(host));
      }
    }
    return out;
  };
  const std::vector<ServiceName> names = {intern_service_name("pimsel"), intern_service_name("wendle"),
                                          intern_service_name("tarrow")};
  // get hands over the results once the describer has run, so asked is complete when it is checked
  // below.
  auto results = start_image_descriptions(names, config, describe).get();
  using Pair = std::pair<std::string, std::string>;
  ASSERT_EQ(asked.size(), 1u);
  // wendle is left out of the question but not out of the answers: two pairs go in and three
  // results come out, each at the position its name has in names.
  EXPECT_EQ(asked[0], (std::vector<Pair>{{"pimsel", "yormund/pimsel:3"}, {"tarrow", "yormund/tarrow:7"}}));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->name, described_as("pimsel").name);
  EXPECT_FALSE(results[1]) << "wendle names no image";
  EXPECT_FALSE(results[2]) << "tarrow gave no description";
}

// Runs create_hub with callbacks that record what they are asked. By default the hub has its own
// coordination server; a test that sets a server address and expects success has to set
// acceptance_ as well, because that starts out as declined.
class CreateHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("zimbrel-create-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.set("ZIMBREL_DATA_DIR", (root_ / "data").string());
    // Reads engine_ at the moment of the call, so a test can still change the report after SetUp.
    context_.probe_engine = [this] {
      ++probes_;
      return engine_;
    };
    context_.describe = [this](std::span<const std::pair<std::string, std::string>> pairs,
                               const std::map<std::string, records::Description>&) {
      std::vector<std::optional<records::Description>> out;
      for (const auto& [host, image] : pairs) {
        described_.push_back(host);
        if (host == undescribed_) out.push_back(std::nullopt);
        else out.push_back(described_as(host));
      }
      return out;
    };
    // Shows a code before it answers, in the order of a device flow, so the event is there even
    // when the hub is then declined. The answer is acceptance_, whatever the request says.
    context_.authorize = [this](std::string_view, const records::HubAuthorizationRequest&,
                                ProgressCallback<CreationEvent> progress,
                                const platform::CancelToken&) -> std::expected<HubAcceptance, HubAuthorizationError> {
      progress(creation::AwaitingAcceptance{"https://coord.example/device?code=ABCD", "ABCD"});
      return acceptance_;
    };
    // Reports a line of container output before it succeeds or fails, so a failing start is one
    // that had already begun.
    context_.start = [this](const fs::path&, ProgressCallback<StartEvent> progress)
        -> std::expected<StartOutcome, StartError> {
      ++starts_;
      progress(StartEvent{"Container lab-db-1 Started", kStartOutput});
      if (start_fails_) return std::unexpected(StartError::compose("compose up failed: no such image"));
      return StartOutcome{};
    };
    context_.environment = &env_;
    options_.folder = (root_ / "lab").string();
    options_.name = "lab";
    // Has to be trimmed before it is recognised as the word `local`, and the config and the
    // registry must hold it without the blanks.
    options_.server = " local ";
    options_.identifier = "lab";
    options_.mesh = MeshChoice::None;
    options_.hosts = {{"localhost", records::HostCategory::Loopback}};
    options_.services = std::vector<std::string>{"tarrow", "pimsel"};
    options_.start = false;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Keeps each event twice: by name, for comparing the order of steps, and whole, for tests that
  // look at its fields. Cancelling happens inside the callback, so the token is already cancelled
  // when create_hub goes on after showing the code.
  std::expected<CreateOutcome, CreateError> create() {
    events_.clear();
    raw_events_.clear();
    auto record = [this](CreationEvent event) {
      events_.push_back(event_name(event));
      raw_events_.push_back(event);
      if (cancel_when_shown_ && std::holds_alternative<creation::AwaitingAcceptance>(event)) cancel_.cancel();
    };
    return create_hub(options_, record, cancel_, context_);
  }

  fs::path root_;
  platform::MapEnvironment env_;
  CreationContext context_;
  CreateOptions options_;
  platform::CancelToken cancel_;
  // Usable until a test switches off part of it; the probe callback hands out this value.
  EngineReport engine_ = usable_engine();
  std::string undescribed_;
  bool start_fails_ = false;
  // Declined until a test replaces it. A hub with its own server is created all the same, so this
  // answer plays no part on that path.
  std::expected<HubAcceptance, HubAuthorizationError> acceptance_ =
      std::unexpected(HubAuthorizationError{HubAuthorizationError::Declined{}});
  int probes_ = 0;
  int starts_ = 0;
  std::vector<std::string> described_;
  std::vector<std::string> events_;
  std::vector<CreationEvent> raw_events_;
  bool cancel_when_shown_ = false;  // Ctrl-C once the code is shown
};

// The probe count and the folder are checked once, after the loop. That covers every case, since a
// single probe or a folder made by any one of them would still show there.
TEST_F(CreateHub, ARefusedOptionEndsBeforeTheEngineIsProbed) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because none of the lambdas captures anything.
    void (*change)(CreateOptions&);
    const char* message;
  };
  const Case cases[] = {
      {"identifier", [](CreateOptions& o) { o.identifier = "a"; }, "must be 2 to 60 characters"},
      {"mesh-only without mesh", [](CreateOptions& o) { o.server = "https://coord.example"; o.mesh_only = true; },
       "A mesh-only hub needs a mesh"},
      {"manual mesh without key",
       [](CreateOptions& o) {
         o.server = "https://coord.example";
         o.mesh = MeshChoice::Manual;
         // Blanks do not count as a key, so this is refused like a missing one.
         o.mesh_key = "  ";
       },
       "Joining a mesh with a key of your own needs the key."},
      {"own server with a mesh", [](CreateOptions& o) { o.mesh = MeshChoice::Coordination; }, "--mesh none"},
      {"\"Local\" is not the own server",
       [](CreateOptions& o) {
         // With a capital letter the word is taken for a server's address, so the ordinary
         // mesh-only rule answers and not the rules for an own server.
         o.server = "Local";
         o.mesh_only = true;
       },
       "A mesh-only hub needs a mesh"},
  };
  for (const Case& c : cases) {
    CreateOptions saved = options_;
    c.change(options_);
    auto created = create();
    // Restored before the assertions, so each case starts from the fixture's options and the
    // folder checked after the loop is the usual one.
    options_ = saved;
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(std::holds_alternative<CreateError::Answers>(created.error().value)) << c.name;
    EXPECT_THAT(created.error().message(), HasSubstr(c.message)) << c.name;
    // The message reads events_.front(), but it is evaluated only when the expectation fails, and
    // then there is an event to read.
    EXPECT_TRUE(events_.empty()) << c.name << ": " << events_.front();
  }
  EXPECT_EQ(probes_, 0);
  EXPECT_FALSE(fs::exists(options_.folder));
}

TEST_F(CreateHub, AnEngineThatIsNotUsableStopsBeforeTheFolder) {
  // The rest of the report stays usable, so this one flag is enough to end the creation.
  engine_.daemon = false;
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::holds_alternative<CreateError::Docker>(created.error().value));
  EXPECT_THAT(created.error().message(), HasSubstr("Docker is not ready: "));
  EXPECT_FALSE(fs::exists(options_.folder));
}

// The compose project comes from the folder's name in lower case, so `pa-Victim` becomes
// `pa-victim`. A refusal can come from the name itself, when no project can be made of it, or from
// the engine, when it already holds objects under that project.
TEST_F(CreateHub, AFolderThatCannotHoldItsOwnProjectIsRefusedBeforeAnythingIsWritten) {
  std::vector<std::string> asked;
  std::optional<std::string> mark_seen;
  std::vector<EngineObject> held;
  // Notes which project and which hub mark it was asked about, and answers with whatever the
  // current case has put into held.
  context_.project_holders = [&](std::string_view project, const std::optional<std::string>& hub_id, std::string_view)
      -> std::expected<std::vector<EngineObject>, std::string> {
    asked.emplace_back(project);
    mark_seen = hub_id;
    return held;
  };
  struct Case {
    std::string folder;
    bool engine_holds;
    const char* message;  // nothing when it is accepted
  };
  // The accepted case has to stay last: it creates the `hubs` folder, whose absence the cases
  // before it check.
  const Case cases[] = {
      {"pa-Victim", true,
       "The folder name `pa-Victim` makes the compose project `pa-victim`, and Docker already holds another project "
       "of that name, made in /srv/pa-victim (the container pa-victim-db-1, the volume pa-victim_db). Two hubs never "
       "share a project: choose another folder name."},
      {"\xff\xfe", false, "is not UTF-8 text, and the engine and the hub's records could not keep it as it is"},
      {"__\xc3\x84", false,
       "The folder name `__\xc3\x84` gives no compose project name: the name needs an ASCII letter or digit"},
      {"pa-victim2", false, nullptr},
  };
  for (const Case& c : cases) {
    held.clear();
    if (c.engine_holds) {
      held.push_back(EngineObject{EngineObject::Kind::Container, "pa-victim-db-1", "pa-victim", "/srv/pa-victim", ""});
      // This volume carries no folder, so the /srv/pa-victim in the message comes from the
      // container.
      held.push_back(EngineObject{EngineObject::Kind::Volume, "pa-victim_db", "pa-victim", "", ""});
    }
    // The parent `hubs` does not exist yet either, so a refused case shows that not even a parent
    // folder was made.
    options_.folder = (root_ / "hubs" / c.folder).string();
    auto created = create();
    if (c.message == nullptr) {
      ASSERT_TRUE(created) << c.folder << ": " << created.error().message();
      EXPECT_EQ(asked.back(), "pa-victim2");
      EXPECT_EQ(mark_seen, std::nullopt) << "a new folder has no mark yet";
      EXPECT_TRUE(read_hub_mark(options_.folder)) << "the hub's files carry its mark";
      continue;
    }
    ASSERT_FALSE(created) << c.folder;
    EXPECT_TRUE(std::holds_alternative<CreateError::Folder>(created.error().value)) << c.folder;
    EXPECT_THAT(created.error().message(), HasSubstr(c.message)) << c.folder;
    EXPECT_FALSE(fs::exists(root_ / "hubs")) << c.folder << ": nothing is written, not even the folder";
  }
}

// Follows a creation with no failure from the engine probe to the registry, then repeats it in the
// same folder to see it refused.
TEST_F(CreateHub, AnOwnServerHubIsWrittenRegisteredAndNotStarted) {
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(described_, (std::vector<std::string>{"tarrow", "pimsel", "ostel"})) << "services in service order, the identity server last";
  // Asserted first because the indexes 0 to 2 below need elements to read.
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_[0], "engine");
  EXPECT_EQ(events_[1], "profile");
  EXPECT_EQ(events_[2], "note Asking the images what they are\u2026");
  EXPECT_EQ(events_.back(), "finished");
  EXPECT_NE(std::find(events_.begin(), events_.end(), "wrote docker-compose.yaml"), events_.end());
  EXPECT_NE(std::find(events_.begin(), events_.end(), "wrote secrets/access.json"), events_.end());

  const fs::path folder = options_.folder;
  for (const char* file : {"hub_config.yaml", "docker-compose.yaml", "hub_lock.json", "configs/ostel.yaml"})
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  // This hub was not granted a login by any outside server, so there is no credentials file to
  // keep.
  EXPECT_FALSE(fs::exists(folder / "hub_credentials.json"));
  auto profile = load_profile(folder);
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_TRUE(profile->config.ostel);
  EXPECT_FALSE(profile->config.gateway.exposed_https_port) << "an own server without TLS exposes no HTTPS port";
  EXPECT_EQ(profile->config.coord_server, "local");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "hub_config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0600 lets the owner read and
  // write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const RegistryFile registry = load_registry(env_).value().registry;
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.deployments[0].name, "lab");
  EXPECT_EQ(registry.deployments[0].coord_server, "local");

  // The same folder a second time holds a hub.
  auto again = create();
  // The first run left a hub in this folder, and creating another must not write over its config
  // and secrets.
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<CreateError::Folder>(again.error().value));
}

// The folder is made before the images are asked and the files only after they have answered, so a
// missing description leaves the folder empty. The message names both the service and its image,
// which tells the user what to look at.
TEST_F(CreateHub, AnUndescribedImageWritesNothingButTheFolder) {
  undescribed_ = "pimsel";
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(), HasSubstr("did not say what it is when run with no command"));
  EXPECT_THAT(created.error().message(), HasSubstr("`pimsel` (yormund/pimsel:7)"));
  EXPECT_TRUE(fs::exists(options_.folder));
  EXPECT_TRUE(fs::is_empty(options_.folder));
}

// Starting comes after the files and the registration, and its failure takes neither back, so the
// hub can be started later. The reason arrives as a note, which is the last event: `finished` does
// not follow.
TEST_F(CreateHub, AFailedStartLeavesAWholeDeploymentAndSaysWhy) {
  options_.start = true;
  start_fails_ = true;
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::holds_alternative<CreateError::StartFailed>(created.error().value));
  // One attempt only; a failed start is not repeated.
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(events_.back(), "note compose up failed: no such image");
  EXPECT_TRUE(fs::exists(fs::path(options_.folder) / "docker-compose.yaml"));
  EXPECT_EQ(load_registry(env_).value().registry.deployments.size(), 1u);
}

// The grant is split up on acceptance: tokens go to the credentials file, which only the owner may
// read, and the mesh key goes into the config's mesh block. The event says `accepted with key`
// because the envelope carried one.
TEST_F(CreateHub, AnAcceptedHubKeepsItsCredentialsOwnerOnly) {
  options_.server = "https://coord.example";
  options_.mesh = MeshChoice::Coordination;
  records::HubEnvelope envelope;
  envelope.token_type = "Bearer";
  envelope.access_token = "access";
  envelope.refresh_token = "refresh";
  envelope.client_id = "client";
  envelope.mesh.ionscale_auth_key = "mesh-key";
  envelope.mesh.ionscale_coord_url = "https://mesh.example";
  acceptance_ = HubAcceptance{envelope, "https://coord.example"};
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->credentials);
  EXPECT_EQ(created->credentials->server, "https://coord.example");
  EXPECT_NE(std::find(events_.begin(), events_.end(), "awaiting ABCD"), events_.end());
  EXPECT_NE(std::find(events_.begin(), events_.end(), "accepted with key"), events_.end());
  ASSERT_TRUE(created->config.mesh);
  EXPECT_EQ(created->config.mesh->auth_key, "mesh-key");
  EXPECT_EQ(created->config.mesh->hostname, "lab");
  EXPECT_TRUE(created->config.reporter) << "a refresh token brings the health reporter";
  const fs::path file = fs::path(options_.folder) / "hub_credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(load_hub_credentials(options_.folder));
}

// The missing key is noticed only after the server has accepted the hub, so an error alone would
// leave an entry there that nobody could remove. Login, profile and registry record are therefore
// kept, and the message names the two commands that can use them.
TEST_F(CreateHub, AMeshOnlyHubAcceptedWithoutAKeyKeepsItsLoginAndSaysHowToRemoveIt) {
  options_.server = "https://coord.example";
  options_.mesh = MeshChoice::Coordination;
  options_.mesh_only = true;
  records::HubEnvelope envelope;
  envelope.token_type = "Bearer";
  envelope.access_token = "access";
  envelope.refresh_token = "refresh";
  envelope.client_id = "client";
  // The mesh part of this envelope is left unset, which is what makes the acceptance useless for a
  // hub reachable over the mesh alone.
  acceptance_ = HubAcceptance{envelope, std::nullopt};
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::holds_alternative<CreateError::NoMeshKey>(created.error().value));
  // The bare form of the event; it would read `accepted with key` had one been granted.
  EXPECT_EQ(events_.back(), "accepted");
  const fs::path folder = options_.folder;
  EXPECT_THAT(created.error().message(),
              ::testing::StartsWith("The hub was accepted, but no mesh key was granted with it"));
  EXPECT_THAT(created.error().message(),
              HasSubstr(" The coordination server lists the hub now, and its login is kept in " +
                        (folder / "hub_credentials.json").string() + ": `zimbrel destroy " + folder.string() +
                        "` removes it there and here, or `zimbrel authorize " + folder.string() + "` finishes it."));

  // The grant is on disk, owner-only, and the hub is one that destroy and authorize find.
  const auto credentials = load_hub_credentials(folder);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->envelope.refresh_token, "refresh");
  struct stat st {};
  ASSERT_EQ(::stat(hub_credentials_path(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(load_profile(folder)) << "the profile is there for authorize";
  const RegistryFile registry = load_registry(env_).value().registry;
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.deployments[0].path, folder.string());
  EXPECT_EQ(registry.deployments[0].coord_server, "https://coord.example");
  EXPECT_FALSE(fs::exists(folder / "docker-compose.yaml")) << "nothing is generated for a hub with no way in";
}

// The server has accepted the hub by the time writing fails, so the login has to be on disk
// although the generated files are not.
TEST_F(CreateHub, AFileThatCannotBeWrittenAfterTheGrantKeepsTheLogin) {
  // The mesh choice stays at None, so the absence of a mesh key is no obstacle and creation gets
  // as far as writing the files.
  options_.server = "https://coord.example";
  records::HubEnvelope envelope;
  envelope.token_type = "Bearer";
  envelope.access_token = "access";
  envelope.client_id = "client";
  acceptance_ = HubAcceptance{envelope, std::nullopt};
  // A folder where the compose file goes stops the generated files from being written.
  fs::create_directories(fs::path(options_.folder) / "docker-compose.yaml" / "in-the-way");
  auto created = create();
  ASSERT_FALSE(created);
  // The kind of error is still Write: what went wrong is the file, and the kept login is only
  // mentioned in the message.
  EXPECT_TRUE(std::holds_alternative<CreateError::Write>(created.error().value)) << created.error().message();
  EXPECT_THAT(created.error().message(), HasSubstr("The coordination server lists the hub now"));
  const auto credentials = load_hub_credentials(options_.folder);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->envelope.access_token, "access");
}

// Only the server address is changed; acceptance_ keeps its declined default. With no acceptance
// there is no login to keep, so the folder stays empty, unlike in the failures after a grant.
TEST_F(CreateHub, ADeclinedHubIsAnAuthorizationError) {
  options_.server = "https://coord.example";
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::holds_alternative<CreateError::Authorization>(created.error().value));
  EXPECT_TRUE(fs::is_empty(options_.folder));
}

// The whole device flow through the coordination client, against the stand-in server.
class CreateHubAtServer : public CreateHub {
 protected:
  // The base fixture goes first because it installs its own authorizer and options, which are then
  // replaced here. Called the other way round, it would put the recording callback back in place
  // of the coordination client.
  void SetUp() override {
    CreateHub::SetUp();
    context_.authorize = default_hub_authorizer(coord_.options(), timer_);
    // The blanks must be gone before requests are built from the address and before it is stored
    // in the credentials and the registry.
    options_.server = " " + coord_.url() + " ";
    options_.mesh = MeshChoice::Coordination;
  }
  testing::CoordServer coord_;
  // Takes the place of real waiting between polls and keeps a list of the pauses asked for, so the
  // tests run without delay.
  testing::SteppingTimer timer_;
};

TEST_F(CreateHubAtServer, TheCodeIsShownTheHubAcceptedAndItsCredentialsKeptOwnerOnly) {
  // The first poll is told to wait and the second gets the grant. That makes two token requests,
  // one recorded pause of a second and one `waiting` event.
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordServer::pending(), coord_.hub_accepted()});
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();

  const auto at = [this](const std::string& name) { return std::find(events_.begin(), events_.end(), name); };
  ASSERT_NE(at("awaiting WDJB-MJHT"), events_.end());
  // Compares positions in events_. Had `waiting` not been reported, its position would be the end
  // of the list and the next comparison would fail.
  EXPECT_LT(at("awaiting WDJB-MJHT"), at("waiting"));
  EXPECT_LT(at("waiting"), at("accepted with key"));
  EXPECT_LT(at("accepted with key"), at("wrote docker-compose.yaml"));
  EXPECT_EQ(timer_.sleeps(), (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
  // Finds the first event of type E, or gives a null pointer when there is none. The type is
  // passed as an empty type_identity object so that it can be deduced; a lambda's template
  // argument could otherwise be named only through an explicit operator() call.
  const auto event_of = [this]<class E>(std::type_identity<E>) -> const E* {
    for (const CreationEvent& event : raw_events_)
      if (const E* found = std::get_if<E>(&event)) return found;
    return nullptr;
  };
  const auto* awaiting = event_of(std::type_identity<creation::AwaitingAcceptance>{});
  ASSERT_TRUE(awaiting);
  EXPECT_EQ(awaiting->expires_in, 600u) << "the seconds the grant lasts";
  EXPECT_EQ(awaiting->verification_uri, coord_.url("/device?user_code=WDJB-MJHT"));
  const auto* waiting = event_of(std::type_identity<creation::Waiting>{});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->pending, 1u) << "one pending answer so far";
  const auto* finished = event_of(std::type_identity<creation::Finished>{});
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->folder, options_.folder);

  // The manifest went to the server with this machine's device id as node id.
  const RegistryFile registry = load_registry(env_).value().registry;
  const auto posted = coord_.requests_to(testing::CoordEndpoint::HubAuthorization);
  ASSERT_EQ(posted.size(), 1u);
  // The registry is read after creation, so this ties the id that was sent to the id that was
  // kept. The text is matched as JSON without blanks.
  EXPECT_THAT(posted[0].body, HasSubstr("\"node_id\":\"" + registry.device_id + "\""));
  const auto polled = coord_.requests_to(testing::CoordEndpoint::DeviceToken);
  // One request for each scripted answer: polling stops as soon as the grant arrives, and the
  // second poll still names the device code of the first grant.
  ASSERT_EQ(polled.size(), 2u);
  EXPECT_EQ(polled[1].field("device_code"), testing::CoordServer::kHubDeviceCode);

  const fs::path folder = options_.folder;
  const auto credentials = load_hub_credentials(folder);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->server, coord_.url());
  EXPECT_EQ(credentials->identifier, "lab");
  EXPECT_EQ(credentials->issuer, coord_.url()) << "the discovery document's issuer, not the grant's";
  EXPECT_EQ(credentials->envelope.access_token, testing::CoordServer::kHubAccessToken);
  EXPECT_EQ(credentials->advertised_hosts, options_.hosts);
  struct stat st {};
  ASSERT_EQ(::stat(hub_credentials_path(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(created->config.mesh);
  EXPECT_EQ(created->config.mesh->auth_key, testing::CoordServer::kMeshKey);
  EXPECT_EQ(created->config.mesh->coord_url, coord_.url("/mesh"));
  // A login in the mesh block matters later on: with one present, an automatic key request asks
  // the server for a new key when the hub is authorized again.
  EXPECT_EQ(created->config.mesh->login, "42-lab-h1") << "the node id of the hub the server knows";
  EXPECT_TRUE(created->config.reporter);
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.deployments[0].coord_server, coord_.url());
  EXPECT_EQ(registry.deployments[0].identifier, "lab");
}

// The registry starts with neither a hub nor a device id. An id has to be made before the manifest
// is sent, and registering the hub afterwards must keep that id and not make another.
TEST_F(CreateHubAtServer, ARegistryWithAnEmptyDeviceIdKeepsTheIdThatWasSent) {
  RegistryFile before = new_registry();
  before.device_id.clear();
  ASSERT_TRUE(save_registry(before, env_));
  coord_.script(testing::CoordEndpoint::DeviceToken, {coord_.hub_accepted()});
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();

  const RegistryFile registry = load_registry(env_).value().registry;
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.device_id.size(), kIdLength);
  const auto posted = coord_.requests_to(testing::CoordEndpoint::HubAuthorization);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_THAT(posted[0].body, HasSubstr("\"node_id\":\"" + registry.device_id + "\""));
}

// Takes the kept login one step further than the test with callbacks does: it is used to remove
// the hub at the server, which proves that what was saved is enough for that.
TEST_F(CreateHubAtServer, AHubAcceptedWithoutTheMeshKeyItNeedsCanBeDeregisteredWithWhatWasKept) {
  nlohmann::json envelope = coord_.hub_envelope();
  // Empties only the mesh part, so the answer is otherwise a complete acceptance with its tokens.
  envelope["mesh"] = nlohmann::json::object();
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordAnswer::json(200, envelope)});
  options_.mesh_only = true;
  auto created = create();
  ASSERT_FALSE(created);
  ASSERT_TRUE(std::holds_alternative<CreateError::NoMeshKey>(created.error().value)) << created.error().message();
  const auto credentials = load_hub_credentials(options_.folder);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->envelope.access_token, testing::CoordServer::kHubAccessToken);
  EXPECT_EQ(credentials->envelope.refresh_token, testing::CoordServer::kHubRefreshToken);

  DeregisterOptions deregister;
  // Deregistering has to reach the same test server that accepted the hub.
  deregister.coordination = coord_.options();
  auto removed = deregister_hub(options_.folder, deregister);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, DeregisterOutcome::Removed);
  EXPECT_TRUE(coord_.hub_deleted());
  EXPECT_TRUE(fs::exists(deregistered_credentials_path(options_.folder)));
}

// With the mesh part empty, key and address are both taken from the auth part of the grant, so
// they still belong together.
TEST_F(CreateHubAtServer, AMeshKeyFromTheAuthGrantWhenTheMeshGrantHasNone) {
  nlohmann::json envelope = coord_.hub_envelope();
  envelope["mesh"] = nlohmann::json::object();
  envelope["auth"] = {{"ionscale_auth_key", "auth-key"}, {"ionscale_coord_url", "https://auth-mesh.example"}};
  coord_.script(testing::CoordEndpoint::DeviceToken, {testing::CoordAnswer::json(200, envelope)});
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->config.mesh);
  EXPECT_EQ(created->config.mesh->auth_key, "auth-key");
  EXPECT_EQ(created->config.mesh->coord_url, "https://auth-mesh.example");
}

// The cases share one folder and run one after the other. Since each leaves it empty, the next
// creation is not refused for finding a hub there, and the successful one at the end confirms it.
TEST_F(CreateHubAtServer, AnAcceptanceThatDoesNotComeLeavesOnlyTheFolder) {
  struct Case {
    const char* name;
    // An empty list leaves the endpoint to its ordinary answer: the first three cases give none
    // here and still get as far as showing a code or polling for the token.
    std::vector<testing::CoordAnswer> hub_authorization;
    std::vector<testing::CoordAnswer> token;
    bool cancel;
    const char* message;
  };
  const Case cases[] = {
      {"declined", {}, {testing::CoordServer::pending(), testing::CoordServer::denied()}, false,
       "The hub was declined."},
      {"expired", {}, {testing::CoordServer::expired()}, false,
       "The authorization expired before anyone accepted it."},
      {"cancelled", {}, {testing::CoordServer::pending()}, true, "Cancelled."},
      {"refused", {testing::CoordAnswer::json(403, {{"error", "hub_limit"}})}, {}, false,
       "The coordination server refused the hub manifest (hub_limit)."},
  };
  for (const Case& c : cases) {
    coord_.script(testing::CoordEndpoint::HubAuthorization, c.hub_authorization);
    coord_.script(testing::CoordEndpoint::DeviceToken, c.token);
    // A new token for each case, so that the cancellation in one cannot carry over into the next;
    // `refused` runs right after `cancelled`.
    cancel_ = platform::CancelToken{};
    // Makes the callback in create() cancel as soon as the code is shown, which is while the
    // authorization is still pending.
    cancel_when_shown_ = c.cancel;
    auto created = create();
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(std::holds_alternative<CreateError::Authorization>(created.error().value)) << c.name;
    EXPECT_EQ(created.error().message(), c.message) << c.name;
    EXPECT_EQ(std::find(events_.begin(), events_.end(), "accepted with key"), events_.end()) << c.name;
    EXPECT_TRUE(fs::is_empty(options_.folder)) << c.name << ": nothing but the folder";
    // The registry keeps the device id that was sent, and no hub.
    auto registry = load_registry(env_);
    ASSERT_TRUE(registry) << c.name;
    // The registry file does exist after a failed attempt, so an empty list of deployments is what
    // tells that no hub was registered.
    EXPECT_TRUE(registry->registry.deployments.empty()) << c.name << ": not registered";
  }
  // The folder can be used again, and this time the hub is accepted.
  coord_.script(testing::CoordEndpoint::HubAuthorization, {});
  coord_.script(testing::CoordEndpoint::DeviceToken, {coord_.hub_accepted()});
  // Reset once more, since this last creation has to run to its end without being cancelled.
  cancel_ = platform::CancelToken{};
  cancel_when_shown_ = false;
  auto created = create();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(load_hub_credentials(options_.folder));
}

// The preview takes the options alone. There is no CreationContext and thus no callback that could
// probe an engine, ask an image or reach a server.
TEST(PreviewHubFiles, NoEngineNoImagesAndTheImageOverridesIgnored) {
  CreateOptions options;
  options.server = "local";
  options.services = std::vector<std::string>{"pimsel"};
  options.flag_images = {{"pimsel", "other/pimsel:1"}};
  options.environment_images = {{"db", "other/db:1"}};
  const auto files = preview_hub_files(options);
  std::vector<std::string> paths;
  for (const auto& [path, text] : files) paths.push_back(path);
  // The paths come in sorted order. hub_config.yaml and hub_lock.json, which a real creation also
  // writes, are not part of the preview.
  EXPECT_EQ(paths, (std::vector<std::string>{"configs/Caddyfile", "configs/ostel.yaml", "configs/rustfs_init.yaml",
                                              "docker-compose.yaml", "secrets/access.json"}));
  for (const auto& [path, text] : files) {
    // `other/` begins both the image given as a flag and the one from the environment, so a single
    // search covers the two.
    EXPECT_EQ(text.find("other/"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace zimbrel::core
