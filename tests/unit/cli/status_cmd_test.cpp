/*
 * Checks what the status command shows of a deployment: overview rows, the container table and the
 * JSON document, and also the address that the open command picks. Most tests load the fixture hub
 * from disk, change a field or two of its profile, condense it with summarize_hub and hand the
 * result, with facts about mesh, containers and freezes, to a function that returns text. They
 * therefore need no container engine. One test near the end runs the whole command against a fake
 * engine and counts its calls.
 */
#include "cli/status_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/open_cmd.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "core/bringup/summary.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/platform/capture.hpp"
#include "support/services.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";
// The em dash that stands between a value and the remark after it.
const std::string kDash = "\u2014";

// The fixture hub: pimsel on tag 2 and tarrow on tag 7, a gateway on port 2754, no mesh, no reporter.
records::Profile fixture_profile() {
  // Loaded anew on each call, so a test may change or move its profile without touching another's.
  // A fixture that can't be read throws, which fails the calling test with the reason.
  auto profile = core::load_profile(kFixture);
  if (!profile) throw std::runtime_error(profile.error().message());
  return std::move(*profile);
}

// A status made with these is that of an authorized hub; the tests pass std::nullopt for one that
// is not authorized yet.
std::optional<core::HubCredentials> fixture_credentials() { return core::load_hub_credentials(kFixture); }

// An enabled mesh whose node is called `lab`, the name the rows fall back on when the sidecar
// gives none.
records::MeshBlock mesh_block(bool mesh_only) {
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  mesh.hostname = "lab";
  mesh.mesh_only = mesh_only;
  return mesh;
}

// Looks up a row by its label, so that a test doesn't depend on its position. A missing row gives
// a text that names it, which then shows up in the failed comparison.
std::string value_of(const std::vector<Row>& rows, const std::string& label) {
  for (const Row& row : rows)
    if (row.first == label) return row.second;
  return "<no row " + label + ">";
}

// An empty service is a container without a service name, and an empty state is one whose state is
// not known. The table shows them as `?` and `unknown`.
core::ContainerRecord container(std::optional<std::string> service, std::optional<std::string> state) {
  core::ContainerRecord c;
  // Reads the service before the next line moves it away.
  c.id = "id-" + service.value_or("none");
  c.service = std::move(service);
  c.state = std::move(state);
  return c;
}

// Compares the full list, so the order of rows counts and an extra one fails: no `frozen` row
// appears when nothing is frozen. The channel is `mixed` because the images carry different tags,
// 2 and 7.
TEST(StatusOverview, RowsOfAnAuthorizedHubWithoutMesh) {
  const core::HubStatus status = core::summarize_hub(fixture_profile(), fixture_credentials());
  const auto rows = hub_overview_rows("/srv/lab", status, {});
  const std::vector<Row> expected = {
      {"folder", "/srv/lab"},
      {"gateway", "http://localhost:2754"},
      {"coordination", "https://coord.example.org"},
      {"tarrow", "runs here"},
      {"services", "pimsel, tarrow"},
      {"channel", "mixed " + kDash + " 2, 7"},
      {"storage", "docker volumes"},
      {"mesh", "not on a mesh"},
      {"reporter", "none " + kDash + " authorize the hub to report its health"},
      {"advertised", "192.168.1.20:2754, hub.example.org:2754"},
      {"authorized", "2026-12-01T10:00:00Z as lab-hub"},
  };
  EXPECT_EQ(rows, expected);
}

// Without credentials there is neither an authorization date nor an advertised address. A tarrow
// server in the profile takes the place of `runs here` in the tarrow row.
TEST(StatusOverview, UnauthorizedHubSaysNotYet) {
  records::Profile profile = fixture_profile();
  profile.config.tarrow_server = "https://tasks.example.org";
  const core::HubStatus status = core::summarize_hub(std::move(profile), std::nullopt);
  const auto rows = hub_overview_rows("lab", status, {});
  EXPECT_EQ(value_of(rows, "authorized"), "not yet");
  EXPECT_EQ(value_of(rows, "advertised"), "nothing yet " + kDash + " authorize the hub");
  EXPECT_EQ(value_of(rows, "tarrow"), "https://tasks.example.org");
}

