// Commands that change one hub at the same time: each change survives, because a command holds the
// hub while it reads, changes and writes its lock, and one kept waiting names the holder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/state/hub_lock.hpp"
#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

TEST(HubLock, ConcurrentFreezesOfOneHubKeepEveryChange) {
  Sandbox box;
  const fs::path hub = box.make_folder("hub");
  fs::copy_file(kFixture / "hub_config.yaml", hub / "hub_config.yaml");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(hub / "hub_lock.json");
    auto first = box.start_zimbrel({"freeze", "--service", "pimsel", hub.string()}, {});
    auto second = box.start_zimbrel({"freeze", "--service", "redis", hub.string()}, {});
    const RunResult one = first->wait();
    const RunResult two = second->wait();
    ASSERT_TRUE(one.ok()) << one.describe();
    ASSERT_TRUE(two.ok()) << two.describe();
    const auto lock = nlohmann::json::parse(slurp(hub / "hub_lock.json"), nullptr, false);
    ASSERT_TRUE(lock.is_object()) << slurp(hub / "hub_lock.json");
    EXPECT_TRUE(lock["frozen"].contains("pimsel")) << lock.dump();
    EXPECT_TRUE(lock["frozen"].contains("redis")) << lock.dump();
  }
  EXPECT_EQ(slurp(hub / ".zimbrel" / "hub.lock"), "") << "no command holds the hub afterwards";
  EXPECT_EQ(fs::status(hub / ".zimbrel").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A job lookup caches what the images say in the lock: it waits for the command that holds the hub,
// then stops, naming it, and leaves the lock alone.
TEST(HubLock, AJobLookupWaitsForTheHolderAndNamesIt) {
  Sandbox box;
  const fs::path hub = box.make_folder("held");
  fs::copy_file(kFixture / "hub_config.yaml", hub / "hub_config.yaml");
  auto held = core::hold_hub(hub, "zimbrel freeze");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const RunResult listed = box.zimbrel({"job", "list", "--in", hub.string()});
  EXPECT_EQ(listed.exit_code, 1) << listed.describe();
  EXPECT_THAT(listed.err, ::testing::HasSubstr(fmt::format("`zimbrel freeze` (process {}) is changing this hub, and it "
                                                           "was still at it after 30 seconds",
                                                           ::getpid())))
      << listed.describe();
  EXPECT_FALSE(fs::exists(hub / "hub_lock.json"));
}

}  // namespace
}  // namespace zimbrel::e2e
