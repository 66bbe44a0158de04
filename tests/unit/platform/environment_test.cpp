/*
 * Checks how the data and home folders are chosen from environment variables, and how a variable
 * is read as a number of seconds. Most cases use a MapEnvironment filled in place, so they do not
 * depend on the machine. The home folder feeds the data folder, which is why the account fallback
 * is checked through both.
 */
#include "platform/environment.hpp"
#include "support/map_environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using zimbrel::platform::data_folder;
using zimbrel::platform::home_folder;
using zimbrel::platform::MapEnvironment;

namespace {

TEST(DataFolder, ChoosesTheFirstUsableSource) {
  struct Case {
    const char* name;
    MapEnvironment env;
    std::optional<std::string> expected;
  };
  // The order is ZIMBREL_DATA_DIR, XDG_DATA_HOME, then HOME, and an empty value counts as unset.
  // The first is taken as it stands, even when relative; XDG_DATA_HOME must be absolute and gets
  // /zimbrel added; HOME gets /.local/share/zimbrel.
  const Case cases[] = {
      {"own variable wins", {{"ZIMBREL_DATA_DIR", "/srv/z"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/srv/z"},
      {"own variable used unchanged", {{"ZIMBREL_DATA_DIR", "relative/dir"}, {"HOME", "/h"}}, "relative/dir"},
      {"empty own variable is unset", {{"ZIMBREL_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}}, "/x/zimbrel"},
      {"xdg data home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}}, "/data/zimbrel"},
      {"relative xdg is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}}, "/h/.local/share/zimbrel"},
      {"empty xdg is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/zimbrel"},
      {"home default", {{"HOME", "/home/ada"}}, "/home/ada/.local/share/zimbrel"},
      {"no home at all", {}, std::nullopt},
      {"empty home", {{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = data_folder(c.env);
    // The expected text is read only when there is one; without it the lookup itself must come
    // back empty.
    if (c.expected) {
      ASSERT_TRUE(folder.has_value()) << c.name;
      EXPECT_EQ(folder->string(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(folder.has_value()) << c.name;
    }
  }
}

// Every variable is unset here, so a home folder can come only from the account.
class AccountOnly final : public zimbrel::platform::Environment {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> account_home() const override { return "/var/lib/ada"; }
};

TEST(HomeFolder, FallsBackToTheAccountWhenHomeIsUnset) {
  AccountOnly env;
  EXPECT_EQ(home_folder(env).value().string(), "/var/lib/ada");
  EXPECT_EQ(data_folder(env).value().string(), "/var/lib/ada/.local/share/zimbrel");
}

// Runs against the real environment, so it needs a user with HOME set or an account that has a
// home folder.
TEST(HomeFolder, SystemEnvironmentAlwaysFindsOne) {
  auto home = home_folder(zimbrel::platform::system_environment());
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

TEST(PositiveSeconds, OnlyAWholePositiveNumber) {
  // The whole text must be digits: a sign, a unit or a leading space gives no value. Zero is
  // refused as not positive, and the twenty nines because they exceed what 64 bits can hold.
  const std::pair<MapEnvironment, std::optional<std::chrono::seconds>> cases[] = {
      {{{"LIMIT", "20"}}, std::chrono::seconds(20)},
      {{{"LIMIT", "0"}}, std::nullopt},
      {{{"LIMIT", "-5"}}, std::nullopt},
      {{{"LIMIT", "20s"}}, std::nullopt},
      {{{"LIMIT", " 20"}}, std::nullopt},
      {{{"LIMIT", ""}}, std::nullopt},
      {{{"LIMIT", "99999999999999999999"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [env, expected] : cases) {
    // Read only for the failure message, so that an empty value and an unset one can be told
    // apart.
    const auto value = env.get("LIMIT");
    EXPECT_EQ(env.positive_seconds("LIMIT"), expected) << (value ? "\"" + *value + "\"" : "unset");
  }
}

}  // namespace
