/*
 * Runs repair_mesh_sidecar against a fake engine to see when a mesh container that lacks networks
 * is removed. The repair compares the number of networks the compose file lists for the sidecar
 * with the number its container is attached to, asking the engine in the order ps, inspect, rm.
 * Each test writes a compose file, prepares the engine's answers and then checks the result, the
 * notices, the events sent, the recreated flag and how far the calls got.
 */
#include "core/bringup/mesh_repair.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/hub_builder.hpp"
#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

// The mesh service lists two networks, so two is the count its container must reach. The gateway
// lives in the mesh container's network namespace, so it cannot keep its network once that
// container is replaced; this is why both are removed together.
constexpr const char* kTwoNetworks = R"(services:
  mesh:
    image: tailscale/tailscale:latest
    networks:
      - hubnet
      - outside
  gateway:
    image: caddy:2
    network_mode: service:mesh
)";

// Collects into itself, so a test can read the events after the call. A copy would fill its own
// vector and leave this one empty.
struct Sent {
  std::vector<StartEvent> events;
  void operator()(StartEvent event) { events.push_back(std::move(event)); }
};

// The two host names must equal the service names in kTwoNetworks, because they come back as the
// arguments of compose ps and compose rm.
records::HubConfig mesh_hub() {
  records::HubConfig config = build_hub_config(default_hub_options());
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "mesh";
  config.mesh = mesh;
  config.gateway.host = "gateway";
  return config;
}

void write_compose(const std::filesystem::path& folder, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the repair reads it.
  std::ofstream(folder / "docker-compose.yaml") << text;
}

// The calls' argument lists with compose's plain-output options left out.
std::vector<Args> calls_of(const FakeEngine& fake) {
  std::vector<Args> out;
  for (const auto& call : fake.calls()) {
    Args args;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      if (zimbrel::testing::is_compose_target_or_output_option(call.args[i])) {
        // Such an option is followed by its value. This step passes over the value, and the loop's
        // own increment then reaches the next real argument.
        ++i;
        continue;
      }
      args.push_back(call.args[i]);
    }
    out.push_back(std::move(args));
  }
  return out;
}

TEST(MeshRepair, ASidecarMissingANetworkIsRemovedWithTheGateway) {
  FakeEngine fake;
  ScratchFolder hub;
  write_compose(hub.path, kTwoNetworks);
  // The id arrives with a line end, yet the inspect call expected below carries plain "c0ffee", so
  // the output has to be trimmed.
  fake.answer("compose-ps", "c0ffee\n");
  fake.answer("inspect", R"({"hub_hubnet":{"NetworkID":"n1"}})");
  fake.answer("compose-rm", "Removed\n");
  Sent sent;
  std::vector<std::string> notices;
  bool recreated = false;

  ASSERT_TRUE(repair_mesh_sidecar(hub.path, mesh_hub(), sent, notices, recreated));
  const std::string message = "The mesh sidecar is missing a network (attached to 1 of 2); recreating it and the gateway.";
  EXPECT_EQ(notices, (std::vector<std::string>{message}));
  // Guards the index below. Only the first event is pinned, so the removal may send more after it.
  ASSERT_FALSE(sent.events.empty());
  EXPECT_EQ(sent.events[0].text, message);
  EXPECT_EQ(sent.events[0].kind, kStartMessage);
  EXPECT_TRUE(recreated);
  EXPECT_EQ(calls_of(fake), (std::vector<Args>{
                                {"compose", "ps", "--all", "--quiet", "mesh"},
                                {"inspect", "--format", "{{json .NetworkSettings.Networks}}", "c0ffee"},
                                {"compose", "rm", "--stop", "--force", "mesh", "gateway"},
                            }));
}

