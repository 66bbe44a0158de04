/*
 * Checks both directions of an engine's files: rendering compose and settings documents from
 * EngineComposeInputs, and reading the hub network, server address and mesh block back out of a
 * folder. The rendering tests compare whole documents with golden files or search the text for
 * exact indented fragments. The reader tests share a fixture with a temporary folder and run
 * tables in which an absent text means that the file does not exist. Several tables start from
 * rendered output, so writer and readers are held to one layout.
 */
#include "core/create/plugin_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/connect/discovery.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "unit/core/generate/facts_fixture.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

using facts_test::expect_golden;
using facts_test::yaml_of;

// The values reach the meshed golden files and are also what the mesh readers are expected to give
// back, so changing one here means changing the golden files too. `enabled` has to stay true,
// because a disabled block reads back as no block.
records::MeshBlock mesh_block() {
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  mesh.image = "tailscale/tailscale:stable";
  mesh.hostname = "eng";
  mesh.auth_key = "tskey-auth-secret";
  mesh.volume_name = "eng_mesh_state";
  mesh.login = "u_1-Acme_Corp-lab_main";
  return mesh;
}

TEST(EngineCompose, GoldenPlainEngine) {
  EngineComposeInputs inputs{"coord.example.org/", "my-engine", std::nullopt, std::nullopt, std::nullopt,
                             EngineKind::docker};
  const records::YamlNode document = render_engine_compose(inputs);
  // An engine with neither a hub network nor a mesh has a single top-level entry; an attached one
  // also gets a `networks` block at that level.
  ASSERT_EQ(document.entries.size(), 1u);
  expect_golden("engine_plain_compose.yaml", yaml_of(document));
}

// Turns on every optional input at once. The blanks around the identifier and the empty third
// credential are deliberate input: the golden files fix how both come out in the settings.
TEST(EngineCompose, GoldenMeshedAttachedPodmanEngine) {
  EngineComposeInputs inputs{"https://coord.example.org", "eng", "/home/ada/.podman/podman.sock", "hubnet",
                             mesh_block(), EngineKind::podman};
  const EngineFiles files = render_engine_files("https://coord.example.org", "  eng-1 ",
                                                {"client-1", "client-secret", ""}, inputs);
  // The mesh settings are the third file and depend on the mesh block; without one,
  // `configs/mesh.yaml` is not in the map at all.
  ASSERT_EQ(files.size(), 3u);
  expect_golden("engine_meshed_compose.yaml", files.at("docker-compose.yaml"));
  expect_golden("engine_meshed_deployer.yaml", files.at("configs/deployer.yaml"));
  expect_golden("engine_meshed_mesh.yaml", files.at("configs/mesh.yaml"));
}

TEST(EngineCompose, AttachedWithoutMeshPutsNetworksOnTheDeployer) {
  EngineComposeInputs inputs{"https://coord.example.org", "eng", std::nullopt, "hubnet", std::nullopt,
                             EngineKind::docker};
  const std::string text = yaml_of(render_engine_compose(inputs));
  // Four leading spaces place this list inside a service, not at the top level. `default` is
  // listed beside `hub` because a compose service that names its networks joins only those it
  // names.
  EXPECT_NE(text.find("    networks:\n    - default\n    - hub\n"), std::string::npos) << text;
  // `hub` is a fixed key inside the document, while the real network name stands under `name`.
  // `external: true` makes compose join a network that already exists instead of creating one.
  EXPECT_NE(text.find("networks:\n  hub:\n    external: true\n    name: hubnet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MOLVANE_NETWORK: hubnet\n"), std::string::npos) << text;
  // The credentials are client id, client secret and refresh token. A secret of nullopt must leave
  // its key out entirely, while the refresh token `r` is still written.
  const EngineFiles files = render_engine_files("https://coord.example.org", "e", {"c", std::nullopt, "r"}, inputs);
  EXPECT_FALSE(files.contains("configs/mesh.yaml"));
  EXPECT_EQ(files.at("configs/deployer.yaml").find("client_secret"), std::string::npos);
  EXPECT_NE(files.at("configs/deployer.yaml").find("refresh_token: r\n"), std::string::npos);
}

