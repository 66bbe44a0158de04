/*
 * Tests authorize_hub against hubs that create_hub has just written to a temporary folder, with
 * callbacks in a CreationContext taking the place of Docker, the images and the coordination
 * server. The main fixture creates a hub, forgets what creation recorded and moves the clock on; a
 * test may then adjust the request, the lock or the server's answer before it calls authorize().
 * What was sent is read from recording vectors, and what was kept is read back from disk. The last
 * test builds its hub by hand, because it needs one that runs its own coordination server.
 */
#include "core/create/authorize_hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/config/hub.hpp"
#include "core/state/credentials.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "unit/core/create/creation_fixture.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::described_as;
using testing::event_name;
using testing::usable_engine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the grant that comes with an acceptance. Passing nullopt leaves out only the mesh key;
// the mesh address is filled in either way, so a hub that stays off the mesh does so for want of a
// key.
records::HubEnvelope envelope_with(std::optional<std::string> mesh_key) {
  records::HubEnvelope envelope;
  envelope.token_type = "Bearer";
  envelope.access_token = "access";
  envelope.refresh_token = "refresh";
  envelope.client_id = "client";
  envelope.mesh.ionscale_auth_key = std::move(mesh_key);
  envelope.mesh.ionscale_coord_url = "https://mesh.example";
  return envelope;
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are skipped, so an additional empty folder makes no difference between two
    // snapshots.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Relative paths as map keys make two snapshots comparable with ==, whatever order the
    // directory was walked in. A file added, removed or altered shows up as a difference.
    out.emplace(fs::relative(entry.path(), folder).string(), text.str());
  }
  return out;
}

// A hub created and accepted by a stand-in authorizer, then authorized again.
class AuthorizeHub : public ::testing::Test {
 public:
  // Also called directly by a test that needs a new hub for each case, so it has to clear the
  // folder, the switches, the records and the request as well as fill them in.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zimbrel-authorize-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Both switches must be off before create_hub runs below, or creation itself would get the
    // missing or altered contract that is meant for the later authorization.
    undescribed_.clear();
    hooks_tarrow_ = false;
    env_.set("ZIMBREL_DATA_DIR", (root_ / "data").string());
    context_.probe_engine = [] { return usable_engine(); };
    // Gives one answer for each pair, in the same order, and notes the host. That note is how the
    // tests tell a contract taken from the lock from one asked of an image again.
    context_.describe = [this](std::span<const std::pair<std::string, std::string>> pairs,
                               const std::map<std::string, records::Description>&) {
      std::vector<std::optional<records::Description>> out;
      for (const auto& [host, image] : pairs) {
        described_.push_back(host);
        if (host == undescribed_) {
          out.push_back(std::nullopt);
          continue;
        }
        out.push_back(described_as(host));
        // Makes pimsel name tarrow as a peer, which is what turns a removal of tarrow into a
        // refusal.
        if (hooks_tarrow_ && host == "pimsel") out.back()->needs.peers = {"tarrow"};
      }
      return out;
    };
    // Records the request before answering, so a test can inspect what was sent even when the
    // answer is a refusal. The answer is copied from acceptance_, so it serves repeated calls.
    context_.authorize = [this](std::string_view server, const records::HubAuthorizationRequest& request,
                                ProgressCallback<CreationEvent>,
                                const platform::CancelToken&) -> std::expected<HubAcceptance, HubAuthorizationError> {
      servers_.emplace_back(server);
      requests_.push_back(request);
      return acceptance_;
    };
    context_.start = [](const fs::path&, ProgressCallback<StartEvent>) -> std::expected<StartOutcome, StartError> {
      return StartOutcome{};
    };
    context_.environment = &env_;
    context_.clock = &clock_;

    folder_ = root_ / "lab";
    CreateOptions options;
    options.folder = folder_.string();
    options.name = "lab";
    options.server = "https://coord.example";
    options.identifier = "lab";
    options.mesh = mesh_;
    options.mesh_key = "manual-key";
    options.hosts = {{"localhost", records::HostCategory::Loopback}};
    options.services = std::vector<std::string>{"tarrow", "pimsel"};
    options.start = false;
    auto ignore = [](CreationEvent) {};
    auto created = create_hub(options, ignore, cancel_, context_);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Creation goes through the same callbacks. Its traces are dropped here so that a test sees
    // only what authorize_hub asked and sent.
    described_.clear();
    requests_.clear();
    servers_.clear();
    // The hub was created at 07:08:09 and is authorized at 08:08:09, so a timestamp that was not
    // rewritten gives itself away.
    clock_.advance(std::chrono::hours(1));