// The row draws on the profile and on the sidecar's answer. Without an answer it says only what
// the profile plans, `joins as lab`. A connected node is shown by its name, else by its address,
// else by the host name in the profile. `mesh only` comes from the profile, not from the answer.
TEST(StatusOverview, MeshRowFollowsTheSidecarsAnswer) {
  struct Case {
    const char* name;
    bool mesh_only;
    std::optional<core::MeshStatus> answer;
    std::string text;
  };
  const Case cases[] = {
      {"no answer", false, std::nullopt, "joins as lab " + kDash + " sidecar not running"},
      {"connected by name", false, core::MeshStatus{true, "lab.tail.example", "100.64.0.9"},
       "connected as lab.tail.example"},
      {"connected by address", false, core::MeshStatus{true, std::nullopt, "100.64.0.9"}, "connected as 100.64.0.9"},
      {"connected, nothing known", false, core::MeshStatus{true, std::nullopt, std::nullopt}, "connected as lab"},
      {"not connected", false, core::MeshStatus{false, "lab.tail.example", std::nullopt}, "not connected"},
      {"mesh only", true, core::MeshStatus{true, "lab.tail.example", std::nullopt},
       "connected as lab.tail.example \u00b7 mesh only"},
  };
  for (const Case& c : cases) {
    // A new profile for each case, since the one before was moved into its status.
    records::Profile profile = fixture_profile();
    profile.config.mesh = mesh_block(c.mesh_only);
    const core::HubStatus status = core::summarize_hub(std::move(profile), fixture_credentials());
    HubOverviewFacts facts;
    facts.mesh = c.answer;
    EXPECT_EQ(value_of(hub_overview_rows("lab", status, facts), "mesh"), c.text) << c.name;
  }
  records::Profile profile = fixture_profile();
  profile.config.mesh = mesh_block(false);
  // A mesh block that is present but switched off reads the same as none.
  profile.config.mesh->enabled = false;
  EXPECT_EQ(value_of(hub_overview_rows("lab", core::summarize_hub(profile, std::nullopt), {}), "mesh"),
            "not on a mesh");
}

// The first two addresses need the credentials, while the mesh node is listed without them, since
// the mesh block alone is enough for it. The gateway inside Docker comes with `mesh_only`: the
// HubDocument test below has credentials and a mesh that is not mesh only, and its list ends at
// the mesh node.
TEST(StatusOverview, AddressLinesOfAMeshedHub) {
  records::Profile profile = fixture_profile();
  profile.config.mesh = mesh_block(true);
  core::HubStatus status = core::summarize_hub(profile, fixture_credentials());
  EXPECT_EQ(hub_address_lines(status),
            (std::vector<std::string>{"192.168.1.20:2754", "hub.example.org:2754",
                                      "the mesh node (filled in by the coordination server)", "gateway inside Docker"}));
  profile.config.mesh->mesh_only = false;
  status = core::summarize_hub(profile, std::nullopt);
  EXPECT_EQ(hub_address_lines(status),
            (std::vector<std::string>{"the mesh node (filled in by the coordination server)"}));
}

// The row takes the state of the first container whose service is the reporter: with `exited`
// listed before `running` it says `exited`. If there is no such container, or its state is
// unknown, the row says `once started`. A running container without a service name is not taken
// for the reporter.
TEST(StatusOverview, ReporterRowReadsItsContainer) {
  records::Profile profile = fixture_profile();
  profile.config.reporter = records::ReporterBlock{true, "reporter", "yormund/reporter:1", "reporter_state"};
  const core::HubStatus status = core::summarize_hub(profile, fixture_credentials());
  struct Case {
    std::vector<core::ContainerRecord> containers;
    std::string text;
  };
  const Case cases[] = {
      {{container("db", "running"), container("reporter", "exited"), container("reporter", "running")},
       "reports health " + kDash + " container exited"},
      {{container("reporter", std::nullopt)}, "reports health once started"},
      {{container(std::nullopt, "running")}, "reports health once started"},
      {{}, "reports health once started"},
  };
  for (const Case& c : cases) {
    HubOverviewFacts facts;
    facts.containers = c.containers;
    EXPECT_EQ(value_of(hub_overview_rows("lab", status, facts), "reporter"), c.text);
  }
  // A reporter block that is switched off gives the same row as no block.
  profile.config.reporter->enabled = false;
  EXPECT_EQ(value_of(hub_overview_rows("lab", core::summarize_hub(profile, std::nullopt), {}), "reporter"),
            "none " + kDash + " authorize the hub to report its health");
}

