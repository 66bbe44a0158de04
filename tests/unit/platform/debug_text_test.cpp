#include "platform/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(zimbrel::platform::debug_quoted(c.text), c.shown) << c.text;
}

}  // namespace
