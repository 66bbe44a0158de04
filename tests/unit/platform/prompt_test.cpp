/*
 * Drives the questions of the prompt through a pseudo-terminal, and for yes or no also through
 * plain pipes. A question blocks until it is answered, so on the terminal it runs in a std::async
 * task while the test acts as the user: it waits for the question to appear, types keys, then
 * collects the answer and checks what the terminal shows. Tables of cases supply the keys and
 * expected answers; separate tests cover the terminal mode, a hang-up and the error texts.
 */
#include "platform/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_driver.hpp"

namespace zimbrel::platform {
namespace {

using testing::PtyDriver;

struct KeyCase {
  const char* name;
  bool default_yes;
  std::string keys;
  std::optional<bool> answer;                 // nullopt: the question fails
  PromptError::Kind error = PromptError::Kind::failed;
  const char* shown_after;                    // what the terminal shows after the question
};

class KeyAnswers : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyAnswers, AnswerAndWhatTheTerminalShows) {
  const KeyCase& c = GetParam();
  PtyDriver pty;
  auto asked = std::async(std::launch::async, [&] {
    return ask_yes_no("Delete the data?", c.default_yes, {pty.terminal(), pty.terminal()});
  });
  const std::string question = c.default_yes ? "  Delete the data? [Y/n] " : "  Delete the data? [y/N] ";
  // Typing starts only once the question is visible. By then echo is off, as the terminal mode
  // test checks, so the keys cannot show up in the output compared below.
  pty.read_until(question);
  pty.type(c.keys);
  const auto answer = asked.get();
  if (c.answer) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, *c.answer);
  } else {
    ASSERT_FALSE(answer.has_value()) << "answered " << *answer;
    EXPECT_EQ(answer.error().kind, c.error);
  }
  const std::string shown = pty.read_until(question + c.shown_after);
  // The keys themselves are not echoed: only the question and the chosen word.
  EXPECT_EQ(shown, question + c.shown_after);
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, KeyAnswers,
    ::testing::Values(KeyCase{"LowerYes", false, "y", true, {}, "yes\n"},
                      KeyCase{"UpperNoOverDefaultYes", true, "N", false, {}, "no\n"},
                      KeyCase{"EnterTakesDefaultNo", false, "\r", false, {}, "no\n"},
                      KeyCase{"EnterTakesDefaultYes", true, "\r", true, {}, "yes\n"},
                      KeyCase{"OtherKeysAreIgnored", false, "x7 Y", true, {}, "yes\n"},
                      KeyCase{"LoneEscapeIsNo", true, "\x1b", false, {}, "no\n"},
                      KeyCase{"ArrowKeyIsNotEscape", false, "\x1b[Ay", true, {}, "yes\n"},
                      KeyCase{"CtrlCInterrupts", true, "\x03", std::nullopt, PromptError::Kind::interrupted, "\n"},
                      KeyCase{"CtrlDEndsTheInput", true, "\x04", std::nullopt, PromptError::Kind::closed, "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prompt, TerminalModeIsPutBackAfterTheAnswer) {
  PtyDriver pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &before), 0);
  // The terminal has to start in line mode, or the comparison at the end would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  auto asked = std::async(std::launch::async, [&] { return ask_yes_no("Go on?", false, {pty.terminal(), pty.terminal()}); });
  pty.read_until("[y/N] ");
  termios during{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &during), 0);
  // With ISIG off, Ctrl-C reaches the prompt as a byte and raises no signal, so the prompt gets
  // the chance to restore the mode.
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  pty.type("\x03");
  // get waits for the question to return, so the mode read next is the one it left behind. An
  // interrupted question has to restore it too.
  ASSERT_FALSE(asked.get().has_value());
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // VMIN governs reads outside line mode, so it is compared as well as the flags.
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST(Prompt, HungUpTerminalEndsTheQuestion) {
  PtyDriver pty;
  auto asked = std::async(std::launch::async, [&] { return ask_yes_no("Go on?", true, {pty.terminal(), pty.terminal()}); });
  pty.read_until("[Y/n] ");
  pty.close_keyboard();
  const auto answer = asked.get();
  ASSERT_FALSE(answer.has_value());
  // A terminal that goes away counts as the end of the input and not as a failure of the terminal.
  EXPECT_EQ(answer.error().kind, PromptError::Kind::closed);
}

struct LineCase {
  const char* name;
  bool default_yes;
  std::string input;
  std::optional<bool> answer;
};

class LineAnswers : public ::testing::TestWithParam<LineCase> {};

// Without a terminal the answer is a line; what is not an answer is skipped, the end of input fails.
TEST_P(LineAnswers, FromAPipe) {
  const LineCase& c = GetParam();
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The input is written in full before anyone reads it, which works because these few bytes fit
  // into the pipe's buffer. Closing the write end then lets the prompt see the end of the input.
  ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
  ::close(in[1]);
  const auto answer = ask_yes_no("Go on?", c.default_yes, {in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  char buffer[128];
  const ssize_t n = ::read(out[0], buffer, sizeof buffer);
  ::close(out[0]);
  ASSERT_GT(n, 0);
  // The question is exactly 15 characters long; what was written after it is not compared.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).substr(0, 15),
            c.default_yes ? "  Go on? [Y/n] " : "  Go on? [y/N] ");
  if (c.answer) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, *c.answer);
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, PromptError::Kind::closed);
  }
}