    request_ = AuthorizeRequest{};
    request_.folder = folder_;
    // The blanks around server and identifier have to be trimmed before either is sent or stored.
    request_.server = " https://coord.example ";
    request_.identifier = " lab ";
    request_.hosts = {{"localhost", records::HostCategory::Loopback}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Only events_ starts afresh with each call. described_, requests_ and servers_ keep growing, so
  // a test that authorizes more than once looks at requests_.back() for the latest request.
  std::expected<AuthorizeOutcome, CreateError> authorize() {
    events_.clear();
    auto record = [this](CreationEvent event) { events_.push_back(event_name(event)); };
    return authorize_hub(request_, record, cancel_, context_);
  }

  // Reads the profile from disk on every call, so calls before and after authorize() show what it
  // changed. If loading fails, the test is marked as failed and an empty config is returned, since
  // there is no profile to take one from.
  records::HubConfig config() const {
    auto profile = load_profile(folder_);
    EXPECT_TRUE(profile.has_value());
    return profile ? profile->config : records::HubConfig{};
  }

  // Reads the lock, changes one field and writes it back whole, so the cached contracts stay in
  // place and no image needs to be asked.
  void set_awaiting(std::vector<std::string> hosts) {
    Lock lock = read_lock(folder_);
    lock.awaiting_key = std::move(hosts);
    ASSERT_TRUE(write_lock(folder_, lock).has_value());
  }

  // SetUp reads this, so a derived fixture has to assign it before it calls AuthorizeHub::SetUp.
  MeshChoice mesh_ = MeshChoice::None;
  fs::path root_;
  fs::path folder_;
  platform::MapEnvironment env_;
  // Stands still until advanced. The starting value is 2026-01-05T07:08:09Z.
  platform::FixedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767596889))};
  CreationContext context_;
  AuthorizeRequest request_;
  platform::CancelToken cancel_;
  std::string undescribed_;
  bool hooks_tarrow_ = false;
  // Accepted without a mesh key until a test replaces it. SetUp does not reset this one.
  std::expected<HubAcceptance, HubAuthorizationError> acceptance_ =
      HubAcceptance{envelope_with(std::nullopt), "https://coord.example"};
  std::vector<std::string> described_;
  std::vector<records::HubAuthorizationRequest> requests_;
  std::vector<std::string> servers_;
  std::vector<std::string> events_;
};

TEST_F(AuthorizeHub, CachedContractsAreReusedAndTheAuthorizationIsRewritten) {
  auto outcome = authorize();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(described_.empty()) << "every service has a contract in the lock: no image runs";
  for (const auto& event : events_) EXPECT_FALSE(event.starts_with("note")) << event;
  EXPECT_EQ(events_.front(), "profile");
  EXPECT_EQ(events_.back(), "finished");

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_THAT(servers_, ElementsAre("https://coord.example")) << "the server is trimmed";
  EXPECT_EQ(requests_[0].hub.identifier, "lab");
  std::vector<std::string> instances;
  for (const auto& instance : requests_[0].hub.instances) instances.push_back(instance.manifest.identifier);
  // tarrow and pimsel are the two at least; the lower bound leaves room for further instances in
  // the manifest.
  EXPECT_GE(instances.size(), 2u) << "the cached contracts describe the services to the server";

  const auto credentials = load_hub_credentials(folder_);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->identifier, "lab");
  EXPECT_EQ(credentials->server, "https://coord.example");
  EXPECT_EQ(credentials->authorized_at, "2026-01-05T08:08:09Z");
  // The caller gets the same credentials that were written, so it need not load the file again.
  EXPECT_EQ(outcome->credentials, *credentials);
  EXPECT_TRUE(outcome->mesh_key_asked) << "auto asks for a key when the hub is on no mesh";
  EXPECT_TRUE(requests_[0].hub.request_auth_key);
  EXPECT_FALSE(outcome->mesh_key_granted);
  EXPECT_FALSE(config().mesh) << "no key came, so the hub stays off the mesh";
  EXPECT_TRUE(outcome->reports_health) << "a refresh token gives the hub its reporter";

  const auto records = load_registry(env_).value().registry.deployments;
  // Still one record: authorizing again updates the deployment made at creation and adds no second
  // one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].last_generated_at, "2026-01-05T08:08:09Z");
}