// Blanks go first, then a missing scheme becomes https and the last slash is dropped. An address
// that already says http keeps its scheme and port, so a plain local server is not switched to
// https.
TEST(EngineServerUrl, AddsTheSchemeAndDropsTheSlash) {
  EXPECT_EQ(normalize_server_url(" coord.example.org/ "), "https://coord.example.org");
  EXPECT_EQ(normalize_server_url("http://10.0.0.1:8000"), "http://10.0.0.1:8000");
}

// The deployer settings are readable by others because they are mounted into a container, whose
// user may differ from the owner. On the host the 0700 `configs` folder above them still bars
// other users, so the two modes belong together: changing either one alone breaks the arrangement.
TEST(EngineFilesWrite, EveryFileIsOwnerOnlyButTheMountedSettingsInAPrivateFolder) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zimbrel-engine-files-test";
  // The folder name is fixed, so what a stopped run left behind has to go first; old files could
  // otherwise bring their own modes into the checks.
  std::filesystem::remove_all(folder);
  EngineComposeInputs inputs{"coord.example.org", "eng", std::nullopt, std::nullopt, mesh_block(), EngineKind::docker};
  const EngineFiles files = render_engine_files("coord.example.org", "eng", {"c", "s", "r"}, inputs);
  ASSERT_TRUE(write_engine_files(folder, files).has_value());
  for (const auto& [path, text] : files) {
    // The `struct` keyword is needed because the function `stat` hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat((folder / path).c_str(), &info), 0) << path;
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, path == "configs/deployer.yaml" ? 0644u : 0600u) << path;
    auto read = platform::read_file(folder / path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
  }
  struct stat configs {};
  ASSERT_EQ(::stat((folder / "configs").c_str(), &configs), 0);
  EXPECT_EQ(configs.st_mode & 0777, 0700u);
  std::filesystem::remove_all(folder);
}

namespace fs = std::filesystem;
using testing::file_text;

TEST(EngineAppManifest, TrimmedIdentifierAndDescription) {
  const records::AppManifest manifest = engine_app_manifest("  eng-1\t", "  Runs our plugins ", "device-1");
  // The posted body of an engine that asks for a mesh key.
  const std::string body = records::app_authorization_request_text({manifest, true}) + "\n";
  // Binary mode keeps the bytes as they are, since the comparison is exact; the newline added to
  // the body above matches the one that ends the golden file.
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "manifest" / "engine_app_request.json", std::ios::binary);
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(body, golden.str());
  // The identifier the coordination server knows the deployer by is a fixed 22-character text.
  EXPECT_EQ(manifest.identifier, kDeployerIdentifier);
  EXPECT_EQ(manifest.identifier.size(), 22u);

  struct Case {
    std::optional<std::string> description;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode blanks as well as ASCII ones: U+3000 with a newline counts as empty,
  // and U+00A0 is cut from both ends of a name. Blanks inside stay, so ` a b ` gives `a b`.
  // Whatever is empty after trimming becomes nullopt.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt}, {"", std::nullopt},  {"   ", std::nullopt},
      {"\u3000\n", std::nullopt},   {" a b ", "a b"},    {"\u00a0Zo\u00eb\u00a0", "Zo\u00eb"}};
  for (const Case& c : cases) {
    const records::AppManifest m = engine_app_manifest("eng", c.description, std::nullopt);
    EXPECT_EQ(m.description, c.expected);
    // An absent description or node id is left out of the JSON, not written as null.
    EXPECT_EQ(records::app_manifest_json(m).contains("description"), c.expected.has_value());
    EXPECT_FALSE(records::app_manifest_json(m).contains("node_id"));
  }
  EXPECT_EQ(engine_app_manifest("x", std::nullopt, std::nullopt).identifier, kDeployerIdentifier);
  EXPECT_EQ(engine_app_manifest("\u00a0eng-2\u2003", std::nullopt, std::nullopt).instance_id, "eng-2");
}

