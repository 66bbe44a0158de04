/*
 * Checks how containers are frozen and released, with the freezes kept in hub_lock.json inside the
 * hub folder. Names given to freeze_services and unfreeze_services are resolved against the
 * profile, and the outcome is read back through frozen_services or as raw file text. Each test
 * works in a scratch folder of its own with a fixed clock, so recorded times are exact. The lock
 * is written or damaged first, then the call is made, then both the returned names and the file
 * are checked.
 */
#include "core/generate/freeze.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/state/hub_lock.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using Names = std::vector<std::string>;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// Every container of the fixture hub (pimsel and tarrow enabled, no mesh, no reporter), in the
// container list's order.
const Names kAllHosts = {"tarrow", "pimsel", "tarrow-ricker", "db", "redis", "rustfs", "rustfs_init", "gateway"};

// Seconds count from the epoch and may be negative, which one test uses to place the clock before
// 1970.
platform::FixedClock clock_at(std::int64_t seconds) {
  return platform::FixedClock(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// A hub folder holding the fixture profile and, when given, a lock with these freezes.
struct HubFolder {
  testing::ScratchFolder scratch;
  // This refers to the object's own scratch member, so scratch must stay declared before it, and a
  // HubFolder is meant to be used in place, not copied.
  const fs::path& path = scratch.path;

  explicit HubFolder(std::map<std::string, records::Frozen> frozen = {}) {
    fs::copy_file(kFixture / "hub_config.yaml", path / "hub_config.yaml");
    // Without freezes no lock file is created at all, so a default HubFolder also stands for a hub
    // that has never been frozen.
    if (frozen.empty()) return;
    records::Lock lock;
    lock.version = 1;
    lock.frozen = std::move(frozen);
    // Throws because ASSERT macros cannot be used in a constructor.
    if (!write_lock(path, lock)) throw std::runtime_error("lock not written");
  }
  std::string lock_text() const { return file_text(path / "hub_lock.json"); }
};

TEST(FrozenServices, ReadFromTheLockWithoutTouchingIt) {
  testing::ScratchFolder folder;
  // A folder without a lock reads as nothing frozen, not as an error.
  EXPECT_TRUE(frozen_services(folder.path).empty());
  records::Lock lock;
  lock.version = 1;
  lock.frozen = {{"pimsel", {1700000000}}, {"tarrow", {5}}};
  ASSERT_TRUE(write_lock(folder.path, lock).has_value());
  EXPECT_EQ(frozen_services(folder.path), lock.frozen);
  std::ofstream(folder.path / "hub_lock.json") << "{ damaged";
  EXPECT_TRUE(frozen_services(folder.path).empty());
  // Reading a damaged lock also gives an empty map but leaves the file where it is. Only the calls
  // that change freezes move it aside.
  EXPECT_TRUE(fs::exists(folder.path / "hub_lock.json"));
  EXPECT_TRUE(set_aside_locks(folder.path).empty());
}

TEST(FrozenServices, UtcTimestamps) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  // The cases cover the epoch itself, the leap day of 2000, an ordinary time and the last second
  // of 2099, which no longer fits a signed 32-bit count. The largest value gives the twelve-digit
  // year 584554051223, so the year is not cut to four digits and the count must not pass through a
  // signed type.
  const Case cases[] = {
      {0, "19700101-000000"},
      {951782400, "20000229-000000"},
      {1700000000, "20231114-221320"},
      {4102444799, "20991231-235959"},
      {UINT64_MAX, "5845540512231109-070015"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(ResolveFreezeNames, CompanionsFollowTheirServiceOnce) {
  auto profile = load_profile(kFixture);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  struct Case {
    Names given;
    Names resolved;
  };
  // No names means every container. A service pulls in its runner right after itself unless the
  // runner is named too, in which case the given order stands: tarrow-ricker, pimsel, tarrow comes
  // back unchanged. A repeated name keeps its first place, so gateway, db, gateway becomes
  // gateway, db.
  const Case cases[] = {
      {{}, kAllHosts},
      {{"tarrow"}, {"tarrow", "tarrow-ricker"}},
      {{"tarrow", "tarrow-ricker"}, {"tarrow", "tarrow-ricker"}},
      {{"tarrow-ricker", "pimsel", "tarrow"}, {"tarrow-ricker", "pimsel", "tarrow"}},
      {{"gateway", "db", "gateway"}, {"gateway", "db"}},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_freeze_names(*profile, c.given);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved) << ::testing::PrintToString(c.given);
  }

  // The runner moves with the task service only while that service runs.
  profile->config.services.find("tarrow")->second.enabled = false;
  auto without = resolve_freeze_names(*profile, Names{"tarrow"});
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message(), "this hub runs no service called `tarrow`");
  // Disabling tarrow affects only its own name; other services still resolve.
  EXPECT_EQ(resolve_freeze_names(*profile, Names{"pimsel"}), Names{"pimsel"});
}

TEST(FreezeServices, WithoutNamesFreezesEveryContainerAtOneTime) {
  HubFolder hub;
  auto frozen = freeze_services(hub.path, {}, clock_at(1700000000));
  ASSERT_TRUE(frozen.has_value()) << frozen.error().message();
  EXPECT_EQ(*frozen, kAllHosts);
  const auto lock = frozen_services(hub.path);
  // With the sizes equal and each expected name found below, the lock can hold no extra entry.
  ASSERT_EQ(lock.size(), kAllHosts.size());
  for (const auto& name : kAllHosts) EXPECT_EQ(lock.at(name).at, 1700000000u) << name;
}

TEST(FreezeServices, TwiceKeepsTheFirstTimeAndDoesNotRewriteTheLock) {
  HubFolder hub;
  ASSERT_EQ(freeze_services(hub.path, Names{"pimsel"}, clock_at(1000)), Names{"pimsel"});
  // Written in another layout: a rewrite would show as the pretty form.
  const std::string compact = R"({"version":1,"frozen":{"pimsel":{"at":1000}},"history":[]})";
  std::ofstream(hub.path / "hub_lock.json") << compact;

  auto again = freeze_services(hub.path, Names{"pimsel"}, clock_at(2000));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Finding nothing new to freeze is a success with an empty list, unlike unfreezing, where having
  // nothing to release is an error.
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(hub.lock_text(), compact);

  // With a new name, only that one is listed and gets the new time.
  ASSERT_EQ(freeze_services(hub.path, Names{"tarrow", "pimsel"}, clock_at(3000)), (Names{"tarrow", "tarrow-ricker"}));
  const std::map<std::string, records::Frozen> expected = {
      {"pimsel", {1000}}, {"tarrow", {3000}}, {"tarrow-ricker", {3000}}};
  EXPECT_EQ(frozen_services(hub.path), expected);
}

// Times before the epoch are held at zero. Wrapped into an unsigned 64-bit count, -5 would turn
// into 18446744073709551611, a date billions of years ahead.
TEST(FreezeServices, ClockBeforeTheEpochRecordsZero) {
  HubFolder hub;
  ASSERT_EQ(freeze_services(hub.path, Names{"db"}, clock_at(-5)), Names{"db"});
  EXPECT_EQ(frozen_services(hub.path).at("db").at, 0u);
}

TEST(FreezeServices, RefusalsChangeNothing) {
  struct Case {
    std::string what;
    Names names;
    std::string profile;  // replaces the fixture profile when not empty
    std::string message;
  };
  // In the first case a valid name comes before the refused one, which shows that names are all
  // checked before anything is written. An empty message marks the case where the profile itself
  // cannot be loaded.
  const Case cases[] = {
      {"disabled service after a known one", {"pimsel", "wendle"}, "", "this hub runs no service called `wendle`"},
      {"unknown name", {"nobody"}, "", "this hub runs no service called `nobody`"},
      {"names compare exactly", {"Pimsel"}, "", "this hub runs no service called `Pimsel`"},
      {"damaged profile", {"pimsel"}, "version: '2.0'\nkind: hub\nconfig: [\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with one freeze so that there is a lock whose text can be compared before and after.
    HubFolder hub({{"gateway", {7}}});
    if (!c.profile.empty()) std::ofstream(hub.path / "hub_config.yaml") << c.profile;
    const std::string before = hub.lock_text();
    // Both directions run on the same folder. That works because the refused freeze leaves the
    // lock as it was, so the unfreeze meets the same state.
    for (bool freezing : {true, false}) {
      auto result = freezing ? freeze_services(hub.path, c.names, clock_at(100)) : unfreeze_services(hub.path, c.names);
      ASSERT_FALSE(result.has_value());
      if (c.message.empty()) {
        // The expected text is taken from load_profile on the same folder, so the test demands
        // that the profile's error is passed on without fixing its wording.
        const auto profile_error = load_profile(hub.path);
        ASSERT_FALSE(profile_error.has_value());
        EXPECT_TRUE(std::holds_alternative<FreezeError::Message>(result.error().value));
        EXPECT_EQ(result.error().message(), profile_error.error().message());
      } else {
        EXPECT_TRUE(std::holds_alternative<FreezeError::NoSuchService>(result.error().value));
        EXPECT_EQ(result.error().message(), c.message);
      }
      EXPECT_EQ(hub.lock_text(), before);
    }
  }
}

TEST(FreezeServices, DamagedLockIsSetAsideAndANewOneHoldsTheFreeze) {
  HubFolder hub;
  std::ofstream(hub.path / "hub_lock.json") << "{ damaged";
  // The hold lasts until the test ends, so the freeze runs with the hub already held.
  auto held = hold_hub(hub.path, "zimbrel freeze");
  ASSERT_TRUE(held);
  ASSERT_EQ(freeze_services(hub.path, Names{"redis"}, clock_at(42)), Names{"redis"});
  // The damaged text survives in exactly one copy, and the new lock starts from nothing, holding
  // only the freeze just asked for.
  const auto copies = set_aside_locks(hub.path);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(file_text(copies.front()), "{ damaged");
  EXPECT_EQ(frozen_services(hub.path), (std::map<std::string, records::Frozen>{{"redis", {42}}}));
}

TEST(UnfreezeServices, ReleasesOnlyWhatIsFrozen) {
  HubFolder hub({{"pimsel", {10}}, {"tarrow", {20}}, {"tarrow-ricker", {20}}});
  // pimsel and db are known; only pimsel is frozen.
  auto released = unfreeze_services(hub.path, Names{"db", "pimsel"});
  ASSERT_TRUE(released.has_value()) << released.error().message();
  // A known name that is not frozen is skipped when another one can be released, so db is left out
  // of the result without an error.
  EXPECT_EQ(*released, Names{"pimsel"});
  EXPECT_EQ(frozen_services(hub.path),
            (std::map<std::string, records::Frozen>{{"tarrow", {20}}, {"tarrow-ricker", {20}}}));

  // Asked for alone, the same name leaves nothing to release, and the call fails with
  // NothingFrozen.
  auto alone = unfreeze_services(hub.path, Names{"db"});
  ASSERT_FALSE(alone.has_value());
  EXPECT_TRUE(std::holds_alternative<FreezeError::NothingFrozen>(alone.error().value));
  EXPECT_EQ(alone.error().message(), "nothing here is frozen");

  // The task service brings its runner along.
  EXPECT_EQ(unfreeze_services(hub.path, Names{"tarrow"}), (Names{"tarrow", "tarrow-ricker"}));
  // Releasing the last freeze drops the frozen key from the lock altogether, while the file itself
  // stays.
  EXPECT_EQ(hub.lock_text().find("\"frozen\""), std::string::npos) << hub.lock_text();
  EXPECT_TRUE(fs::exists(hub.path / "hub_lock.json"));
}

TEST(UnfreezeServices, WithoutNamesReleasesEverythingWithoutTheProfile) {
  HubFolder hub({{"zz-gone", {1}}, {"db", {2}}, {"pimsel", {3}}});
  // With the profile gone, the names can only come from the lock. That is how zz-gone, which the
  // hub does not run, can still be released.
  fs::remove(hub.path / "hub_config.yaml");
  auto released = unfreeze_services(hub.path, {});
  ASSERT_TRUE(released.has_value()) << released.error().message();
  // Released names come back in alphabetical order, not in the order they were given to the lock
  // above.
  EXPECT_EQ(*released, (Names{"db", "pimsel", "zz-gone"}));
  EXPECT_TRUE(frozen_services(hub.path).empty());

  auto again = unfreeze_services(hub.path, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "nothing here is frozen");
}

TEST(UnfreezeServices, MissingOrDamagedLockHasNothingFrozen) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "missing");
    HubFolder hub;
    if (damaged) std::ofstream(hub.path / "hub_lock.json") << "[1,";
    auto held = hold_hub(hub.path, "zimbrel unfreeze");  // as the command holds it
    ASSERT_TRUE(held);
    // The damaged text is there for the first call only by way of setup; the second call, with a
    // name, has to give the same answer whatever the first left behind.
    for (const Names& names : {Names{}, Names{"pimsel"}}) {
      auto released = unfreeze_services(hub.path, names);
      ASSERT_FALSE(released.has_value());
      EXPECT_EQ(released.error().message(), "nothing here is frozen");
    }
    // No lock is created where there was none, and the damaged one no longer stands under its
    // name.
    EXPECT_FALSE(fs::exists(hub.path / "hub_lock.json"));
  }
}

