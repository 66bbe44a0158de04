/*
 * Checks that reading frozen services yields none when the lock is absent or damaged, and that
 * seconds since 1970 become UTC text.
 */
#include "core/freeze.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/lock.hpp"
#include "unit/core/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

TEST(FrozenServices, ReadFromTheLockWithoutTouchingIt) {
  testing::ScratchFolder folder;
  EXPECT_TRUE(frozen_services(folder.path).empty());
  records::Lock lock;
  lock.version = 1;
  lock.frozen = {{"pimsel", {1700000000}}, {"tarrow", {5}}};
  ASSERT_TRUE(write_lock(folder.path, lock).has_value());
  EXPECT_EQ(frozen_services(folder.path), lock.frozen);
  std::ofstream(folder.path / "hub_lock.json") << "{ damaged";
  // A damaged lock reads as no frozen services, and the read must neither delete it nor set it
  // aside.
  EXPECT_TRUE(frozen_services(folder.path).empty());
  EXPECT_TRUE(fs::exists(folder.path / "hub_lock.json"));
  EXPECT_TRUE(set_aside_locks(folder.path).empty());
}

TEST(FrozenServices, UtcTimestamps) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  // The UINT64_MAX row has a twelve-digit year, 584554051223, so the year must not be cut to four
  // digits.
  const Case cases[] = {
      {0, "19700101-000000"},
      {951782400, "20000229-000000"},
      {1700000000, "20231114-221320"},
      {4102444799, "20991231-235959"},
      {UINT64_MAX, "5845540512231109-070015"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace zimbrel::core
