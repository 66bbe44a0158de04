/*
 * Checks a whole start of a deployment and its parts: the arguments of `compose up`, the lookup of
 * external networks, the pinning of images to the builds in use, and the restart of services whose
 * configuration was rewritten. Each test lays out a folder with a compose file, and for a hub also
 * a profile and a lock, scripts the fake engine and then reads back the recorded calls, the files
 * and the events sent. Events come in two kinds, messages for the user and compose's own output.
 * Problems that do not stop a start are returned as notices and sent as messages too.
 */
#include "core/bringup/bringup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/generate/shared.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/pins.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/files.hpp"
#include "support/files.hpp"
#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::file_text;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

struct Sent {
  std::vector<StartEvent> events;
  void operator()(StartEvent event) { events.push_back(std::move(event)); }
  // Only the messages meant for the user, in the order they were sent; compose's output lines are
  // left out so that tests can compare the list exactly.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kStartMessage) out.push_back(e.text);
    }
    return out;
  }
};

// Writes a file with its folders, replacing what was there. Binary mode keeps the bytes as given,
// which matters because tests compare the file's SHA-256 with that of the string.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The calls' argument lists with compose's plain-output options left out.
std::vector<Args> calls_of(const FakeEngine& fake) {
  std::vector<Args> out;
  for (const auto& call : fake.calls()) {
    Args args;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      if (zimbrel::testing::is_compose_target_or_output_option(call.args[i])) {
        // Steps onto the option's value; the loop's own step then passes it, so option and value
        // are both left out.
        ++i;
        continue;
      }
      args.push_back(call.args[i]);
    }
    out.push_back(std::move(args));
  }
  return out;
}

// True when one call equals the whole list, not just its beginning. `compose up -d` therefore does
// not match a call that goes on to name services.
bool called(const FakeEngine& fake, const Args& args) {
  for (const auto& call : calls_of(fake)) {
    if (call == args) return true;
  }
  return false;
}

// ZIMBREL_DATA_DIR pointed at a folder of its own for the test's registry.
struct DataFolder {
  ScratchFolder folder;
  // The environment belongs to the whole process, so this has to be constructed before the code
  // under test looks up the registry. The destructor's body runs before the member is destroyed,
  // so the variable is gone before its folder is.
  DataFolder() { ::setenv("ZIMBREL_DATA_DIR", folder.path.c_str(), 1); }
  ~DataFolder() { ::unsetenv("ZIMBREL_DATA_DIR"); }
};

TEST(BringUpArgs, OrphanRemovalGoesRightAfterTheDetachFlag) {
  EXPECT_EQ(bring_up_args({}, false), (Args{"compose", "up", "-d"}));
  EXPECT_EQ(bring_up_args({}, true), (Args{"compose", "up", "-d", "--remove-orphans"}));
  // Service names come last, after every flag; an empty list names none, which for compose means
  // all of them.
  EXPECT_EQ(bring_up_args({"gateway", "db"}, true), (Args{"compose", "up", "-d", "--remove-orphans", "gateway", "db"}));
}

TEST(ExternalNetworks, OnlyNetworksMarkedExternalWithTheBooleanTrueAreLookedUp) {
  FakeEngine fake;
  ScratchFolder engine;
  DataFolder data;
  // Four networks, two lookups. `plain` is not external and `quoted` holds the string "true", not
  // the boolean. `other` is looked up as `hubnet`, the name it gives; `second` gives none and is
  // looked up by its key.
  put(engine.path / "docker-compose.yaml", R"(services:
  deployer:
    image: yormund/deployer:next
networks:
  plain: {}
  quoted:
    external: "true"
  other:
    external: true
    name: hubnet
  second:
    external: true
)");
  EXPECT_EQ(check_external_networks(engine.path), std::nullopt);
  EXPECT_EQ(calls_of(fake), (std::vector<Args>{{"network", "inspect", "hubnet"}, {"network", "inspect", "second"}}));
}

