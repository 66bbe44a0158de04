// Commands that change one hub at the same time: each change survives, because a command holds the
// hub while it reads, changes and writes its lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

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

}  // namespace
}  // namespace zimbrel::e2e
