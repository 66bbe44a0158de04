/*
 * Checks how the status document of the mesh client becomes a MeshStatus, how that is written as
 * JSON, and how mesh_status fetches the document by running a script in the sidecar through
 * compose exec. Two outcomes without a status are kept apart: a failed command or unreadable
 * output gives an empty value, while a query that had to be stopped for its time or its size gives
 * an error.
 */
#include "core/bringup/mesh_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

MeshStatus parsed(const char* text) { return parse_mesh_status(nlohmann::json::parse(text)); }

TEST(MeshStatus, ReadsTheClientsDocument) {
  struct Case {
    const char* document;
    MeshStatus expected;
  };
  // Connected needs exactly "Running"; "running" is not enough. Trailing dots are cut from the
  // name, so "lab." becomes "lab" and "..." leaves nothing. The address is the IPv4 text in the
  // list, which skips "fd7a::1" and the number 7. A value of the wrong type empties only its own
  // field.
  const Case cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"lab.mesh.example.","TailscaleIPs":["fd7a::1","100.64.0.7"]}})",
       {true, "lab.mesh.example", "100.64.0.7"}},
      {R"({"BackendState":"NeedsLogin","Self":{"DNSName":"lab.","TailscaleIPs":["100.64.0.7"]}})",
       {false, "lab", "100.64.0.7"}},
      {R"({"BackendState":"running","Self":{"DNSName":"...","TailscaleIPs":["fd7a::1",7]}})",
       {false, std::nullopt, std::nullopt}},
      {R"({"BackendState":"Running","Self":{"DNSName":3,"TailscaleIPs":"100.64.0.7"}})", {true, std::nullopt, std::nullopt}},
      {R"({"BackendState":"Running"})", {true, std::nullopt, std::nullopt}},
      {R"([1,2])", {false, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.document), c.expected) << c.document;
}

TEST(MeshStatus, JsonLeavesUnknownValuesOut) {
  EXPECT_EQ(write_mesh_status_json({true, "lab", "100.64.0.7"}).dump(),
            R"({"connected":true,"hostname":"lab","ipv4":"100.64.0.7"})");
  // Unset values leave their keys out instead of writing null.
  EXPECT_EQ(write_mesh_status_json({false, std::nullopt, std::nullopt}).dump(), R"({"connected":false})");
}

TEST(MeshStatus, AsksTheSidecarThroughComposeExec) {
  testing::FakeEngine engine;
  testing::ScratchFolder folder;
  engine.answer("compose-exec", R"({"BackendState":"Running","Self":{"DNSName":"lab.","TailscaleIPs":["100.64.0.9"]}})");
  EXPECT_EQ(mesh_status(folder.path, "tailscale"), (MeshStatus{true, "lab", "100.64.0.9"}));
  const auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, folder.path.string());
  // `-T` asks compose for no terminal, which suits output that is captured and parsed.
  EXPECT_EQ(zimbrel::testing::without_compose_options(calls[0].args), (std::vector<std::string>{"compose", "exec", "-T", "tailscale", "sh", "-c",
                                                     std::string(kMeshStatusScript)}));
}

TEST(MeshStatus, AnyFailureOfTheSidecarIsNoStatus) {
  testing::FakeEngine engine;
  testing::ScratchFolder folder;
  // The output alone would parse as a connected status, so this shows that the exit code 1
  // decides. The next answer exits with 0 but is no JSON.
  engine.answer("compose-exec", R"({"BackendState":"Running"})", "service \"tailscale\" is not running", 1);
  EXPECT_EQ(mesh_status(folder.path, "tailscale"), std::nullopt);
  engine.answer("compose-exec", "tailscale: not found\n");
  EXPECT_EQ(mesh_status(folder.path, "tailscale"), std::nullopt);
}

TEST(MeshStatus, AQueryPastItsLimitOrBoundIsStoppedWithAnError) {
  using namespace std::chrono_literals;
  testing::FakeEngine engine;
  testing::ScratchFolder folder;
  // `exec` puts sleep in the place of the shell, so stopping the process stops the sleep itself.
  engine.script("compose-exec", "exec sleep 30\n");
  const auto began = std::chrono::steady_clock::now();
  const auto stuck = mesh_status(folder.path, "tailscale", 1s);
  // The limit is 1 s and the sleep lasts 30 s. Twenty seconds leave room for a slow machine and
  // still prove that the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(),
            "the mesh sidecar `tailscale` did not answer `tailscale status` within 1s, so the query was stopped");

  // `yes` never ends, so only the bound on the size can stop it before the default time limit.
  engine.script("compose-exec", "exec yes '{}'\n");
  const auto flooding = mesh_status(folder.path, "tailscale");
  ASSERT_FALSE(flooding.has_value());
  EXPECT_EQ(flooding.error().message(),
            "the mesh sidecar `tailscale` wrote more than 4 MiB in answer to `tailscale status`, so the query was "
            "stopped");
}

}  // namespace
}  // namespace zimbrel::core
