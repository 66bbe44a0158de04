#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

fs::path make_config_hub(Sandbox& sandbox) {
  std::ifstream in(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", std::ios::binary);
  std::ostringstream profile;
  profile << in.rdbuf();
  fs::path hub = sandbox.make_folder("hub");
  Sandbox::write_file(hub / "hub_config.yaml", profile.str());
  return hub;
}

TEST(ConfigShow, PrintsTheOverridesAsStoredOrSaysNothingIsSet) {
  Sandbox sandbox;
  const fs::path hub = make_config_hub(sandbox);

  RunResult none = sandbox.zimbrel({"config", "show", "tarrow", "--in", hub.string()});
  ASSERT_TRUE(none.ok()) << none.describe();
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Nothing is set for tarrow: it runs on what is generated."), std::string::npos) << none.err;

  Sandbox::write_file(hub / "overrides" / "tarrow.yaml", "debug: true\nlimits:\n  cpu: 2");
  RunResult shown = sandbox.zimbrel({"config", "show", "tarrow"}, in_folder(hub));
  ASSERT_TRUE(shown.ok()) << shown.describe();
  EXPECT_EQ(shown.out, "debug: true\nlimits:\n  cpu: 2");

  RunResult unknown = sandbox.zimbrel({"config", "show", "ghost", "--in", hub.string()});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.describe();
  EXPECT_NE(unknown.err.find("ghost"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

}  // namespace
}  // namespace zimbrel::e2e
