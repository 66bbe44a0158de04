/*
 * Plans a rollback from the history in a hub's lock and writes it, on a scratch copy of one
 * fixture hub. Hub prepares the folder with a profile, the present pin of pimsel and the history
 * under test. plan_rollback chooses the entry to return to, and write_rollback then changes the
 * lock, the profile and, when the plan has them, the saved files. Histories run from oldest to
 * newest, and the choice of target rests on that order.
 */
#include "core/update/rollback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/hub.hpp"
#include "core/state/generations.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";
const std::string kOld = "sha256:" + std::string(64, 'a');
const std::string kNew = "sha256:" + std::string(64, 'b');

// Leaves the optional parts empty; tests that need files or backup set them on the result.
Entry entry(std::uint64_t at, std::string reason, std::map<std::string, Pin> services) {
  return Entry{at, std::move(reason), std::move(services), std::nullopt, std::nullopt};
}

// The fixture hub runs yormund/pimsel:2, pinned to kNew.
struct Hub {
  testing::ScratchFolder scratch;
  // Refers into scratch, which therefore has to be declared first.
  const fs::path& path = scratch.path;
  explicit Hub(std::vector<Entry> history) {
    fs::copy_file(kFixture / "hub_config.yaml", path / "hub_config.yaml");
    Lock lock;
    lock.version = 1;
    lock.pins = {{"pimsel", {"yormund/pimsel:2", kNew}}};
    lock.history = std::move(history);
    // gtest's ASSERT macros cannot be used in a constructor, so a throw ends the test before it
    // plans from a missing lock.
    if (!write_lock(path, lock)) throw std::runtime_error("lock not written");
  }
};

// The newest entry equals the present pin, so the target is the one at 100. gateway can go back
// without a recorded digest because its image text holds one, while redis has neither and is
// unrollable.
TEST(PlanRollback, GoesBackToTheEntryBeforeThePresentOne) {
  Entry before = entry(100, "before update",
                       {{"pimsel", {"yormund/pimsel:1", kOld}},
                        {"db", {"yormund/vaultry:16", std::nullopt}},
                        {"redis", {"redis:6", std::nullopt}},
                        {"gateway", {"caddy:2@" + kOld, std::nullopt}},
                        {"gone", {"x:1", kOld}}});
  before.backup = "/backups/one";
  Hub hub({before, entry(200, "updated", {{"pimsel", {"yormund/pimsel:2", kNew}}})});
  auto plan = plan_rollback(hub.path);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->recorded_at, 100u);
  EXPECT_EQ(plan->reason, "before update");
  // pimsel takes the digest of its present image from the lock; gateway has no pin there and shows
  // the bare tag. The order is not that of the entry's map, where gateway would come before
  // pimsel.
  EXPECT_EQ(plan->changes, (std::vector<RollbackChange>{
                               {"pimsel", "yormund/pimsel:2@" + kNew, "yormund/pimsel:1@" + kOld},
                               {"gateway", "caddy:2", "caddy:2@" + kOld},
                           }));
  EXPECT_EQ(plan->unrollable, Names{"redis"});
  ASSERT_EQ(plan->warnings.size(), 3u);
  EXPECT_EQ(plan->warnings[1], "no earlier image was recorded for redis \u2014 it is left as it is");
  EXPECT_EQ(plan->backup, "/backups/one");
  EXPECT_FALSE(plan->files);

  const auto json = write_rollback_record_json(*plan).dump();
  EXPECT_EQ(json.substr(0, json.find("\"changes\"")), R"({"recorded_at":100,"reason":"before update",)");
  // files is written as null rather than left out.
  EXPECT_NE(json.find(R"("files":null,"backup":"/backups/one"})"), std::string::npos) << json;
}

TEST(PlanRollback, AnUpdateStoppedHalfWayGoesBackToTheNewestEntry) {
  // The newest entry is what ran before the update; pimsel was recreated on the new build since.
  Hub hub({entry(50, "updated", {{"pimsel", {"yormund/pimsel:0", kOld}}}),
           entry(100, "before update", {{"pimsel", {"yormund/pimsel:1", kOld}}})});
  // The pin is pimsel:2 and the newest entry says pimsel:1, so that entry is not the present state
  // and is itself the target, not the one at 50.
  auto plan = plan_rollback(hub.path);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->recorded_at, 100u);
  EXPECT_EQ(plan->changes.at(0).to, "yormund/pimsel:1@" + kOld);
}