// Blanks and case do not matter, and a last line counts without its line feed. "maybe" is passed
// over and the "y" on the next line answers, whereas after "what" nothing follows, so the question
// fails as closed.
INSTANTIATE_TEST_SUITE_P(Prompt, LineAnswers,
                         ::testing::Values(LineCase{"Yes", false, "yes\n", true},
                                           LineCase{"UpperNo", true, " NO \r\n", false},
                                           LineCase{"EmptyLineIsTheDefault", true, "\n", true},
                                           LineCase{"NonAnswerIsSkipped", false, "maybe\ny\n", true},
                                           LineCase{"NothingAtAll", false, "", std::nullopt},
                                           LineCase{"LastLineWithoutLineEnd", false, "y", true},
                                           LineCase{"LastLineNotAnAnswer", true, "what", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The keys of a list question: arrows round the shown rows, typing filters and puts the cursor on
// the first row, Backspace widens the filter again.
struct SelectCase {
  const char* name;
  std::size_t start;
  std::string keys;
  std::size_t answer;
};

class SelectAnswers : public ::testing::TestWithParam<SelectCase> {};

// The capital W lets the filter cases show that case is ignored: "w" leaves rows 1 and 3, "wr"
// only row 3. Answers are indices into this list and not into the filtered rows.
const std::vector<std::string> kServices{"pimsel", "wendle", "cobbard", "Wrenfold"};

TEST_P(SelectAnswers, KeysMoveAndFilter) {
  const SelectCase& c = GetParam();
  PtyDriver pty;
  auto asked = std::async(std::launch::async, [&] {
    return ask_select("Service", kServices, c.start, "pick one", 7, {pty.terminal(), pty.terminal()});
  });
  // The hint ends the part that is waited for, so the keys are sent only after the list question
  // has begun to draw.
  pty.read_until("pick one\n");
  pty.type(c.keys);
  const auto answer = asked.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, c.answer);
  // Once answered, the question is shown as one line with the chosen name.
  pty.read_until("  Service: " + kServices[c.answer] + "\n");
}

// In "zz\r\x7f\x7f\x1b[B\r" nothing matches "zz", so the first Enter is ignored; two Backspaces
// bring back the four rows with the cursor on the first, and one step down gives 1. A start past
// the end, such as 9, falls back to row 0.
INSTANTIATE_TEST_SUITE_P(
    Prompt, SelectAnswers,
    ::testing::Values(SelectCase{"EnterTakesTheStart", 2, "\r", 2},
                      SelectCase{"StartPastTheEndIsTheFirst", 9, "\r", 0},
                      SelectCase{"UpFromTheFirstWrapsToTheLast", 0, "\x1b[A\r", 3},
                      SelectCase{"DownFromTheLastWrapsToTheFirst", 3, "\x1b[B\r", 0},
                      SelectCase{"FilterIgnoresCaseAndResetsTheCursor", 2, "wr\r", 3},
                      SelectCase{"ArrowsMoveAmongTheFilteredRows", 0, "w\x1b[B\r", 3},
                      SelectCase{"EnterWithNothingShownWaits", 0, "zz\r\x7f\x7f\x1b[B\r", 1},
                      SelectCase{"BackspaceWidensTheFilter", 0, "wr\x7f\x1b[B\r", 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct MultiCase {
  const char* name;
  // May be out of order and hold indices past the end of the list; the answer is sorted and leaves
  // those out.
  std::vector<std::size_t> chosen;
  std::string keys;
  std::vector<std::size_t> answer;
  const char* shown;  // the names after the question
};

class MultiSelectAnswers : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiSelectAnswers, SpacePicksArrowsPickAllOrNone) {
  const MultiCase& c = GetParam();
  PtyDriver pty;
  auto asked = std::async(std::launch::async, [&] {
    return ask_multi_select("Services", kServices, c.chosen, "space picks", 7, {pty.terminal(), pty.terminal()});
  });
  pty.read_until("space picks\n");
  pty.type(c.keys);
  const auto answer = asked.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, c.answer);
  pty.read_until(std::string("  Services: ") + c.shown + "\n");
}

// Space toggles the row under the cursor and does not go into the filter. Right picks only the
// rows shown, so "w" gives 1 and 3, while Left drops the hidden picks as well. In the last case
// the emptied filter shows four rows again, and Up wraps from the first to row 3.
INSTANTIATE_TEST_SUITE_P(
    Prompt, MultiSelectAnswers,
    ::testing::Values(MultiCase{"EnterKeepsTheChosen", {2, 0, 9}, "\r", {0, 2}, "pimsel, cobbard"},
                      MultiCase{"SpaceTogglesUnderTheCursor", {0}, " \x1b[B \r", {1}, "wendle"},
                      MultiCase{"SpaceIsNotFiltered", {}, "w\x1b[B \r", {3}, "Wrenfold"},
                      MultiCase{"RightPicksWhatTheFilterShows", {}, "w\x1b[C\r", {1, 3}, "wendle, Wrenfold"},
                      MultiCase{"LeftDropsAllEvenUnshown", {0, 1}, "w\x1b[D\r", {}, ""},
                      MultiCase{"BackspaceWidensTheFilter", {}, "wr\x7f\x7f\x1b[A \r", {3}, "Wrenfold"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prompt, ErrorTexts) {
  EXPECT_EQ((PromptError{PromptError::Kind::interrupted, 0}.message()), "the question was interrupted");
  EXPECT_EQ((PromptError{PromptError::Kind::closed, 0}.message()), "the input ended before the question was answered");
  // Only this kind adds the system's text for the error number; the other two have fixed messages.
  EXPECT_EQ((PromptError{PromptError::Kind::failed, EBADF}.message()), "the terminal could not be used: Bad file descriptor");
}

}  // namespace
}  // namespace zimbrel::platform
