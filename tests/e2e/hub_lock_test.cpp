// Commands that change one hub at the same time: each change survives, because a command holds the
// hub while it reads, changes and writes its lock, and one kept waiting names the holder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// The commands that remove a hub, rewrite its compose file or stop its containers hold the hub too:
// beside a command that holds it, each waits, then stops naming the holder, and the hub's files are
// as they were.
TEST(HubLock, RemovalsAndComposeWritersWaitForTheHolderAndChangeNothing) {
  Sandbox box;
  const fs::path hub = fs::canonical(box.make_folder("busy"));
  fs::copy_file(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml", hub / "hub_config.yaml");
  Sandbox::write_file(hub / "docker-compose.yaml", "services:\n  web:\n    image: busybox\n");
  Sandbox::write_file(hub / "docker-compose.yaml.bak", "services: {}\n");
  const std::string registry = R"({"version":1,"deviceId":"device0000000000000000000000000b","deployments":[{)"
                               R"("id":"id00000000000000000000000000000b","name":"busy","path":")" +
                               hub.string() + R"(","kind":"hub","project":")" + Sandbox::project_of(hub) +
                               R"(","createdAt":"2026-01-02T03:04:05Z"}]})";
  Sandbox::write_file(box.data_dir() / "deployments.json", registry);
  const std::map<std::string, std::string> before = {
      {"hub_config.yaml", slurp(hub / "hub_config.yaml")},
      {"docker-compose.yaml", slurp(hub / "docker-compose.yaml")},
      {"docker-compose.yaml.bak", slurp(hub / "docker-compose.yaml.bak")},
  };

  auto held = core::hold_hub(hub, "zimbrel backup");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  const std::vector<std::vector<std::string>> commands = {
      {"destroy", "busy", "--yes"},
      {"purge", "busy", "--yes"},
      {"compose", "reset", "--yes", hub.string()},
      {"compose", "undo", "--yes", hub.string()},
      {"stop", "busy"},
      {"down", "busy"},
  };
  std::vector<std::unique_ptr<Child>> running;
  for (const auto& args : commands) running.push_back(box.start_zimbrel(args, {}));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const RunResult done = running[i]->wait(std::chrono::minutes(2));
    SCOPED_TRACE(commands[i][0] + " " + commands[i][1]);
    EXPECT_EQ(done.exit_code, 1) << done.describe();
    EXPECT_THAT(done.err, ::testing::HasSubstr(fmt::format("`zimbrel backup` (process {}) is changing this hub, and "
                                                           "it was still at it after 30 seconds",
                                                           ::getpid())))
        << done.describe();
  }
  for (const auto& [name, text] : before) EXPECT_EQ(slurp(hub / name), text) << name;
  EXPECT_EQ(slurp(box.data_dir() / "deployments.json"), registry) << "the hub is still listed";
}

}  // namespace
}  // namespace zimbrel::e2e
