/*
 * Checks five comparisons of a version's number list against a bound, from one table that gives
 * the expected answer of each.
 */
#include "records/version_bound.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zimbrel::records {
namespace {

struct Case {
  std::vector<std::uint64_t> v;
  std::vector<std::uint64_t> b;
  bool at_least, at_most, prefix, above, below;
};

TEST(VersionBound, ComparesPartsAsNumbersAndShorterListsAsSmaller) {
  // Parts are compared from the left, and when one list runs out the longer is greater: 1.4.2 is
  // above 1.4 and still has it as prefix. 10.0 beats 9.5, which a text comparison would reverse.
  // The last row differs by one near 2^64, where doubles would be equal.
  const std::vector<Case> table{
      {{1, 4, 2}, {1, 4}, true, false, true, true, false},
      {{1, 4}, {1, 4, 0}, false, true, false, false, true},
      {{2, 0}, {1, 99}, true, false, false, true, false},
      {{2, 0}, {2}, true, false, true, true, false},
      {{10, 0}, {9, 5}, true, false, false, true, false},
      {{1, 4}, {1, 4}, true, true, true, false, false},
      {{1, 3, 9}, {1, 4}, false, true, false, false, true},
      {{3}, {}, true, false, true, true, false},
      {{}, {}, true, true, true, false, false},
      {{}, {1}, false, true, false, false, true},
      {{18446744073709551615u}, {18446744073709551614u}, true, false, false, true, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.v) + " against " + ::testing::PrintToString(c.b));
    EXPECT_EQ(version_at_least(c.v, c.b), c.at_least);
    EXPECT_EQ(version_at_most(c.v, c.b), c.at_most);
    EXPECT_EQ(version_has_prefix(c.v, c.b), c.prefix);
    EXPECT_EQ(version_above(c.v, c.b), c.above);
    EXPECT_EQ(version_below(c.v, c.b), c.below);
  }
}

}  // namespace
}  // namespace zimbrel::records