TEST(ExternalNetworks, TheFirstMissingNetworkRefusesNamingTheHubThatOwnsIt) {
  FakeEngine fake;
  ScratchFolder engine;
  ScratchFolder hubs;
  DataFolder data;
  put(engine.path / "docker-compose.yaml",
      "networks:\n  hubnet:\n    external: true\n  later:\n    external: true\n");
  // Answers every `network` command with exit code 1, so either network would be reported missing
  // if it were asked about.
  fake.answer("network", "", "Error: network hubnet not found", 1);

  // No hub is registered yet, so the text can only name the network and not the hub to start.
  EXPECT_EQ(check_external_networks(engine.path),
            "this joins the network `hubnet`, which does not exist — start the hub it belongs to first, or detach "
            "from it");
  EXPECT_EQ(calls_of(fake).size(), 1u) << "the second network is never inspected";

  // A registered hub whose profile does not load does not count; the next one that names the network does.
  RegistryFile registry = new_registry();
  const auto broken = hubs.path / "broken";
  // An unclosed bracket, so the YAML does not parse. This hub is registered first, so the lookup
  // meets a profile that fails to load and has to go on to the next.
  put(broken / "hub_config.yaml", "version: [\n");
  register_hub(registry, "Broken", broken.string(), std::nullopt, std::nullopt, "2026-01-01T00:00:00Z");
  const auto owner = hubs.path / "owner";
  std::filesystem::create_directories(owner);
  records::HubConfig config = build_hub_config(default_hub_options());
  // The link between the two folders: the owner's profile names as its internal network the one
  // the compose file wants.
  config.internal_network = "hubnet";
  ASSERT_TRUE(save_profile(owner, new_hub_profile(config)));
  register_hub(registry, "Harbour", owner.string(), std::nullopt, std::nullopt, "2026-01-01T00:00:00Z");
  // Goes to the data folder set by `DataFolder`, where the second check finds it.
  ASSERT_TRUE(save_registry(registry));

  EXPECT_EQ(check_external_networks(engine.path),
            "this is attached to the hub Harbour, whose network `hubnet` does not exist until Harbour is started — "
            "start Harbour first");
}

TEST(ExternalNetworks, AComposeFileThatDoesNotReadHasNoFinding) {
  FakeEngine fake;
  ScratchFolder engine;
  // Two cases with the same outcome: first there is no compose file at all, then one whose YAML
  // does not parse. Neither is reported here, and the engine is not asked about networks that
  // could not be read.
  EXPECT_EQ(check_external_networks(engine.path), std::nullopt);
  put(engine.path / "docker-compose.yaml", "networks: [\n");
  EXPECT_EQ(check_external_networks(engine.path), std::nullopt);
  EXPECT_TRUE(fake.calls().empty());
}

// A hub whose containers are all pinned but the first three; the fourth is built on this machine.
struct PinScenario {
  records::HubConfig config = build_hub_config(default_hub_options());
  // Built from `config`, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  std::vector<ContainerImage> containers = hub_container_images(config);
  std::string compose_text;
  Lock lock;

  PinScenario() {
    compose_text = "services:\n";
    // Needs a default hub with at least four containers. Only these four get a service in the
    // compose text; the others need none because they are already pinned.
    for (std::size_t i = 0; i < 4; ++i) {
      compose_text += "  " + containers[i].host + ":\n    image: " + containers[i].image + "\n";
    }
    for (std::size_t i = 4; i < containers.size(); ++i) {
      // Each pin carries its own digest, such as `sha256:old4` for index 4, so a pin that was
      // changed or mixed up with another would show.
      lock.pins[containers[i].host] = Pin{containers[i].image, "sha256:old" + std::to_string(i)};
    }
  }
  // The key under which the fake answers an inspection of the image: `caddy:2` becomes
  // `image-inspect-caddy_2`. The prefix has none of the replaced characters, so running over the
  // whole string leaves it alone.
  static std::string key(const std::string& image) {
    std::string key = "image-inspect-" + image;
    for (char& c : key) {
      if (c == '/' || c == ':' || c == '@') c = '_';
    }
    return key;
  }
  std::string repository(std::size_t i) const { return std::string(image_repository(containers[i].image)); }
  // The first three images report a digest from a repository: index 0 gives its repository
  // followed by `@sha256:d0`. The fourth has an empty `RepoDigests`, as an image built locally and
  // never pushed does, so there is no digest to pin it to.
  void answer(const FakeEngine& fake) const {
    for (std::size_t i = 0; i < 3; ++i) {
      fake.answer(key(containers[i].image), R"([{"Id":"sha256:id)" + std::to_string(i) + R"(","RepoDigests":[")" +
                                                repository(i) + "@sha256:d" + std::to_string(i) + R"("]}])");
    }
    fake.answer(key(containers[3].image), R"([{"Id":"sha256:local","RepoDigests":[]}])");
  }
};