TEST(StatusOverview, FrozenRowNamesTheEarliestFreeze) {
  const core::HubStatus status = core::summarize_hub(fixture_profile(), fixture_credentials());
  HubOverviewFacts facts;
  // Given out of order on purpose: the row lists the services by name. It shows one time for them
  // all, the earliest, here pimsel's 0, which is the first second of 1970 in UTC.
  facts.frozen = {{"tarrow", {1700000000}}, {"pimsel", {0}}, {"tarrow-ricker", {1700000000}}};
  const auto rows = hub_overview_rows("lab", status, facts);
  // The row is the last one, and it exists only while something is frozen.
  ASSERT_EQ(rows.back().first, "frozen");
  EXPECT_EQ(rows.back().second,
            "pimsel, tarrow, tarrow-ricker since 19700101-000000 " + kDash + " `zimbrel unfreeze` releases");
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, written as date and time
  // without separators.
  facts.frozen = {{"tarrow", {1700000000}}};
  EXPECT_EQ(value_of(hub_overview_rows("lab", status, facts), "frozen"),
            "tarrow since 20231114-221320 " + kDash + " `zimbrel unfreeze` releases");
}

// The channel is the tag that the hub's images share.
TEST(StatusOverview, ChannelWords) {
  records::Profile profile = fixture_profile();
  // pimsel is on tag 2 already, so both now agree and `mixed` gives way to the bare tag.
  testing::service_block(profile.config.services, "tarrow").image = "yormund/tarrow:2";
  EXPECT_EQ(value_of(hub_overview_rows("lab", core::summarize_hub(profile, std::nullopt), {}), "channel"), "2");
  testing::service_block(profile.config.services, "tarrow").image = "yormund/tarrow";
  // The colon here belongs to the port of the registry, not to a tag. Cutting at the last colon
  // without looking for a slash after it would give the tag `5000/pimsel`.
  testing::service_block(profile.config.services, "pimsel").image = "localhost:5000/pimsel";
  const auto rows = hub_overview_rows("lab", core::summarize_hub(profile, std::nullopt), {});
  EXPECT_EQ(value_of(rows, "channel"), "not pinned");
  // Disabled services count neither in the list nor for the channel, so with none left the channel
  // is `not pinned`, as for images without a tag.
  for (auto& [name, block] : profile.config.services) block.enabled = false;
  const auto empty = hub_overview_rows("lab", core::summarize_hub(profile, std::nullopt), {});
  EXPECT_EQ(value_of(empty, "services"), "");
  EXPECT_EQ(value_of(empty, "channel"), "not pinned");
}

// Follows one record through the two kinds that are not hubs. An engine shows what it is attached
// to and its mesh; a coordination server shows its identifier and has neither of those rows.
TEST(StatusOverview, EngineAndCoordinationServerRows) {
  TargetRecord record;
  record.name = "plugins";
  record.coord_server = "https://coord.example.org";
  EngineOverviewFacts facts;
  // A network without a known hub: the row names the network and says that no registered hub owns
  // it.
  facts.hub_network = "lab_hub_net";
  auto rows = other_overview_rows("/srv/eng", core::DeploymentKind::PluginEngine, record, facts);
  EXPECT_EQ(rows, (std::vector<Row>{{"folder", "/srv/eng"},
                                    {"kind", "plugin engine"},
                                    {"name", "plugins"},
                                    {"coordination", "https://coord.example.org"},
                                    {"attached to", "network lab_hub_net (no registered hub owns it)"},
                                    {"mesh", "not on a mesh"}}));
  // A known hub wins over the network name, which is still set here.
  facts.attached_hub = "lab";
  facts.mesh = mesh_block(true);
  rows = other_overview_rows("/srv/eng", core::DeploymentKind::PluginEngine, std::nullopt, facts);
  EXPECT_EQ(value_of(rows, "attached to"), "lab");
  // An engine's mesh row never says "mesh only".
  EXPECT_EQ(value_of(rows, "mesh"), "joins as lab " + kDash + " sidecar not running");
  // Clears the network, the hub and the mesh together, which leaves an engine on its own network.
  facts = {};
  rows = other_overview_rows("/srv/eng", core::DeploymentKind::PluginEngine, std::nullopt, facts);
  EXPECT_EQ(value_of(rows, "attached to"), "no hub " + kDash + " plugins run on the engine's own network");

  record.identifier = "coord-1";
  rows = other_overview_rows("/srv/coord", core::DeploymentKind::CoordinationServer, record, facts);
  EXPECT_EQ(rows, (std::vector<Row>{{"folder", "/srv/coord"},
                                    {"kind", "coordination server"},
                                    {"name", "plugins"},
                                    {"coordination", "https://coord.example.org"},
                                    {"identifier", "coord-1"}}));
}