TEST(PlanRollback, Refusals) {
  const auto present = entry(200, "updated", {{"pimsel", {"yormund/pimsel:2", kNew}}});
  struct Case {
    std::vector<Entry> history;
    std::string message;
  };
  // In the last case the tag is the same and no digest was recorded, so it counts as no change.
  const Case cases[] = {
      {{}, "there is no record"},
      {{present}, "there is no record"},
      // One entry has no earlier one, even when the hub no longer runs what it records.
      {{entry(100, "before update", {{"pimsel", {"yormund/pimsel:1", kOld}}})}, "there is no record"},
      {{entry(100, "before update", {{"pimsel", {"yormund/pimsel:2", std::nullopt}}}), present},
       "every service is already on the image it would be rolled back to"},
  };
  for (const auto& c : cases) {
    Hub hub(c.history);
    auto plan = plan_rollback(hub.path);
    ASSERT_FALSE(plan.has_value());
    // Only the start of the message is fixed here.
    EXPECT_EQ(plan.error().message().substr(0, c.message.size()), c.message);
  }
}

TEST(WriteRollback, PinsTheEarlierBuildNamesItInTheProfileAndFreezesIt) {
  Hub hub({entry(100, "before update", {{"pimsel", {"yormund/pimsel:1", kOld}}}),
           entry(200, "updated", {{"pimsel", {"yormund/pimsel:2", kNew}}})});
  auto plan = plan_rollback(hub.path);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  auto written = write_rollback(hub.path, *plan);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const Lock lock = read_lock(hub.path);
  EXPECT_EQ(lock.pins.at("pimsel"), (Pin{"yormund/pimsel:1", kOld}));
  EXPECT_TRUE(lock.frozen.contains("pimsel"));
  auto profile = load_profile(hub.path);
  ASSERT_TRUE(profile.has_value());
  // The profile gets the tag alone; the digest is in the pin.
  EXPECT_EQ(hub_service_by_name(profile->config, "pimsel").image, "yormund/pimsel:1");
}

TEST(WriteRollback, AnUnfinishedUpdateIsRefusedBeforeAnythingIsWritten) {
  Hub hub({entry(100, "before update", {{"pimsel", {"yormund/pimsel:1", kOld}}}),
           entry(200, "updated", {{"pimsel", {"yormund/pimsel:2", kNew}}})});
  Lock lock = read_lock(hub.path);
  lock.unfinished = {5};
  ASSERT_TRUE(write_lock(hub.path, lock).has_value());
  auto plan = plan_rollback(hub.path);
  // Planning still works with an unfinished step; the write is what refuses.
  ASSERT_TRUE(plan.has_value());
  auto written = write_rollback(hub.path, *plan);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("last update did not finish"), std::string::npos);
  EXPECT_EQ(read_lock(hub.path), lock) << "no pin or freeze was written";
}

TEST(WriteRollback, PuttingBackTheFilesFromBeforeAnUnfinishedUpdateLeavesItsLayoutStepToDoAgain) {
  Hub hub({});
  std::ofstream(hub.path / "docker-compose.yaml") << "services:\n  pimsel:\n    image: yormund/pimsel:1\n";
  Lock lock = read_lock(hub.path);
  lock.layout = 6;
  ASSERT_TRUE(write_lock(hub.path, lock).has_value());
  // Saved while the lock says layout 6; the lock moves to 7 only afterwards, and the rollback must
  // bring back 6.
  auto saved = save_generation(hub.path, 100);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The update moved the files to the next layout and was stopped before it finished.
  Entry before = entry(100, "before update", {{"pimsel", {"yormund/pimsel:1", kOld}}});
  before.files = *saved;
  lock = read_lock(hub.path);
  lock.layout = 7;
  lock.unfinished = {7};
  lock.history = {entry(50, "updated", {{"pimsel", {"yormund/pimsel:0", kOld}}}), before};
  ASSERT_TRUE(write_lock(hub.path, lock).has_value());

  auto plan = plan_rollback(hub.path);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->files, *saved);
  // A plan that holds saved files is written despite the unfinished step 7, unlike the one in the
  // test before.
  auto written = write_rollback(hub.path, *plan);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const Lock after = read_lock(hub.path);
  EXPECT_EQ(after.layout, 6u);
  EXPECT_TRUE(after.unfinished.empty()) << "the step is pending again, not unfinished";
  auto profile = load_profile(hub.path);
  ASSERT_TRUE(profile.has_value());
  const auto pending = pending_layout_steps(hub.path, profile->config);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().level, 7u);
  // Here the profile's image carries the digest itself, unlike after the rollback without saved
  // files.
  EXPECT_EQ(hub_service_by_name(profile->config, "pimsel").image, "yormund/pimsel:1@" + kOld);
}

}  // namespace
}  // namespace zimbrel::core