TEST(PinImages, PinsWhatRunsRewritesTheImageLinesAndRecordsThePins) {
  FakeEngine fake;
  ScratchFolder hub;
  PinScenario scenario;
  scenario.answer(fake);
  put(hub.path / "docker-compose.yaml", scenario.compose_text);
  // Records the file as it stands, so the code under test sees a file nobody has edited and may
  // record the new digest after rewriting it.
  scenario.lock.files["docker-compose.yaml"] = sha256_hex(scenario.compose_text);
  ASSERT_TRUE(write_lock(hub.path, scenario.lock));
  Sent sent;

  pin_images_at_start(hub.path, scenario.config, sent);

  const auto& c = scenario.containers;
  std::vector<Args> pulls;
  for (const auto& call : calls_of(fake)) {
    if (call.front() == "pull") pulls.push_back(call);
  }
  // Sorted on both sides because the pulls run at once and their order is not fixed.
  std::sort(pulls.begin(), pulls.end());
  std::vector<Args> expected_pulls{{"pull", c[0].image}, {"pull", c[1].image}, {"pull", c[2].image}};
  std::sort(expected_pulls.begin(), expected_pulls.end());
  EXPECT_EQ(pulls, expected_pulls) << "an image built here is not pulled";

  const std::string text = file_text(hub.path / "docker-compose.yaml");
  for (std::size_t i = 0; i < 3; ++i) {
    // The tag stays in front of the digest, and the newline in the searched text shows that
    // nothing follows it on the line.
    EXPECT_NE(text.find("    image: " + c[i].image + "@sha256:d" + std::to_string(i) + "\n"), std::string::npos) << text;
  }
  // The newline right after the reference shows that no digest was added to the image built here.
  EXPECT_NE(text.find("    image: " + c[3].image + "\n"), std::string::npos) << text;

  const Lock lock = read_lock(hub.path);
  EXPECT_EQ(lock.version, 1u);
  // The recorded digest follows the rewritten text. With the old one the next check would take the
  // program's own pinning for an edit by hand.
  EXPECT_EQ(lock.files.at("docker-compose.yaml"), sha256_hex(text));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lock.pins.at(c[i].host), (Pin{c[i].image, "sha256:d" + std::to_string(i)}));
  }
  EXPECT_FALSE(lock.pins.contains(c[3].host));

  // The message lists the hosts in alphabetical order, not in that of the containers, so the
  // expected names are sorted first.
  std::vector<std::string> hosts{c[0].host, c[1].host, c[2].host};
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(sent.messages(), (std::vector<std::string>{"docker pull may take up to 30 min; it is stopped after that.",
                                                       "Wrote down the build of " + hosts[0] + ", " + hosts[1] + ", " +
                                                           hosts[2] + ": this hub runs exactly these until it is updated."}))
      << "the pulls at once are announced once";
}

TEST(PinImages, AHandEditedComposeFileIsPinnedButKeepsItsRecordedDigest) {
  FakeEngine fake;
  ScratchFolder hub;
  PinScenario scenario;
  scenario.answer(fake);
  // The added line makes the file's digest differ from the one recorded below, which is how an
  // edit by hand is recognised.
  put(hub.path / "docker-compose.yaml", scenario.compose_text + "# edited by hand\n");
  scenario.lock.files["docker-compose.yaml"] = sha256_hex(scenario.compose_text);
  ASSERT_TRUE(write_lock(hub.path, scenario.lock));
  Sent sent;
  pin_images_at_start(hub.path, scenario.config, sent);
  EXPECT_NE(file_text(hub.path / "docker-compose.yaml").find("@sha256:d0"), std::string::npos);
  // The old digest stays on purpose: recording the new one would declare the edited file the
  // program's own, and the edit would no longer be noticed.
  EXPECT_EQ(read_lock(hub.path).files.at("docker-compose.yaml"), sha256_hex(scenario.compose_text));
}

