/*
 * Checks the wording of a readiness wait on rows made by hand, with no waiting and no requests.
 * ready_row_line words a single row, and wait_failure reduces the rows and the time limit to one
 * message, or to none when nothing failed.
 */
#include "cli/wait_cmd.hpp"

#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

using core::ReadyRow;

TEST(WaitReport, EachRowReadsByWhatIsKnownOfIt) {
  struct Case {
    ReadyRow row;
    ReadyLine line;
  };
  // A detail wins over the status: plenn answered 200 and still fails with its reason. Without a
  // detail the status is named, and without a status the service did not answer.
  const Case cases[] = {
      {{"pimsel", "http://localhost:2754/pimsel/ht", 200, true, std::nullopt},
       {true, "pimsel \u2014 http://localhost:2754/pimsel/ht"}},
      {{"plenn", "http://localhost:2754/.well-known/plenn", 200, false, "the well-known is not JSON"},
       {false, "plenn \u2014 http://localhost:2754/.well-known/plenn: the well-known is not JSON"}},
      {{"s3", "http://localhost:2754/rustfs/health", 503, false, std::nullopt},
       {false, "s3 \u2014 http://localhost:2754/rustfs/health answered 503"}},
      {{"tarrow", "http://localhost:2754/tarrow/ht", std::nullopt, false, std::nullopt},
       {false, "tarrow \u2014 http://localhost:2754/tarrow/ht did not answer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_row_line(c.row), c.line) << c.row.name;
}

TEST(WaitReport, TheFailureIsTheFirstDetailElseTheTimeOut) {
  const ReadyRow ready{"a", "u", 200, true, std::nullopt};
  const ReadyRow silent{"b", "u", std::nullopt, false, std::nullopt};
  const ReadyRow busy{"c", "u", 503, false, std::nullopt};
  const ReadyRow first{"d", "u", 200, false, "first detail"};
  const ReadyRow second{"e", "u", 200, false, "second detail"};

  EXPECT_EQ(wait_failure(std::vector<ReadyRow>{ready, ready}, 600), std::nullopt);
  EXPECT_EQ(wait_failure(std::vector<ReadyRow>{}, 600), std::nullopt);
  EXPECT_EQ(wait_failure(std::vector<ReadyRow>{ready, silent, busy}, 0),
            "not everything answered within 0s \u2014 `zimbrel logs` says why");
  // Row order decides, whatever the names suggest: busy has no detail and is passed over, so the
  // next row's "second detail" is the message.
  EXPECT_EQ(wait_failure(std::vector<ReadyRow>{busy, second, first}, 600), "second detail");
  EXPECT_EQ(wait_failure(std::vector<ReadyRow>{silent, first, second}, 42), "first detail");
}

}  // namespace
}  // namespace zimbrel::cli
