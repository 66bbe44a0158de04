// `hub services` as the built program: the list of a hub's services in text and as JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture profile: the task service runs, `ourown` (outside the catalogue) is off with its
// data kept, and the default set the file leaves out is seeded on.
class HubServicesList : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("listed");
    Sandbox::write_file(hub_ / "hub_config.yaml", slurp(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
  }
  Sandbox box_;
  fs::path hub_;
};

TEST_F(HubServicesList, TextShowsEachStateAndTheHubsOwnServiceLast) {
  const RunResult listed = box_.zimbrel({"hub", "services", "list", "--in", hub_.string()});
  ASSERT_TRUE(listed.ok()) << listed.describe();
  EXPECT_EQ(listed.out, "");
  EXPECT_THAT(listed.err, HasSubstr("  tarrow   running\n"));
  EXPECT_THAT(listed.err, HasSubstr("  voskel   off\n"));
  EXPECT_THAT(listed.err, HasSubstr("  lumbry   off  (experimental)\n"));
  EXPECT_THAT(listed.err, HasSubstr("  wayfell  off  (experimental)\n  ourown   off \u2014 data kept\n"));
  EXPECT_THAT(listed.err, HasSubstr("Change them with `zimbrel hub services add|remove <ids\u2026>`; add any other "
                                    "service by its image, with `add --image IMAGE`."));
}

TEST_F(HubServicesList, JsonHasTheRawWordsAndNothingOnStandardError) {
  const RunResult listed = box_.zimbrel({"--json", "hub", "services", "list"}, in_folder(hub_));
  ASSERT_TRUE(listed.ok()) << listed.describe();
  EXPECT_EQ(listed.err, "");
  const auto rows = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << listed.out;
  ASSERT_EQ(rows.size(), 13u) << listed.out;
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"id":"tarrow","name":"Tarrow","state":"running","experimental":false})"));
  EXPECT_EQ(rows[12], nlohmann::json::parse(R"({"id":"ourown","name":"ourown","state":"kept","experimental":false})"));
  EXPECT_THAT(listed.out, Not(HasSubstr("data kept")));
  EXPECT_THAT(listed.out, HasSubstr("{\n    \"id\": \"tarrow\",\n    \"name\": \"Tarrow\","));
}

TEST_F(HubServicesList, AFolderThatIsNoHubIsRefused) {
  const fs::path empty = box_.make_folder("empty");
  const RunResult listed = box_.zimbrel({"hub", "services", "list", "--in", empty.string()});
  EXPECT_EQ(listed.exit_code, 1) << listed.describe();
  EXPECT_EQ(listed.out, "");
}

}  // namespace
}  // namespace zimbrel::e2e