TEST(MeshRepair, NothingIsRemovedWhenThereIsNothingToRepair) {
  struct Case {
    const char* what;
    std::string compose;
    std::string ps;
    std::string networks;
    std::size_t calls;
  };
  // The last column tells where the repair stops: 0 before any call, 1 after ps, 2 after inspect.
  // A blank ps output means no container. Networks given as null count as nothing to repair; read
  // as zero attached, they would be 0 of 2 and cause a removal.
  const std::vector<Case> cases = {
      {"no networks key: the container is not looked up",
       "services:\n  mesh:\n    image: tailscale/tailscale:latest\n", "c0ffee\n", "{}", 0},
      {"never created", kTwoNetworks, "  \n", "{}", 1},
      {"attached to every network", kTwoNetworks, "c0ffee\n", R"({"a":{},"b":{}})", 2},
      {"attached to more than listed", kTwoNetworks, "c0ffee\n", R"({"a":{},"b":{},"c":{}})", 2},
      {"networks that are not an object", kTwoNetworks, "c0ffee\n", "null", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine fake;
    ScratchFolder hub;
    write_compose(hub.path, c.compose);
    fake.answer("compose-ps", c.ps);
    fake.answer("inspect", c.networks);
    Sent sent;
    std::vector<std::string> notices;
    bool recreated = false;
    EXPECT_TRUE(repair_mesh_sidecar(hub.path, mesh_hub(), sent, notices, recreated));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(sent.events.empty());
    EXPECT_FALSE(recreated);
    EXPECT_EQ(fake.calls().size(), c.calls);
  }
}

TEST(MeshRepair, AnEngineThatCannotTellIsANoticeSentAsItArises) {
  struct Case {
    const char* what;
    std::string failing;  // the call that fails
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"the sidecar cannot be listed", "compose-ps", 1},
      {"its networks cannot be inspected", "inspect", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine fake;
    ScratchFolder hub;
    write_compose(hub.path, kTwoNetworks);
    fake.answer("compose-ps", "c0ffee\n");
    fake.answer("inspect", R"({"hub_hubnet":{}})");
    // Set last because it replaces the good answer given above for the same call. Without it, one
    // attached network of two would lead to a removal, so the case shows that an unknown state
    // removes nothing.
    fake.answer(c.failing, "", "Cannot connect to the Docker daemon", 1);
    Sent sent;
    std::vector<std::string> notices;
    bool recreated = false;
    // Not knowing is no failure: the call still succeeds, and the doubt is passed on as one notice
    // and the same text as an event.
    EXPECT_TRUE(repair_mesh_sidecar(hub.path, mesh_hub(), sent, notices, recreated));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("Whether the mesh sidecar is attached to all its networks is not known: "))
        << notices[0];
    EXPECT_NE(notices[0].find("Cannot connect to the Docker daemon"), std::string::npos) << notices[0];
    ASSERT_EQ(sent.events.size(), 1u);
    EXPECT_EQ(sent.events[0].text, notices[0]);
    EXPECT_EQ(sent.events[0].kind, kStartMessage);
    EXPECT_FALSE(recreated);
    EXPECT_EQ(fake.calls().size(), c.calls);
  }
}

TEST(MeshRepair, AFailedRemovalFailsAfterTheMessageWasKept) {
  FakeEngine fake;
  ScratchFolder hub;
  write_compose(hub.path, kTwoNetworks);
  fake.answer("compose-ps", "c0ffee\n");
  fake.answer("inspect", R"({"hub_hubnet":{}})");
  fake.answer("compose-rm", "", "Error: cannot stop container", 1);
  Sent sent;
  std::vector<std::string> notices;
  bool recreated = false;
  auto repaired = repair_mesh_sidecar(hub.path, mesh_hub(), sent, notices, recreated);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().kind, StartError::Kind::Compose);
  EXPECT_NE(repaired.error().text.find("cannot stop container"), std::string::npos) << repaired.error().text;
  // The notice is recorded before compose rm runs and survives its failure, whereas recreated is
  // set only once the removal has worked.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(recreated);
}

}  // namespace
}  // namespace zimbrel::core