TEST(PinImages, NothingHappensWhenEveryImageIsPinned) {
  FakeEngine fake;
  ScratchFolder hub;
  PinScenario scenario;
  // Fills in the four pins the scenario leaves open. Each names the same image as its container,
  // so no pin is out of date and nothing remains to be asked.
  for (std::size_t i = 0; i < 4; ++i) {
    scenario.lock.pins[scenario.containers[i].host] = Pin{scenario.containers[i].image, "sha256:x"};
  }
  ASSERT_TRUE(write_lock(hub.path, scenario.lock));
  put(hub.path / "docker-compose.yaml", scenario.compose_text);
  // The raw bytes are kept and not the parsed lock, so even a rewrite with equal content in
  // another layout would be noticed.
  const std::string lock_before = file_text(hub.path / "hub_lock.json");
  Sent sent;
  pin_images_at_start(hub.path, scenario.config, sent);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(sent.events.empty());
  EXPECT_EQ(file_text(hub.path / "hub_lock.json"), lock_before);
}

// An engine that does not answer within the query's limit is named, not passed over.
TEST(PinImages, AnInspectionThatPassesItsLimitIsNamedInANotice) {
  FakeEngine fake;
  ScratchFolder hub;
  PinScenario scenario;
  scenario.answer(fake);
  // Replaces the answer set just before for this image. The 20 s sleep outlasts by far the limit
  // of 1 s set below, so the query is cut off.
  fake.script(PinScenario::key(scenario.containers[0].image), "sleep 20\n");
  ASSERT_TRUE(write_lock(hub.path, scenario.lock));
  put(hub.path / "docker-compose.yaml", scenario.compose_text);
  zimbrel::testing::ScopedEnvironment env;
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "1");
  Sent sent;
  const std::vector<std::string> notices = pin_images_at_start(hub.path, scenario.config, sent);
  ASSERT_EQ(notices.size(), 1u);
  // The notice names the image and gives the limit that was passed, so the user can tell a slow
  // engine from a missing image.
  EXPECT_NE(notices[0].find("The build of " + scenario.containers[0].image), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("could not be written down: docker image inspect did not answer within 1s"),
            std::string::npos)
      << notices[0];
  const auto messages = sent.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), notices[0]), messages.end()) << "sent as it arose";
}

TEST(PinImages, ImagesThatCannotBeHadStayUnpinned) {
  FakeEngine fake;
  ScratchFolder hub;
  PinScenario scenario;
  ASSERT_TRUE(write_lock(hub.path, scenario.lock));
  put(hub.path / "docker-compose.yaml", scenario.compose_text);
  // Every pull fails with exit code 1. The scenario's image answers are not installed here, so no
  // digest is offered from elsewhere either.
  fake.answer("pull", "", "pull access denied", 1);
  Sent sent;
  pin_images_at_start(hub.path, scenario.config, sent);
  EXPECT_EQ(file_text(hub.path / "docker-compose.yaml"), scenario.compose_text);
  // Only the announcement of the pulls is sent: there is no message about builds written down,
  // because none were.
  EXPECT_EQ(sent.messages(), (std::vector<std::string>{"docker pull may take up to 30 min; it is stopped after that."}));
  EXPECT_EQ(read_lock(hub.path).pins, scenario.lock.pins);
}

TEST(StartDeployment, APluginEngineFolderIsOnlyBroughtUp) {
  FakeEngine fake;
  ScratchFolder engine;
  DataFolder data;
  // A compose file and nothing else: no profile or lock, and no networks section, so neither
  // pinning nor a network lookup has anything to work on.
  put(engine.path / "docker-compose.yaml", "services:\n  deployer:\n    image: yormund/deployer:next\n");
  fake.answer("compose-up", "Container deployer Started\n");
  Sent sent;

  auto started = start_deployment(engine.path, sent, false);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(started->notices.empty());
  EXPECT_FALSE(started->mesh_recreated);
  // The result keeps compose's text with its newline, while the event below carries the same line
  // without it.
  EXPECT_EQ(started->output, "Container deployer Started\n");
  EXPECT_EQ(calls_of(fake), (std::vector<Args>{{"compose", "up", "-d"}})) << "nothing asked that it does not use";
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.events[0].text, "docker compose up may take up to 15 min; it is stopped after that.");
  EXPECT_EQ(sent.events[0].kind, kStartMessage);
  EXPECT_EQ(sent.events[1].text, "Container deployer Started");
  EXPECT_EQ(sent.events[1].kind, kStartOutput);
}