// Covers the two listings without rows, then the columns, then the closing line in each of its
// forms.
TEST(StatusOverview, ContainerTable) {
  testing::CapturedStream plain(2, testing::CapturedStream::Kind::Pipe);  // no colour codes
  // A listing that failed is told apart from an empty one: the first gives the reason, the second
  // says that nothing runs.
  EXPECT_EQ(container_table_lines(std::unexpected(std::string("permission denied"))),
            (std::vector<std::string>{"", "  Could not reach docker: permission denied"}));
  EXPECT_EQ(container_table_lines(std::vector<core::ContainerRecord>{}),
            (std::vector<std::string>{"", "  Nothing running."}));
  // minio_init has exited, as a setup container does when its work is done. It gets a row but is
  // left out of the count, so of the other four three run and the last line says 3/4. Names are
  // padded to 18 characters, which puts 16 blanks after `db`.
  const std::vector<core::ContainerRecord> containers = {
      container("db", "running"), container("minio_init", "exited"), container("pimsel", "running"),
      container(std::nullopt, "running"), container("tarrow", std::nullopt)};
  EXPECT_EQ(container_table_lines(containers),
            (std::vector<std::string>{"", "  db                running", "  minio_init        exited",
                                      "  pimsel            running", "  ?                 running",
                                      "  tarrow            unknown", "",
                                      "  Partly running " + kDash + " 3/4 running."}));
  // The word follows from the two numbers: all running is `Running`, some is `Partly running`,
  // none is `Stopped`. A lone finished `_init` container leaves 0 of 0, which is `No containers`
  // and not `Stopped`.
  EXPECT_EQ(container_table_lines(std::vector{container("a", "running")}).back(),
            "  Running " + kDash + " 1/1 running.");
  EXPECT_EQ(container_table_lines(std::vector{container("a", "exited")}).back(), "  Stopped " + kDash + " 0/1 running.");
  EXPECT_EQ(container_table_lines(std::vector{container("a_init", "exited")}).back(),
            "  No containers " + kDash + " 0/0 running.");
  // Descriptor 2 stays a pipe until here, so that no table above was made for a terminal.
  plain.finish();
}

TEST(StatusJson, HubDocument) {
  records::Profile profile = fixture_profile();
  profile.config.mesh = mesh_block(false);
  const core::HubStatus status = core::summarize_hub(profile, fixture_credentials());
  TargetRecord record;
  record.id = "r1";
  record.name = "lab";
  record.path = "/srv/lab";
  record.kind = "hub";
  record.project = "lab";
  record.created_at = "2026-12-01T10:00:00Z";
  // One of two runs, which gives the `partial` state with 1 of 2 below.
  const ContainerListing containers = std::vector{container("db", "running"), container("pimsel", "exited")};
  const nlohmann::json document = status_json_document("/srv/lab", core::DeploymentKind::Hub, record, &status,
                                                       core::MeshStatus{true, "lab.tail.example", std::nullopt},
                                                       containers);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // The JSON library keeps object keys sorted, so this order is alphabetical and not the order of
  // writing. There is no `containers_error` key when the containers could be listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"advertised", "containers", "hub", "kind", "mesh", "path", "record", "run"}));
  EXPECT_EQ(document["path"], "/srv/lab");
  EXPECT_EQ(document["kind"], "hub");
  EXPECT_EQ(document["record"]["name"], "lab");
  EXPECT_EQ(document["record"]["createdAt"], "2026-12-01T10:00:00Z");
  // The mesh address is not known, and its key is left out instead of being written as null.
  EXPECT_EQ(document["mesh"].dump(), R"({"connected":true,"hostname":"lab.tail.example"})");
  // The raw string needs its own delimiter, since the text holds `)"` after `coordination server`,
  // which would end a plain one.
  EXPECT_EQ(document["advertised"].dump(),
            R"x(["192.168.1.20:2754","hub.example.org:2754","the mesh node (filled in by the coordination server)"])x");
  EXPECT_EQ(document["run"].dump(), R"({"running":1,"state":"partial","total":2})");
  ASSERT_EQ(document["containers"].size(), 2u);
  EXPECT_EQ(document["containers"][1]["service"], "pimsel");
  EXPECT_EQ(document["hub"]["gateway_url"], "http://localhost:2754");
  EXPECT_EQ(document["hub"]["services"][0]["id"], "pimsel");
  // The profile inside is the one the hub's file holds.
  EXPECT_EQ(document["hub"]["profile"]["config"]["db"]["postgres_password"], "pgsecret");
}