TEST(FreezeServicesInLock, KeepsEarlierTimesChecksNoNamesAndAlwaysWrites) {
  testing::ScratchFolder folder;
  records::Lock lock;
  lock.version = 1;
  lock.frozen = {{"pimsel", {100}}};
  ASSERT_TRUE(write_lock(folder.path, lock).has_value());
  // The folder holds no profile, so nothing could check these names: the unknown one is frozen at
  // 900 and pimsel keeps its 100.
  ASSERT_TRUE(freeze_services_in_lock(folder.path, Names{"pimsel", "anything"}, clock_at(900)).has_value());
  EXPECT_EQ(frozen_services(folder.path),
            (std::map<std::string, records::Frozen>{{"anything", {900}}, {"pimsel", {100}}}));

  // Nothing to add still writes the lock.
  const std::string compact = R"({"version":1,"history":[]})";
  std::ofstream(folder.path / "hub_lock.json") << compact;
  // Differs from freeze_services, which leaves the file untouched when there is nothing new. Here
  // even an empty list replaces the compact text.
  ASSERT_TRUE(freeze_services_in_lock(folder.path, {}, clock_at(900)).has_value());
  EXPECT_NE(file_text(folder.path / "hub_lock.json"), compact);

  // The parent folders are not created on the way; the file system's error is returned to the
  // caller.
  auto failed = freeze_services_in_lock(folder.path / "missing" / "hub", Names{"pimsel"}, clock_at(900));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

TEST(FrozenNotice, NamesTheFreezeTime) {
  // The time 0 still counts as frozen: being in the map decides, not the value. Names compare
  // exactly, so Pimsel gets no notice, and neither does db, which is not in the map.
  const std::map<std::string, records::Frozen> frozen = {{"pimsel", {0}}, {"tarrow", {1700000000}}};
  EXPECT_EQ(frozen_notice(frozen, "pimsel"),
            "`pimsel` is frozen since 19700101-000000 and was left on the build it runs. `zimbrel unfreeze` lets "
            "`update` move it again.");
  EXPECT_EQ(frozen_notice(frozen, "tarrow"),
            "`tarrow` is frozen since 20231114-221320 and was left on the build it runs. `zimbrel unfreeze` lets "
            "`update` move it again.");
  EXPECT_EQ(frozen_notice(frozen, "Pimsel"), std::nullopt);
  EXPECT_EQ(frozen_notice(frozen, "db"), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