TEST(StartDeployment, AFailedUpIsAComposeError) {
  FakeEngine fake;
  ScratchFolder engine;
  put(engine.path / "docker-compose.yaml", "services:\n  deployer:\n    image: yormund/deployer:next\n");
  // The exit code of 1 makes the up fail; the text on the error stream is what the user has to
  // see.
  fake.answer("compose-up", "", "Error response from daemon: no such image", 1);
  Sent sent;
  auto started = start_deployment(engine.path, sent, false);
  ASSERT_FALSE(started);
  // Compose is the kind for a start that was attempted and failed; Refused, used in the next test,
  // is for one stopped beforehand.
  EXPECT_EQ(started.error().kind, StartError::Kind::Compose);
  EXPECT_NE(started.error().text.find("no such image"), std::string::npos) << started.error().text;
}

TEST(StartDeployment, AMissingNetworkRefusesBeforeAnythingStarts) {
  FakeEngine fake;
  ScratchFolder engine;
  DataFolder data;
  put(engine.path / "docker-compose.yaml", "networks:\n  hubnet:\n    external: true\n");
  fake.answer("network", "", "not found", 1);
  Sent sent;
  auto started = start_deployment(engine.path, sent, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, StartError::Kind::Refused);
  // The one call is the network's inspection, so compose was never reached.
  EXPECT_EQ(calls_of(fake).size(), 1u);
}

// A hub whose last update did not finish, running pimsel and the gateway, with a health reporter
// whose image cannot be had.
struct UnfinishedHub {
  ScratchFolder folder;
  records::HubConfig config = build_hub_config(default_hub_options());
  UnfinishedHub() {
    // Mesh, services and reporter are all set explicitly, so that the hub consists of known parts
    // whatever the defaults contain.
    config.mesh.reset();
    for (const auto& name : service_entries(config)) hub_service_by_name_mut(config, name).enabled = false;
    auto& pimsel = hub_service_by_name_mut(config, "pimsel");
    pimsel.enabled = true;
    pimsel.image = "yormund/pimsel:1";
    pimsel.host = "pimsel";
    config.gateway.host = "gateway";
    records::ReporterBlock reporter;
    reporter.enabled = true;
    reporter.host = "reporter";
    reporter.image = "yormund/reporter:1";
    reporter.volume_name = "reporter_state";
    config.reporter = reporter;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(save_profile(folder.path, new_hub_profile(config)));
    Lock lock;
    // One layout step listed as unfinished is what marks the update as interrupted. The level is
    // taken from the first step, not written as a number, so it stays valid when steps change.
    lock.unfinished = {layout_steps().front().level};
    EXPECT_TRUE(write_lock(folder.path, lock));
    put(folder.path / "docker-compose.yaml",
        "services:\n  gateway:\n    image: caddy:2\n  pimsel:\n    image: yormund/pimsel:1\n  reporter:\n"
        "    image: yormund/reporter:1\n");
    // Both files exist before the start with known content, so a test's `compose-up` script can
    // change one or write it again unchanged, and the restart decision depends on that alone.
    put(folder.path / "configs/pimsel.yaml", "a: 1\n");
    put(folder.path / "configs/Caddyfile", "old\n");
  }
};

// The engine's listing of the folder's containers: one per (service, state).
void answer_containers(const FakeEngine& fake, const std::vector<std::pair<std::string, std::string>>& containers) {
  std::string rows;
  std::string documents = "[";
  for (const auto& [service, state] : containers) {
    rows += "{\"ID\":\"id-" + service + "\"}\n";
    // The text starts as `[`, so a length above 1 means a document is already there and a comma is
    // due.
    if (documents.size() > 1) documents += ",";
    documents += "{\"Id\":\"id-" + service + "\",\"Image\":\"sha256:" + service +
                 "\",\"Config\":{\"Labels\":{\"com.docker.compose.service\":\"" + service +
                 "\"}},\"State\":{\"Status\":\"" + state + "\"}}";
  }
  fake.answer("ps", rows);
  fake.answer("inspect", documents + "]");
}

