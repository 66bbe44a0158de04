/*
 * Exercises joining a plugin engine's folder to a hub's network and taking it off again. The
 * fixture builds a scratch folder with an engine and a hub side by side for each test.
 * engine_attach_inputs gathers what the two folders say, or refuses with a message, and
 * write_engine_compose then rewrites docker-compose.yaml from that result, so the gathering call
 * has to succeed first. The tests judge the outcome by reading the files back from disk.
 */
#include "cli/engine_attach.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

class EngineAttachFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. The
    // removal that follows clears what an interrupted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("zimbrel_engine_attach_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    engine_ = root_ / "Plugin Engine";
    put(engine_ / "configs" / "deployer.yaml", "plenn:\n  endpoint_url: https://coord.example.org\n");
    put(engine_ / "docker-compose.yaml", "services: {}\n");
    std::string hub = file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml");
    const std::string key = "internal_network: hub_net";
    // If the key were missing from the shared profile, find would return npos and replace would
    // throw, so the setup cannot quietly go on with the old name. A network name of its own shows
    // that the value comes from this hub's file.
    hub.replace(hub.find(key), key.size(), "internal_network: lab_net");
    put(root_ / "lab" / "hub_config.yaml", hub);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a test reads it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path engine_;
};

TEST_F(EngineAttachFolder, AttachJoinsTheHubsNetworkAndDetachLeavesIt) {
  auto attached = engine_attach_inputs(engine_, root_ / "lab");
  ASSERT_TRUE(attached.has_value()) << attached.error().alternate_text();
  EXPECT_EQ(attached->server, "https://coord.example.org");
  // "Plugin Engine" becomes "pluginengine": the space is dropped and the capitals are lowered.
  EXPECT_EQ(attached->project, "pluginengine") << "the compose project of the folder";
  EXPECT_EQ(attached->hub_network, "lab_net");
  EXPECT_FALSE(attached->mesh.has_value());
  ASSERT_TRUE(write_engine_compose(engine_, *attached).has_value());
  EXPECT_EQ(core::engine_hub_network(engine_), "lab_net");

  auto detached = engine_attach_inputs(engine_, std::nullopt);
  ASSERT_TRUE(detached.has_value());
  EXPECT_FALSE(detached->hub_network.has_value());
  ASSERT_TRUE(write_engine_compose(engine_, *detached).has_value());
  EXPECT_EQ(core::engine_hub_network(engine_), std::nullopt);
  EXPECT_NE(file_text(engine_ / "docker-compose.yaml").find("yormund/deployer"), std::string::npos);
  // Detaching again rewrites the same file.
  const std::string once = file_text(engine_ / "docker-compose.yaml");
  ASSERT_TRUE(write_engine_compose(engine_, *engine_attach_inputs(engine_, std::nullopt)).has_value());
  EXPECT_EQ(file_text(engine_ / "docker-compose.yaml"), once);
  // Attaching and detaching rewrite the compose file only; the settings stay as SetUp wrote them,
  // byte for byte.
  EXPECT_EQ(file_text(engine_ / "configs" / "deployer.yaml"), "plenn:\n  endpoint_url: https://coord.example.org\n");
}

TEST_F(EngineAttachFolder, TheRewrittenComposeFileIsOwnerOnlyAndCarriesTheMeshKey) {
  ::chmod((engine_ / "docker-compose.yaml").c_str(), 0644);
  auto inputs = engine_attach_inputs(engine_, root_ / "lab");
  ASSERT_TRUE(inputs.has_value()) << inputs.error().alternate_text();
  records::MeshBlock mesh;
  mesh.enabled = true;
  mesh.host = "tailscale";
  mesh.image = "tailscale/tailscale:stable";
  mesh.hostname = "engine";
  mesh.auth_key = "tskey-secret";
  // Set by hand, because this hub yields inputs without a mesh block.
  inputs->mesh = mesh;
  ASSERT_TRUE(write_engine_compose(engine_, *inputs).has_value());
  EXPECT_NE(file_text(engine_ / "docker-compose.yaml").find("tskey-secret"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((engine_ / "docker-compose.yaml").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the compose file holds the mesh key";
}

TEST_F(EngineAttachFolder, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> deployer;  // none: no configs/deployer.yaml
    // Kept apart from the path so that a case can pass no hub at all, which differs from passing
    // an empty path.
    bool with_hub;
    fs::path hub;
    std::string message;
  };
  const fs::path settings = engine_ / "configs" / "deployer.yaml";
  // The second case passes root_, whose hub sits one level down in lab, so root_ itself holds
  // none. The last one pairs a good hub with settings that lack an endpoint, so a valid hub does
  // not hide the engine's own fault.
  const std::vector<Case> cases = {
      {"no engine settings", std::nullopt, false, {}, engine_.string() + " does not hold a plugin engine"},
      {"no hub in the folder", "plenn:\n  endpoint_url: https://c\n", true, root_,
       root_.string() + " does not hold a hub to attach the engine to"},
      {"no endpoint", "plenn:\n  client_id: c\n", false, {},
       settings.string() + " names no coordination server \u2014 authorize the engine again"},
      {"no endpoint, hub given", "app: {}\n", true, root_ / "lab",
       settings.string() + " names no coordination server \u2014 authorize the engine again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the settings of the case before; otherwise a case without them would find the old
    // file.
    fs::remove(settings);
    if (c.deployer) put(settings, *c.deployer);
    auto refused = engine_attach_inputs(engine_, c.with_hub ? std::optional(c.hub) : std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().alternate_text(), c.message);
    EXPECT_EQ(file_text(engine_ / "docker-compose.yaml"), "services: {}\n");
  }
}

}  // namespace
}  // namespace zimbrel::cli