// An empty device id has to be replaced before the manifest is built, and that same value must
// then be saved. Were the saved id made separately, the node ids the server knows would not match
// this machine's registry.
TEST_F(AuthorizeHub, ARegistryWithAnEmptyDeviceIdKeepsTheIdThatWasSent) {
  RegistryFile emptied = load_registry(env_).value().registry;
  emptied.device_id.clear();
  ASSERT_TRUE(save_registry(emptied, env_));
  auto outcome = authorize();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();

  const RegistryFile registry = load_registry(env_).value().registry;
  EXPECT_EQ(registry.device_id.size(), kIdLength);
  ASSERT_EQ(registry.deployments.size(), 1u);
  EXPECT_EQ(registry.deployments[0].id, emptied.deployments.at(0).id) << "the hub's record is kept";
  ASSERT_EQ(requests_.size(), 1u);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(requests_[0].hub.instances.empty());
  for (const auto& instance : requests_[0].hub.instances)
    EXPECT_EQ(instance.manifest.node_id, registry.device_id) << instance.identifier;
}

// Runs three authorizations on one hub: declined, accepted, and accepted again when the key
// already exists. The key minted for the declined run is sent but leaves no trace in the folder.
TEST_F(AuthorizeHub, AwaitedKeysAreMintedSentAndTheListClearedOnlyOnSuccess) {
  records::HubConfig before = config();
  ASSERT_FALSE(hub_service_by_name(before, "pimsel").instance_key_pair);
  // Comes before the snapshot because it writes the lock; the later comparison is to show only
  // what authorize_hub did.
  set_awaiting({"pimsel"});
  const auto files_before = folder_bytes(folder_);

  acceptance_ = std::unexpected(HubAuthorizationError{HubAuthorizationError::Declined{}});
  auto declined = authorize();
  ASSERT_FALSE(declined.has_value());
  EXPECT_TRUE(std::holds_alternative<CreateError::Authorization>(declined.error().value));
  ASSERT_EQ(requests_.size(), 1u);
  bool sent_key = false;
  for (const auto& instance : requests_[0].hub.instances) sent_key = sent_key || instance.manifest.challenge_key;
  EXPECT_TRUE(sent_key) << "the minted key goes out with the manifest";
  EXPECT_EQ(folder_bytes(folder_), files_before) << "a declined authorization changes no file";

  acceptance_ = HubAcceptance{envelope_with(std::nullopt), "https://coord.example"};
  auto accepted = authorize();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  const records::HubConfig after = config();
  ASSERT_TRUE(hub_service_by_name(after, "pimsel").instance_key_pair);
  EXPECT_TRUE(read_lock(folder_).awaiting_key.empty());

  // A key that exists is kept.
  const auto key = hub_service_by_name(after, "pimsel").instance_key_pair;
  // Puts the service back on the list although it has its pair, the one situation in which minting
  // could replace a key that was already sent.
  set_awaiting({"pimsel"});
  ASSERT_TRUE(authorize().has_value());
  EXPECT_EQ(hub_service_by_name(config(), "pimsel").instance_key_pair, key);
}