TEST(StartDeployment, AnUnfinishedUpdateStillBringsTheHubUpAndRestartsWhatReadsRewrittenFiles) {
  FakeEngine fake;
  DataFolder data;
  UnfinishedHub hub;
  // The reporter's image is neither on the machine nor to be pulled, the two conditions under
  // which the hub starts without it.
  fake.answer("image-inspect-yormund_reporter_1", "", "No such image", 1);
  fake.answer("pull", "", "pull access denied", 1);
  answer_containers(fake, {{"pimsel", "running"}, {"gateway", "exited"}});
  // The up rewrites pimsel's file and the gateway's; the gateway was not running before.
  fake.script("compose-up", "printf 'a: 2\\n' > configs/pimsel.yaml\nprintf 'new\\n' > configs/Caddyfile\n");
  Sent sent;

  auto started = start_deployment(hub.folder.path, sent, true);
  ASSERT_TRUE(started) << started.error().text;

  const std::string reporter_notice =
      "Starting without the health reporter: its image yormund/reporter:1 is not on this machine and could not be "
      "pulled. The hub runs, but its coordination server will show it as offline until the image is available.";
  ASSERT_FALSE(started->notices.empty());
  EXPECT_EQ(started->notices.back(), reporter_notice);
  const auto messages = sent.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), reporter_notice), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Restarting pimsel to read the configuration written for it…"),
            messages.end());

  // Naming the services is what leaves the reporter out: a plain up would start it as well and
  // fail on its image. The flag comes from the `true` passed above.
  EXPECT_TRUE(called(fake, {"compose", "up", "-d", "--remove-orphans", "gateway", "pimsel"}));
  // The gateway's file changed too, but its container was not running, so the up starts it on the
  // new file. The match is on the whole call, so a restart naming both services would not pass.
  EXPECT_TRUE(called(fake, {"compose", "restart", "pimsel"}));
  for (const auto& call : calls_of(fake)) {
    EXPECT_FALSE(call.size() > 1 && call[0] == "compose" && call[1] == "run")
        << "no service image is run while the update is unfinished";
  }
  EXPECT_TRUE(read_lock(hub.folder.path).pins.empty());
}

// Every file below a folder with its text, for telling that nothing was written.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.emplace(entry.path().lexically_relative(folder).string(), file_text(entry.path()));
  }
  return files;
}

// A login that is there and does not read starts nothing on settings made as if there were none:
// no engine is asked, no file is written.
TEST(UnreadableLoginAtStart, RefusesNamingTheFileBeforeAnythingRuns) {
  // Two ways to be unreadable: an object that is never closed, and a byte, 0xff, that cannot occur
  // in UTF-8.
  const std::string damaged[] = {"{\"issuer\": \"https://coord.example.org/o\"", "{\"server\": \"\xff\"}\n"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    FakeEngine fake;
    DataFolder data;
    UnfinishedHub hub;
    put(hub.folder.path / "hub_credentials.json", text);
    // Taken after the damaged login is written, so the comparison at the end also shows that this
    // file was neither repaired nor removed.
    const auto before = folder_files(hub.folder.path);
    Sent sent;
    auto started = start_deployment(hub.folder.path, sent, false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, StartError::Kind::Refused);
    // The text opens with the file's full path, so the user knows which file to mend; the reason
    // follows in parentheses.
    EXPECT_TRUE(started.error().text.starts_with((hub.folder.path / "hub_credentials.json").string() + " cannot be read ("))
        << started.error().text;
    EXPECT_TRUE(calls_of(fake).empty()) << ::testing::PrintToString(calls_of(fake));
    EXPECT_EQ(folder_files(hub.folder.path), before);
  }
}

