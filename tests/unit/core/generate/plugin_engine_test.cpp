/*
 * Builds the compose document and the config files of an engine from an `EngineComposeInputs`
 * record and checks their text. Golden files pin a plain engine and one with a mesh and an
 * attached network, and text searches cover the mix between them. The same inputs feed both the
 * compose renderer and `render_engine_files`, whose path-to-text map is what `write_engine_files`
 * puts on disk. The last case writes that map to a temporary folder and reads it back.
 */
#include "core/generate/plugin_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "facts_fixture.hpp"
#include "platform/files.hpp"

namespace zimbrel::core {
namespace {

using facts_test::expect_golden;
using facts_test::yaml_of;

// The login goes through `engine_node_identifier`, so it holds `u_1-Acme_Corp-lab_main` and not
// the raw names. Changing those arguments changes the golden files of the meshed engine.
records::MeshBlock mesh_block() {
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  mesh.image = "tailscale/tailscale:stable";
  mesh.hostname = "eng";
  mesh.auth_key = "tskey-auth-secret";
  mesh.volume_name = "eng_mesh_state";
  mesh.login = engine_node_identifier("u-1", "Acme Corp", "lab.main");
  return mesh;
}

TEST(EngineCompose, GoldenPlainEngine) {
  // The address has no scheme and ends in a slash, so this golden file also covers the clean-up of
  // the server address. The three nullopts leave out the socket path, the attached network and the
  // mesh.
  EngineComposeInputs inputs{"coord.example.org/", "my-engine", std::nullopt, std::nullopt, std::nullopt,
                             EngineKind::docker};
  const records::YamlNode document = render_engine_compose(inputs);
  ASSERT_EQ(document.entries.size(), 1u);
  expect_golden("engine_plain_compose.yaml", yaml_of(document));
}

TEST(EngineCompose, GoldenMeshedAttachedPodmanEngine) {
  EngineComposeInputs inputs{"https://coord.example.org", "eng", "/home/ada/.podman/podman.sock", "hubnet",
                             mesh_block(), EngineKind::podman};
  // The name is passed with spaces around it and the refresh token as an empty text, so the golden
  // deployer file also fixes how those two are written.
  const EngineFiles files = render_engine_files("https://coord.example.org", "  eng-1 ",
                                                {"client-1", "client-secret", ""}, inputs);
  // A mesh adds a third file, `configs/mesh.yaml`, to the compose file and the deployer config.
  ASSERT_EQ(files.size(), 3u);
  expect_golden("engine_meshed_compose.yaml", files.at("docker-compose.yaml"));
  expect_golden("engine_meshed_deployer.yaml", files.at("configs/deployer.yaml"));
  expect_golden("engine_meshed_mesh.yaml", files.at("configs/mesh.yaml"));
}

TEST(EngineCompose, AttachedWithoutMeshPutsNetworksOnTheDeployer) {
  EngineComposeInputs inputs{"https://coord.example.org", "eng", std::nullopt, "hubnet", std::nullopt,
                             EngineKind::docker};
  const std::string text = yaml_of(render_engine_compose(inputs));
  // The four-space indent places this list inside a service. The service names `default` as well
  // as `hub`, because a compose service that lists networks joins only those listed.
  EXPECT_NE(text.find("    networks:\n    - default\n    - hub\n"), std::string::npos) << text;
  // Here the text starts at the top level: the network exists outside this compose project and is
  // only referred to, under the local name `hub`.
  EXPECT_NE(text.find("networks:\n  hub:\n    external: true\n    name: hubnet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MOLVANE_NETWORK: hubnet\n"), std::string::npos) << text;
  const EngineFiles files = render_engine_files("https://coord.example.org", "e", {"c", std::nullopt, "r"}, inputs);
  EXPECT_FALSE(files.contains("configs/mesh.yaml"));
  // A client secret that is not set leaves its key out of the deployer config, while the refresh
  // token given beside it is written.
  EXPECT_EQ(files.at("configs/deployer.yaml").find("client_secret"), std::string::npos);
  EXPECT_NE(files.at("configs/deployer.yaml").find("refresh_token: r\n"), std::string::npos);
}

TEST(EngineNodeIdentifier, ReplacesEveryOtherCharacter) {
  EXPECT_EQ(engine_node_identifier("u-1", "Acme Corp", "lab.main"), "u_1-Acme_Corp-lab_main");
  // An empty part still leaves its separating dash. The letter `ë` is two bytes in UTF-8 yet
  // becomes one underscore, so replacement goes by character and not by byte.
  EXPECT_EQ(engine_node_identifier("", "Zoë", "a"), "-Zo_-a");
  // Outer spaces and the final slash are dropped, and https is added only where no scheme is
  // given; the http address below keeps its scheme and port.
  EXPECT_EQ(engine_server_url(" coord.example.org/ "), "https://coord.example.org");
  EXPECT_EQ(engine_server_url("http://10.0.0.1:8000"), "http://10.0.0.1:8000");
}

TEST(EngineFilesWrite, EveryFileIsOwnerOnly) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zimbrel-engine-files-test";
  // Clears what an earlier run may have left: a failed ASSERT returns before the removal at the
  // end, and an old file could carry other permissions.
  std::filesystem::remove_all(folder);
  EngineComposeInputs inputs{"coord.example.org", "eng", std::nullopt, std::nullopt, mesh_block(), EngineKind::docker};
  const EngineFiles files = render_engine_files("coord.example.org", "eng", {"c", "s", "r"}, inputs);
  ASSERT_TRUE(write_engine_files(folder, files).has_value());
  for (const auto& [path, text] : files) {
    struct stat info {};
    ASSERT_EQ(::stat((folder / path).c_str(), &info), 0) << path;
    // The mask drops the file type bits of `st_mode`, leaving the permissions alone: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    auto read = platform::read_file(folder / path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zimbrel::core