// The null status marks a deployment that is no hub. The mesh answer passed here says connected,
// but the document still writes null for it. The keys stay in place with null, so a reader finds
// the same ones for each kind. An empty listing is `[]` with the run state `none`.
TEST(StatusJson, OtherKindsHaveNoHubMeshOrAddresses) {
  const nlohmann::json document =
      status_json_document("eng", core::DeploymentKind::PluginEngine, std::nullopt, nullptr,
                           core::MeshStatus{true, "eng", std::nullopt}, std::vector<core::ContainerRecord>{});
  EXPECT_EQ(document.dump(),
            R"({"advertised":null,"containers":[],"hub":null,"kind":"engine","mesh":null,"path":"eng","record":null,)"
            R"("run":{"running":0,"state":"none","total":0}})");
}

// A failed listing gives null for both `containers` and `run`, plus the reason under its own key.
// A script can thus tell an engine that did not answer from a deployment where nothing runs, which
// has `[]` and `none`.
TEST(StatusJson, ContainersTheEngineCouldNotListAreUnknownNotNone) {
  const nlohmann::json document =
      status_json_document("eng", core::DeploymentKind::PluginEngine, std::nullopt, nullptr, std::nullopt,
                           ContainerListing(std::unexpected(std::string("Cannot connect to the Docker daemon"))));
  EXPECT_EQ(document.dump(),
            R"({"advertised":null,"containers":null,"containers_error":"Cannot connect to the Docker daemon",)"
            R"("hub":null,"kind":"engine","mesh":null,"path":"eng","record":null,"run":null})");
}

// A folder name on Linux may hold bytes that are not UTF-8, and the JSON library throws on them
// when it writes the text. The stray byte is therefore replaced by U+FFFD before it goes in, and
// the overview row treats it the same way.
TEST(StatusJson, AFolderThatIsNotUtf8IsStillWritten) {
  const nlohmann::json document =
      status_json_document("/srv/lab\xff", core::DeploymentKind::CoordinationServer, std::nullopt, nullptr,
                           std::nullopt, std::vector<core::ContainerRecord>{});
  EXPECT_EQ(document["path"], "/srv/lab\uFFFD");
  EXPECT_NO_THROW(static_cast<void>(document.dump()));
  const auto rows = other_overview_rows("/srv/lab\xff", core::DeploymentKind::CoordinationServer, std::nullopt, {});
  EXPECT_EQ(rows.front().second, "/srv/lab\uFFFD");
}

