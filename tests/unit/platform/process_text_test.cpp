/*
 * Checks the functions that make text from child processes and other outside sources fit to show.
 * They build up from removing escape sequences and replacing invalid UTF-8 to making text
 * printable and reducing a redrawn line to its last state. Most tests are tables of input and
 * expected text, with a name that identifies the failing row.
 */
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
  // A sequence goes as a whole, with its parameters or title, while the text between two sequences
  // stays. One cut off by the end of the input is dropped too.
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
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but valid beginning counts as one error: e2 82 before "z" gives one mark. In ed a0
  // 80 the second byte may not follow the first, so each of the three bytes gets its own.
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

// Texts a hostile file, image or server could hand over, as they may reach a terminal.
TEST(PrintableText, NothingATerminalWouldObeyGetsThrough) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in as many hex digits as follow: "\x9b"
  // "2J" written as one would read the 2 as part of the escape. The text with a zero byte needs an
  // explicit length, or it would end there.
  const TextCase cases[] = {
      {"plain text stays", "plain text, \xc3\xa9 \xe2\x9c\x93", "plain text, \xc3\xa9 \xe2\x9c\x93"},
      {"colour and window title", "red\x1b[31m text\x1b]0;title\x07!", "red text!"},
      {"screen clear and cursor home", "a\x1b[2J\x1b[Hb\x1b" "c", "ab"},
      {"title ended by ESC backslash", "x\x1b]2;owned\x1b\\y", "xy"},
      {"line breaks and tabs become spaces", "two\nlines\tand\rreturn", "two lines and return"},
      {"other C0 controls and DEL", std::string("bell\x07 nul\x00 bs\x08 del\x7f", 20), "bell nul bs del"},
      {"C1 CSI as UTF-8", "c1 \xc2\x9b" "31m csi", "c1 31m csi"},
      {"every C1 control as UTF-8", "<\xc2\x80\xc2\x90\xc2\x9d\xc2\x9f>", "<>"},
      {"U+00A0 is not a control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"raw 8-bit CSI", "raw \x9b" "2J", "raw " + r + "2J"},
      {"raw 8-bit OSC and ST", "\x9d" "0;t\x9c", r + "0;t" + r},
      {"invalid byte", "bad \xff byte", "bad " + r + " byte"},
      {"escape at the end", "end\x1b", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.want) << c.name;

  // With line breaks kept, "\r\n" becomes a single line feed and the tab stays, while escape
  // sequences and C1 controls still go.
  EXPECT_EQ(printable_text("one\r\ntwo\tx\x1b[2J\n\xc2\x9b", LineBreaks::kept), "one\ntwo\tx\n");
}

TEST(CleanOutputLine, ShowsWhatTheTerminalWouldKeep) {
  // Trailing carriage returns do not count as a redraw: "x\r\r" gives "x" and not an empty line.
  // Otherwise only what follows the last one remains, as in "10%\r50%\r100%".
  const TextCase cases[] = {
      {"carriage return before the line end", "boom\r", "boom"},
      {"redrawn progress keeps the last state", "10%\r50%\r100%", "100%"},
      {"redraw wrapped in colour", "\x1b[33mwait\x1b[0m\r\x1b[32mdone\x1b[0m", "done"},
      {"several trailing carriage returns", "x\r\r", "x"},
      {"invalid bytes replaced after stripping", "\x1b[1m\xffok", "\xEF\xBF\xBDok"},
      {"C1 controls go, raw or as UTF-8", "a\xc2\x9b" "1m\x9b" "b", "a1m\xEF\xBF\xBD" "b"},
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
