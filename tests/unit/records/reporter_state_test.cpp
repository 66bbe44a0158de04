/*
 * Checks that a reporter state survives being written as pretty JSON and read back, that the
 * writer keeps one key order, and that the reader takes keys in another order but refuses a text
 * that lacks one.
 */
#include "records/reporter_state.hpp"

#include <gtest/gtest.h>

#include "records/json_documents.hpp"

namespace zimbrel::records {
namespace {

TEST(ReporterState, RoundTripsThroughItsPrettyText) {
  // The second row shows that empty texts are values and do not count as missing.
  const std::vector<ReporterState> table{
      {"reporter-client", "rt-\xC3\xA9\"\\\n", "grant-1"},
      {"", "", ""},
  };
  for (const auto& state : table) {
    const std::string text = reporter_state_text(state);
    const auto back = parse_reporter_state(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, state);
  }
}

TEST(ReporterState, IsWrittenInDeclaredOrderWithoutAFinalLineFeed) {
  EXPECT_EQ(reporter_state_text({"c", "r", "s"}),
            "{\n  \"client_id\": \"c\",\n  \"refresh_token\": \"r\",\n  \"seeded_from\": \"s\"\n}");
}

TEST(ReporterState, ReadsItsKeysInAnyOrderAndDropsOthers) {
  const auto state = parse_reporter_state(R"({"other":12,"seeded_from":"","refresh_token":"r","client_id":"c"})");
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_EQ(*state, (ReporterState{"c", "r", ""}));
  // Two keys are missing and the first in declared order is named; column 17 is the closing brace.
  const auto missing = parse_reporter_state(R"({"client_id":"c"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing field `refresh_token` at line 1 column 17");
}

}  // namespace
}  // namespace zimbrel::records
