/*
 * Checks that new_needs_lines takes names of databases, buckets and secrets, in that order, and
 * gives one comma-separated line for each list that is not empty.
 */
#include "cli/regenerate_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

using ::testing::ElementsAre;

TEST(NewNeedsLines, OneLinePerKindThatHasNamesInTheirOrder) {
  EXPECT_TRUE(new_needs_lines({}).empty());
  EXPECT_THAT(new_needs_lines({{"pimsel_search", "cobbard_main"}, {}, {"secrets/pimsel.hook"}}),
              ElementsAre("new database: pimsel_search, cobbard_main", "new secret: secrets/pimsel.hook"));
  EXPECT_THAT(new_needs_lines({{}, {"pimselimages"}, {}}), ElementsAre("new bucket: pimselimages"));
}

}  // namespace
}  // namespace zimbrel::cli