// `status` lists the containers once, in one listing and one inspection, for the overview and the
// document alike.
TEST(StatusCommand, AsksForTheContainersOnce) {
  testing::FakeEngine fake;
  testing::ScratchFolder scratch;
  // The folder is called `hub` like the compose project of both containers, so the project name
  // can't tell them apart and only the working folder in their labels can. That label is written
  // with the canonical path, since the temporary folder may be reached through a link.
  const fs::path hub = scratch.path / "hub";
  fs::create_directories(hub);
  for (const char* name : {"hub_config.yaml", "hub_credentials.json"}) fs::copy_file(kFixture / name, hub / name);
  ::setenv("ZIMBREL_DATA_DIR", (scratch.path / "data").c_str(), 1);
  // A container of this folder, and one that another folder of the same name made in the project.
  fake.answer("inspect", R"([{"Id":"a1","Name":"/hub-pimsel-1","Config":{"Labels":{"com.docker.compose.service":"pimsel",)"
                         R"("com.docker.compose.project":"hub","com.docker.compose.project.working_dir":")" +
                             fs::canonical(hub).string() +
                             R"("}},"State":{"Status":"running"}},)"
                             R"({"Id":"b2","Name":"/hub-quillon-1","Config":{"Labels":{"com.docker.compose.service":"quillon",)"
                             R"("com.docker.compose.project":"hub","com.docker.compose.project.working_dir":"/elsewhere/hub"}},)"
                             R"("State":{"Status":"running"}}])");
  // The listing gives only ids. The labels that show whose container it is come from the
  // inspection, so both ids have to be inspected before one can be dropped.
  fake.answer("ps", "{\"ID\":\"a1\"}\n{\"ID\":\"b2\"}\n");
  for (const bool json : {false, true}) {
    // Forgets the calls of the round before, or the second round would count four. In the first
    // round there is no file yet, which fs::remove accepts.
    fs::remove(fake.dir() / "calls");
    testing::CapturedStream out(1, testing::CapturedStream::Kind::Pipe);
    testing::CapturedStream err(2, testing::CapturedStream::Kind::Pipe);
    const auto shown = run_status(hub.string(), std::nullopt, json);
    // The two streams are searched as one text, so it doesn't matter which of them a form is
    // printed to. Finishing them before the first check keeps the test's own messages out of the
    // pipes.
    const std::string printed = out.finish() + err.finish();
    ASSERT_TRUE(shown) << json << ": " << shown.error().top();
    EXPECT_NE(printed.find("pimsel"), std::string::npos) << printed;
    std::vector<std::vector<std::string>> runs;
    for (const auto& call : fake.calls()) runs.push_back(call.args);
    // quillon was made by the other folder and must not appear as this hub's container; the note
    // checked next names that folder, so the user learns why it is missing.
    EXPECT_EQ(printed.find("quillon"), std::string::npos) << printed;
    EXPECT_NE(printed.find("What the compose project `hub` holds belongs to the hub in /elsewhere/hub"), std::string::npos)
        << printed;
    // One `ps` and one `inspect` with both ids, in either form. A call for each container, or a
    // second listing for the document, would change the count. It is asserted because the next
    // checks index into the list.
    ASSERT_EQ(runs.size(), 2u) << json;
    EXPECT_EQ(runs[0].front(), "ps") << json;
    EXPECT_EQ(runs[1], (std::vector<std::string>{"inspect", "a1", "b2"})) << json;
  }
  ::unsetenv("ZIMBREL_DATA_DIR");
}

// tarrow's host is set apart from its name to show that either finds it, while the address is
// built from the host in both cases: `tarrow` opens `/tasks`. With no name given, the address is
// the gateway itself. The refusal lists the services by name, not by host.
TEST(OpenAddress, GatewayOrAServiceByNameOrHost) {
  records::Profile profile = fixture_profile();
  testing::service_block(profile.config.services, "tarrow").host = "tasks";
  const core::HubStatus status = core::summarize_hub(profile, std::nullopt);
  EXPECT_EQ(address_to_open(status, std::nullopt), "http://localhost:2754");
  EXPECT_EQ(address_to_open(status, "pimsel"), "http://localhost:2754/pimsel");
  EXPECT_EQ(address_to_open(status, "tasks"), "http://localhost:2754/tasks");
  EXPECT_EQ(address_to_open(status, "tarrow"), "http://localhost:2754/tasks");
  auto refused = address_to_open(status, "nope");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().top(), "this hub runs no service called `nope` " + kDash + " it runs pimsel, tarrow");
  // Names are matched with their letter case, so `Pimsel` is refused although pimsel runs.
  auto unknown_case = address_to_open(status, "Pimsel");
  EXPECT_FALSE(unknown_case.has_value());
}

}  // namespace
}  // namespace zimbrel::cli