TEST_F(AuthorizeHub, RefusalsEndBeforeTheServerIsAskedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(AuthorizeHub&)> arrange;
    // Compared with CreateError::position(): 1 for the unfinished update, 2 for the other four
    // cases.
    std::size_t variant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"identifier", [](AuthorizeHub& t) { t.request_.identifier = "-lab"; }, 2,
       "The hub identifier `-lab` may only use letters"},
      {"unfinished update",
       [](AuthorizeHub& t) {
         Lock lock = read_lock(t.folder_);
         lock.unfinished = {7};
         ASSERT_TRUE(write_lock(t.folder_, lock).has_value());
       },
       1, "this hub's last update did not finish"},
      {"undescribed",
       [](AuthorizeHub& t) {
         Lock lock = read_lock(t.folder_);
         // With the contract still in the lock the image would not be asked, and undescribed_
         // would have no effect.
         lock.described.erase("pimsel");
         ASSERT_TRUE(write_lock(t.folder_, lock).has_value());
         t.undescribed_ = "pimsel";
       },
       2, "did not say what it is when run with no command"},
      {"change refused by its plan",
       [](AuthorizeHub& t) {
         ServiceChange change;
         change.add = {records::intern_service_name("pimsel")};
         change.remove = {records::intern_service_name("pimsel")};
         t.request_.change = change;
       },
       2, "is both added and removed"},
      {"task service still hooked by a service described just now",
       [](AuthorizeHub& t) {
         // The lock's contract of pimsel is gone; its image, asked again, hooks it onto tarrow.
         Lock lock = read_lock(t.folder_);
         lock.described.erase("pimsel");
         ASSERT_TRUE(write_lock(t.folder_, lock).has_value());
         // Set after creation, so the hub was made without the hook and only the new answer brings
         // it in. This refusal can therefore come only once the image has been asked, yet still
         // before the server is.
         t.hooks_tarrow_ = true;
         ServiceChange change;
         change.remove = {records::intern_service_name("tarrow")};
         t.request_.change = change;
       },
       2, "tarrow runs the periodic work and receives the signals of pimsel \u2014 remove those too, or keep tarrow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's hub and registry with new ones, and resets the request and both
    // switches.
    SetUp();
    c.arrange(*this);
    // Taken after arrange, whose own writes to the lock are not under test.
    const auto files_before = folder_bytes(folder_);
    auto outcome = authorize();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().position(), c.variant) << outcome.error().message();
    EXPECT_THAT(outcome.error().message(), HasSubstr(c.message));
    EXPECT_TRUE(requests_.empty()) << "nothing was sent";
    EXPECT_EQ(folder_bytes(folder_), files_before);
  }
}

// tarrow's contract is still in the lock, so asking for both services would be a failure here.
TEST_F(AuthorizeHub, AMissingContractIsAskedOfItsImageAlone) {
  Lock lock = read_lock(folder_);
  lock.described.erase("pimsel");
  ASSERT_TRUE(write_lock(folder_, lock).has_value());
  ASSERT_TRUE(authorize().has_value());
  EXPECT_THAT(described_, ElementsAre("pimsel"));
  EXPECT_THAT(events_, ::testing::Contains("note Asking the images what they are\u2026"));
  EXPECT_TRUE(read_lock(folder_).described.contains("pimsel")) << "the answer is cached again";
}

// A change in the request is carried out together with the authorization: the added service is
// described by its image, sent in the manifest, and then written to both the config and the lock.
TEST_F(AuthorizeHub, AnAddedServiceIsDescribedSentAndWritten) {
  ServiceChange change;
  change.add = {records::intern_service_name("wendle")};
  request_.change = change;
  auto outcome = authorize();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_THAT(described_, ElementsAre("wendle")) << "only the new service's image is asked";
  ASSERT_TRUE(outcome->plan.has_value());
  EXPECT_THAT(outcome->plan->to_add, ElementsAre("wendle"));
  ASSERT_EQ(requests_.size(), 1u);
  bool sent = false;
  for (const auto& instance : requests_[0].hub.instances) sent = sent || instance.manifest.identifier == "wendle";
  EXPECT_TRUE(sent) << "the changed hub is described to the server";
  EXPECT_TRUE(service_is_active(config(), "wendle"));
  EXPECT_TRUE(read_lock(folder_).described.contains("wendle"));
}