// Gives each test its own root folder and an environment whose data folder lies under that root,
// so a registry saved through `env_` stays within the test and is removed with it.
class EngineFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-engine-readers-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    env_.set("ZIMBREL_DATA_DIR", (root_ / "data").string());
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup does not turn into a
    // test failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parent folders and replaces an existing file. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before a reader runs.
  void put(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // A hub folder whose profile names `network` as its internal network.
  fs::path hub_folder(const std::string& name, const std::string& network) {
    std::string text = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
    // The base profile must contain exactly this text: if it did not, find would return npos and
    // replace would throw std::out_of_range.
    const std::string key = "internal_network: hub_net";
    text.replace(text.find(key), key.size(), "internal_network: " + network);
    put(fs::path(name) / "hub_config.yaml", text);
    return root_ / name;
  }

  fs::path root_;
  platform::MapEnvironment env_;
};

TEST_F(EngineFolder, HubNetworkOfTheComposeFile) {
  EngineComposeInputs attached{"coord.example.org", "eng", std::nullopt, "hubnet", std::nullopt, EngineKind::docker};
  // The variants are copies that differ in one input each, so a changed result can only come from
  // the mesh or from the missing hub network.
  EngineComposeInputs meshed = attached;
  meshed.mesh = mesh_block();
  EngineComposeInputs alone = attached;
  alone.hub_network.reset();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> network;
  };
  // Only a text under networks, hub, name counts. The quoted '42' is a text and is returned, while
  // the plain 42 is a number and gives nothing. Damaged YAML, a repeated key and a byte that UTF-8
  // never contains give nullopt as well, so a caller cannot tell a broken file from an unattached
  // engine.
  const std::vector<Case> cases{
      {"rendered attached", yaml_of(render_engine_compose(attached)), "hubnet"},
      {"rendered attached behind a mesh", yaml_of(render_engine_compose(meshed)), "hubnet"},
      {"rendered without a hub", yaml_of(render_engine_compose(alone)), std::nullopt},
      {"no file", std::nullopt, std::nullopt},
      {"not YAML", "networks: [hub\n", std::nullopt},
      {"a tag is looked through", "networks:\n  hub:\n    name: !net hubnet\n", "hubnet"},
      {"a quoted number is a text", "networks:\n  hub:\n    name: '42'\n", "42"},
      {"a plain number is not", "networks:\n  hub:\n    name: 42\n", std::nullopt},
      {"null is not", "networks:\n  hub:\n    name:\n", std::nullopt},
      {"a list is not", "networks:\n  hub:\n    name: [a]\n", std::nullopt},
      {"hub is not a mapping", "networks:\n  hub: hubnet\n", std::nullopt},
      {"another network only", "networks:\n  other:\n    name: hubnet\n", std::nullopt},
      {"a repeated key does not read", "networks:\n  hub:\n    name: a\n    name: b\n", std::nullopt},
      {"the document is a list", "- networks\n", std::nullopt},
      {"not UTF-8", "networks:\n  hub:\n    name: hub\xffnet\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Rows share one folder, so the previous row's file must go or the row without a file would
    // read it.
    fs::remove(root_ / "docker-compose.yaml");
    if (c.text) put("docker-compose.yaml", *c.text);
    EXPECT_EQ(engine_hub_network(root_), c.network) << c.name;
  }
}

TEST_F(EngineFolder, ServerAddressOfTheDeployerSettings) {
  EngineComposeInputs inputs{" coord.example.org/ ", "eng", std::nullopt, std::nullopt, std::nullopt,
                             EngineKind::docker};
  const EngineFiles files = render_engine_files(" coord.example.org/ ", "eng", {"c", "s", "r"}, inputs);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> endpoint;
  };
  // The first row goes in with blanks, a slash and no scheme and is read back in normalized form,
  // so the address is already cleaned when written. A mapping where the text should be counts as
  // no address.
  const std::vector<Case> cases{
      {"rendered", files.at("configs/deployer.yaml"), "https://coord.example.org"},
      {"no file", std::nullopt, std::nullopt},
      {"no plenn block", "app:\n  identifier: x\n", std::nullopt},
      {"no endpoint", "plenn:\n  client_id: c\n", std::nullopt},
      {"endpoint is a mapping", "plenn:\n  endpoint_url:\n    a: b\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "configs" / "deployer.yaml");
    if (c.text) put("configs/deployer.yaml", *c.text);
    EXPECT_EQ(engine_plenn_endpoint(root_), c.endpoint) << c.name;
  }
}

