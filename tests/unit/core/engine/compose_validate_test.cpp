/*
 * Checks that the output of a compose check is split into its non-blank lines, trimmed and in
 * order; blank output gives an empty list, and a missing last line end loses nothing.
 */
#include "core/engine/compose_validate.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

TEST(ComposeCheckLines, KeepsNonBlankLinesTrimmedInOrder) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n \n\t\n", {}},
      {"one line", {"one line"}},
      {"  services.web: bad  \r\n\n  second\t\nthird\n", {"services.web: bad", "second", "third"}},
      {"\nlast without end", {"last without end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_check_lines(c.output), c.lines) << c.output;
}

}  // namespace
}  // namespace zimbrel::core