TEST(StartDeployment, ContainersThatCannotBeListedAreANoticeSentAsItArises) {
  FakeEngine fake;
  DataFolder data;
  UnfinishedHub hub;
  // Only the listing fails. The start goes on, since not knowing what ran before is no reason to
  // keep the hub down.
  fake.answer("ps", "", "Cannot connect to the Docker daemon", 1);
  Sent sent;
  auto started = start_deployment(hub.folder.path, sent, false);
  ASSERT_TRUE(started) << started.error().text;
  // Searched for and not taken by position, because other notices may come with it. The checks
  // below fix its beginning and end and look for the engine's own words in between.
  const auto found = std::find_if(started->notices.begin(), started->notices.end(), [](const std::string& text) {
    return text.starts_with("Which services ran before the start is not known (");
  });
  ASSERT_NE(found, started->notices.end()) << ::testing::PrintToString(started->notices);
  const std::string& notice = *found;
  EXPECT_TRUE(notice.ends_with("): each whose configuration was written again is restarted")) << notice;
  EXPECT_NE(notice.find("Cannot connect to the Docker daemon"), std::string::npos) << notice;
  const auto messages = sent.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), notice), messages.end());
}

TEST(StartDeployment, AFileRewrittenWithTheSameContentRestartsNothing) {
  FakeEngine fake;
  DataFolder data;
  UnfinishedHub hub;
  answer_containers(fake, {{"pimsel", "running"}, {"gateway", "running"}});
  // Writes the very bytes `UnfinishedHub` put there. The file gets a new modification time but the
  // same content, and only content counts.
  fake.script("compose-up", "printf 'a: 1\\n' > configs/pimsel.yaml\n");
  Sent sent;
  auto started = start_deployment(hub.folder.path, sent, false);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(called(fake, {"compose", "up", "-d"})) << "the reporter's image is on this machine: a plain up";
  // The size is checked first because a call may have a single argument, and reading `call[1]`
  // would then be out of range.
  for (const auto& call : calls_of(fake)) EXPECT_FALSE(call.size() > 1 && call[1] == "restart");
}

// Each fact is asked of the engine once before compose starts anything: the containers in one
// listing and one inspection, every image of the hub in one joint inspection that also tells the
// missing reporter image apart.
TEST(StartDeployment, AsksTheEngineEachFactOnceBeforeStarting) {
  FakeEngine fake;
  DataFolder data;
  UnfinishedHub hub;
  answer_containers(fake, {{"pimsel", "running"}, {"gateway", "exited"}});
  // A joint inspection is answered under the key of its first image, here the hub's first
  // container image, with the same replacements as in `PinScenario::key`.
  std::string key = "image-inspect-" + hub_container_images(hub.config).front().image;
  for (char& c : key) c = (c == '/' || c == ':' || c == '@') ? '_' : c;
  // Plays the engine's answer to a joint inspection with one image missing. `shift 2` drops `image
  // inspect`, each remaining reference gets a document, and the reporter's is skipped, named on
  // the error stream and turned into exit code 1. The code under test has to use the documents it
  // got despite the failure.
  fake.script(key, R"(shift 2
printf '['; sep=
for ref in "$@"; do
  [ "$ref" = yormund/reporter:1 ] && continue
  printf '%s{"Id":"sha256:%s"}' "$sep" "$ref"; sep=,
done
echo ']'; echo 'Error: No such image: yormund/reporter:1' >&2; exit 1)");
  fake.answer("pull", "", "pull access denied", 1);
  Sent sent;
  auto started = start_deployment(hub.folder.path, sent, false);
  ASSERT_TRUE(started) << started.error().text;

  std::map<std::string, int> asked;
  for (const auto& call : calls_of(fake)) {
    // Counting stops at the up: what is asked afterwards, to see how the start went, is not part
    // of the rule.
    if (call.size() > 1 && call[0] == "compose" && call[1] == "up") break;
    if (call[0] == "ps" || call[0] == "inspect") ++asked[call[0]];
    if (call.size() > 1 && call[0] == "image" && call[1] == "inspect") ++asked["image inspect"];
  }
  // The map is compared whole, so a question never asked fails the test just as one asked twice
  // does.
  EXPECT_EQ(asked, (std::map<std::string, int>{{"image inspect", 1}, {"inspect", 1}, {"ps", 1}}));
  // The joint answer alone told which image was missing, so the pull follows without a second
  // inspection.
  EXPECT_TRUE(called(fake, {"pull", "yormund/reporter:1"})) << "the image the joint run lacked";
}

}  // namespace
}  // namespace zimbrel::core