TEST_F(EngineFolder, MeshBlockPresentAbsentDamagedOrDisabled) {
  EngineComposeInputs inputs{"coord.example.org", "eng", std::nullopt, std::nullopt, mesh_block(), EngineKind::docker};
  const std::string written = render_engine_files("coord.example.org", "eng", {"c", "s", "r"}, inputs)
                                  .at("configs/mesh.yaml");
  records::MeshBlock disabled = mesh_block();
  disabled.enabled = false;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<records::MeshBlock> mesh;
  };
  // The wrong-type row swaps the first line of the rendered text for `enabled: maybe` and keeps
  // the rest, so that one field is what fails. The disabled row is well formed and still reads as
  // no mesh.
  const std::vector<Case> cases{
      {"as written", written, mesh_block()},
      {"no file", std::nullopt, std::nullopt},
      {"not YAML", "enabled: true\nhost: [\n", std::nullopt},
      {"a field of the wrong type", "enabled: maybe\n" + written.substr(written.find('\n') + 1), std::nullopt},
      {"a required field missing", "enabled: true\n", std::nullopt},
      {"disabled", yaml_of(records::mesh_block_yaml(disabled)), std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "configs" / "mesh.yaml");
    if (c.text) put("configs/mesh.yaml", *c.text);
    // Both readers must give the same answer for every row, damaged files included.
    EXPECT_EQ(read_engine_mesh_block(root_), c.mesh) << c.name;
    EXPECT_EQ(read_mesh_config(root_), c.mesh) << c.name;
  }
}

TEST_F(EngineFolder, HubNetworkForAnEngineComesFromTheHubProfile) {
  const fs::path hub = hub_folder("hub", "lab_net");
  auto network = hub_network_for_engine(hub);
  ASSERT_TRUE(network.has_value()) << network.error().message();
  EXPECT_EQ(*network, "lab_net");

  put("broken/hub_config.yaml", "version: '2.0'\nkind: hub\nconfig: [\n");
  // A folder without a profile and one whose profile has an unclosed list are refused alike, with
  // the folder's path in the sentence. The refusal is of the Answers kind, not some other error.
  for (const fs::path& folder : {root_ / "empty", root_ / "broken"}) {
    fs::create_directories(folder);
    auto refused = hub_network_for_engine(folder);
    ASSERT_FALSE(refused.has_value()) << folder;
    EXPECT_TRUE(std::holds_alternative<CreateError::Answers>(refused.error().value));
    EXPECT_EQ(refused.error().message(), folder.string() + " does not hold a hub to attach the engine to");
  }
}

TEST_F(EngineFolder, AttachedHubIsTheRegisteredOwnerOfTheNetwork) {
  const fs::path lab = hub_folder("lab", "lab_net");
  const fs::path other = hub_folder("other", "other_net");
  RegistryFile registry = new_registry();
  // `lab` is registered second, so a lookup that simply took the first hub could not satisfy the
  // rows for both networks.
  register_hub(registry, "other", other.string(), std::nullopt, std::nullopt, "2026-01-01T00:00:00Z");
  register_hub(registry, "lab", lab.string(), std::nullopt, std::nullopt, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(save_registry(registry, env_));

  struct Case {
    const char* name;
    std::optional<std::string> network;  // none: an engine of its own network
    std::optional<std::string> hub;
  };
  const std::vector<Case> cases{
      {"lab's network", "lab_net", "lab"},
      {"other's network", "other_net", "other"},
      {"a network no registered hub owns", "stray_net", std::nullopt},
      {"no hub network", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EngineComposeInputs inputs{"coord.example.org", "eng", std::nullopt, c.network, std::nullopt, EngineKind::docker};
    put("engine/docker-compose.yaml", yaml_of(render_engine_compose(inputs)));
    // The compose file gives a network name, and the hub found is the registered one whose profile
    // names the same network. `stray_net` therefore finds nothing, although the engine is attached
    // to it.
    const std::optional<DeploymentRecord> found = engine_attached_hub(root_ / "engine", env_);
    EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.hub) << c.name;
    EXPECT_EQ(engine_attached_hub_name(root_ / "engine", env_).has_value(), c.hub.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace zimbrel::core
