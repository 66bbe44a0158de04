#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

std::string fixture_profile() {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A hub folder with its profile and a compose file that ends without a line end.
fs::path make_hub(Sandbox& sandbox, const std::string& compose) {
  fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", fixture_profile());
  Sandbox::write_file(hub / "docker-compose.yaml", compose);
  return hub;
}

const std::string kCompose = "services:\n  web:\n    image: busybox";

TEST(ComposeShow, PrintsTheFileOrItsPreviousVersionByteForByte) {
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);

  RunResult shown = sandbox.zimbrel({"compose", "show", hub.string()});
  ASSERT_TRUE(shown.ok()) << shown.describe();
  EXPECT_EQ(shown.out, kCompose);

  RunResult none = sandbox.zimbrel({"compose", "show", "--previous", hub.string()});
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_NE(none.err.find("there is no previous version \xE2\x80\x94 nothing has been edited yet"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.out, "");

  Sandbox::write_file(hub / "docker-compose.yaml.bak", "services: {}\n");
  RunResult previous = sandbox.zimbrel({"compose", "show", "--previous"}, in_folder(hub));
  ASSERT_TRUE(previous.ok()) << previous.describe();
  EXPECT_EQ(previous.out, "services: {}\n");
}

TEST(ComposeValidate, AcceptsAGoodFileAndQuotesTheEngineOnABadOne) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox sandbox;
  const fs::path hub = make_hub(sandbox, kCompose);
  RunResult good = sandbox.zimbrel({"compose", "validate", hub.string()});
  ASSERT_TRUE(good.ok()) << good.describe();
  EXPECT_NE(good.err.find("The engine accepts the compose file."), std::string::npos) << good.err;

  Sandbox::write_file(hub / "docker-compose.yaml", "services:\n  web:\n    image: busybox\n    depends_on: [ghost]\n");
  RunResult bad = sandbox.zimbrel({"compose", "validate", hub.string()});
  EXPECT_EQ(bad.exit_code, 1) << bad.describe();
  EXPECT_NE(bad.err.find("the engine does not accept the compose file:"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("ghost"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("The engine accepts"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace zimbrel::e2e
