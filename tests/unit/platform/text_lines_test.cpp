#include "platform/text_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using zimbrel::platform::next_nonblank_line;
using zimbrel::platform::parse_auth_challenge_params;
using Params = std::map<std::string, std::string>;

namespace {

std::vector<std::string> all_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (auto line = next_nonblank_line(text)) lines.emplace_back(*line);
  return lines;
}

TEST(NonblankLines, SkipsBlankLinesAndTrims) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\n\r\n  b  ", {"a", "b"}},
      {"db\ngateway\n", {"db", "gateway"}},
      {"", {}},
      {"\n\n \t \r\n", {}},
      {"last without end", {"last without end"}},
      {"  inner  space kept \r\n", {"inner  space kept"}},
      {"x\r\r\ny", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_lines(c.output), c.lines) << c.output;
}

TEST(AuthChallenge, ParsesTheParameters) {
  struct Case {
    const char* text;
    Params params;
  };
  const Case cases[] = {
      {R"(realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull")",
       {{"realm", "https://auth.example/token"}, {"service", "registry.example"}, {"scope", "repository:a/b:pull"}}},
      // A comma inside a quoted value does not split it.
      {R"(realm="https://auth.example/token",scope="repository:x/y:pull,push")",
       {{"realm", "https://auth.example/token"}, {"scope", "repository:x/y:pull,push"}}},
      {R"(realm="https://a.example/t?x=1,2", service="s")", {{"realm", "https://a.example/t?x=1,2"}, {"service", "s"}}},
      // White space around a piece goes, white space inside quotes stays.
      {R"(  realm = " spaced value " ,  service=plain  )", {{"realm", " spaced value "}, {"service", "plain"}}},
      // Backslash escapes inside a quoted string.
      {R"(realm="a\"b\\c",x="y")", {{"realm", "a\"b\\c"}, {"x", "y"}}},
      // A piece without "=" is skipped.
      {R"(realm="r",garbage,service="s")", {{"realm", "r"}, {"service", "s"}}},
      // A later duplicate replaces the earlier value.
      {R"(realm="one",realm="two")", {{"realm", "two"}}},
      {R"(error="insufficient_scope",realm="r")", {{"error", "insufficient_scope"}, {"realm", "r"}}},
      {R"(realm="unterminated, still")", {{"realm", "unterminated, still"}}},
      // What follows a closing quote up to the next comma is not part of the value.
      {R"(realm="a" trailing,service="s")", {{"realm", "a"}, {"service", "s"}}},
      {"", {}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_challenge_params(c.text), c.params) << c.text;
}

}  // namespace