TEST_F(AuthorizeHub, TrustedOriginsKeepTheirOrderAndGainOnlyNewOnes) {
  const auto created = config().csrf_trusted_origins;
  ASSERT_TRUE(authorize().has_value());
  EXPECT_EQ(config().csrf_trusted_origins, created) << "the same addresses add nothing";

  // Only the hosts of the request grow. The origins already in the config must remain as a prefix
  // of the new list, and whatever follows that prefix must belong to the new address.
  request_.hosts.push_back({"192.168.1.20", records::HostCategory::Private});
  ASSERT_TRUE(authorize().has_value());
  const auto grown = config().csrf_trusted_origins.value_or(std::vector<std::string>{});
  const auto first = created.value_or(std::vector<std::string>{});
  ASSERT_GT(grown.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), grown.begin())) << "the existing origins stay first";
  for (std::size_t i = first.size(); i < grown.size(); ++i) EXPECT_THAT(grown[i], HasSubstr("192.168.1.20"));
}

// The same hub, but on a mesh it joined at creation with the key `manual-key`.
class AuthorizeMeshHub : public AuthorizeHub {
 public:
  void SetUp() override {
    mesh_ = MeshChoice::Manual;
    AuthorizeHub::SetUp();
  }
};

TEST_F(AuthorizeMeshHub, NeverKeepsTheMeshBlockAndFreshTakesTheGrantedKey) {
  const auto mesh = config().mesh;
  ASSERT_TRUE(mesh && mesh->enabled);
  // The answer carries a key in both runs, so the first one also shows that a granted key is left
  // aside when none was asked for.
  acceptance_ = HubAcceptance{envelope_with("granted-key"), "https://coord.example"};

  request_.mesh_key = MeshKeyRequest::Never;
  auto kept = authorize();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_FALSE(requests_.back().hub.request_auth_key);
  EXPECT_EQ(config().mesh, mesh) << "with never, the block and its key stay";

  request_.mesh_key = MeshKeyRequest::Fresh;
  auto fresh = authorize();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_TRUE(requests_.back().hub.request_auth_key);
  EXPECT_TRUE(fresh->mesh_key_asked);
  EXPECT_TRUE(fresh->mesh_key_granted);
  ASSERT_TRUE(config().mesh);
  // Key and address are both taken from the grant, so the new key does not end up beside the
  // address of the old mesh.
  EXPECT_EQ(config().mesh->auth_key, "granted-key");
  EXPECT_EQ(config().mesh->coord_url, "https://mesh.example");
}

// Does without AuthorizeHub, whose SetUp creates a hub at a coordination server elsewhere; this
// test needs one whose server is `local`.
class AuthorizeOwnServerHub : public ::testing::Test {};

TEST_F(AuthorizeOwnServerHub, IsRefusedBeforeAnyImageRuns) {
  const fs::path root = fs::temp_directory_path() / ("zimbrel-authorize-own-" + std::to_string(::getpid()));
  fs::remove_all(root);
  platform::MapEnvironment env;
  env.set("ZIMBREL_DATA_DIR", (root / "data").string());
  int described = 0;
  CreationContext context;
  context.probe_engine = [] { return usable_engine(); };
  context.describe = [&described](std::span<const std::pair<std::string, std::string>> pairs,
                                  const std::map<std::string, records::Description>&) {
    std::vector<std::optional<records::Description>> out;
    for (const auto& pair : pairs) {
      ++described;
      out.push_back(described_as(pair.first));
    }
    return out;
  };
  context.environment = &env;
  CreateOptions options;
  options.folder = (root / "lab").string();
  options.name = "lab";
  options.server = "local";
  options.identifier = "lab";
  options.organization = "Lab";
  options.user = "admin";
  options.mesh = MeshChoice::None;
  options.hosts = {{"localhost", records::HostCategory::Loopback}};
  options.services = std::vector<std::string>{"tarrow"};
  options.start = false;
  platform::CancelToken cancel;
  auto ignore = [](CreationEvent) {};
  ASSERT_TRUE(create_hub(options, ignore, cancel, context).has_value());
  // Creating the hub ran the describer too. From here on the count covers authorize_hub alone.
  described = 0;

  AuthorizeRequest request;
  request.folder = root / "lab";
  request.server = "https://coord.example";
  request.identifier = "lab";
  auto outcome = authorize_hub(request, ignore, cancel, context);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error().message(), HasSubstr("This hub runs its own coordination server"));
  EXPECT_EQ(described, 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zimbrel::core
