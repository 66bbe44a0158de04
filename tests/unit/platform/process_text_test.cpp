#include "platform/process_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::platform {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(StripEscapeSequences, RemovesSequencesAndKeepsText) {
  const TextCase cases[] = {
      {"colour", "\x1b[1;32mgreen\x1b[0m text", "green text"},
      {"cursor and erase", "\x1b[2K\x1b[1Gline", "line"},
      {"title ended by bell", "\x1b]0;title\x07" "after", "after"},
      {"title ended by string terminator", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"charset designation", "\x1b(Bplain", "plain"},
      {"keypad mode", "\x1b=keys\x1b>", "keys"},
      {"bell and backspace dropped, tab kept", "a\x07\x08\tb", "a\tb"},
      {"unfinished sequence at the end", "text\x1b[3", "text"},
      {"lone escape at the end", "text\x1b", "text"},
      {"multibyte text untouched", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escape_sequences(c.in), c.want) << c.name;
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"ascii", "plain", "plain"},
      {"two, three and four bytes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"overlong lead", "\xc0\xafz", r + r + "z"},
      {"truncated at the end", "ab\xe2\x82", "ab" + r},
      {"truncated before ascii", "\xe2\x82z", r + "z"},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"invalid lead byte", "\xff", r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.name;
}

TEST(CleanOutputLine, ShowsWhatTheTerminalWouldKeep) {
  const TextCase cases[] = {
      {"carriage return before the line end", "boom\r", "boom"},
      {"redrawn progress keeps the last state", "10%\r50%\r100%", "100%"},
      {"redraw wrapped in colour", "\x1b[33mwait\x1b[0m\r\x1b[32mdone\x1b[0m", "done"},
      {"several trailing carriage returns", "x\r\r", "x"},
      {"invalid bytes replaced after stripping", "\x1b[1m\xffok", "\xEF\xBF\xBDok"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_output_line(c.in), c.want) << c.name;
}

TEST(TrimAscii, TrimsBothEnds) {
  EXPECT_EQ(trim_ascii("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii(" \n "), "");
  EXPECT_EQ(trim_ascii("x"), "x");
}

}  // namespace
}  // namespace zimbrel::platform
