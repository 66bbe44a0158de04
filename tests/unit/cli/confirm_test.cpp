/*
 * Drives confirm_or_refuse through the process's real standard input and standard error, which a
 * guard points at a pipe or a pseudo-terminal and puts back afterwards. The outcome is flattened
 * to an optional error text, so success and each refusal are compared in the same way. Where a
 * question is expected, the call runs on a second thread while the test reads the prompt and types
 * the answer from the other end of the terminal.
 */
#include "cli/confirm.hpp"

#include <unistd.h>

#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../platform/pty_driver.hpp"

namespace zimbrel::cli {
namespace {

using testing::PtyDriver;

// Puts a descriptor of this process on another file for the guard's lifetime.
class Redirect {
 public:
  // The old descriptor must be copied before dup2 replaces it. Members are initialised before the
  // constructor body runs, which gives that order.
  Redirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) { ::dup2(target, fd); }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// Success becomes nullopt rather than an empty text, so an error without words could not pass for
// it.
std::optional<std::string> error_text(const std::expected<void, platform::ErrorChain>& result) {
  if (result) return std::nullopt;
  return result.error().alternate_text();
}

TEST(ConfirmOrRefuse, YesConfirmsWithoutAsking) {
  // Not a terminal, and nothing to read: with yes no question is asked.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[1]);
  Redirect input(STDIN_FILENO, in[0]);
  EXPECT_EQ(error_text(confirm_or_refuse(true, "Write the files again?")), std::nullopt);
  ::close(in[0]);
}

TEST(ConfirmOrRefuse, WithoutTerminalAsksForYes) {
  PtyDriver pty;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[1]);
  {
    // Standard error is a terminal but standard input is piped: no question.
    Redirect input(STDIN_FILENO, in[0]);
    Redirect err(STDERR_FILENO, pty.terminal());
    EXPECT_EQ(error_text(confirm_or_refuse(false, "Write the files again?")), "pass --yes to confirm");
  }
  {
    // Standard input is a terminal but standard error is not.
    Redirect input(STDIN_FILENO, pty.terminal());
    Redirect err(STDERR_FILENO, in[0]);
    EXPECT_EQ(error_text(confirm_or_refuse(false, "Write the files again?")), "pass --yes to confirm");
  }
  ::close(in[0]);
}

struct TerminalCase {
  const char* name;
  std::string keys;
  std::optional<std::string> error;
};

class ConfirmOnTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ConfirmOnTerminal, AsksWithDefaultNo) {
  const TerminalCase& c = GetParam();
  PtyDriver pty;
  std::expected<void, platform::ErrorChain> result;
  {
    Redirect input(STDIN_FILENO, pty.terminal());
    Redirect err(STDERR_FILENO, pty.terminal());
    // The call blocks until a key arrives, so it needs its own thread. The prompt is awaited
    // before typing, and the result is collected inside this scope because the redirected
    // descriptors belong to the whole process.
    auto asked = std::async(std::launch::async, [] { return confirm_or_refuse(false, "Write the files again?"); });
    pty.read_until("  Write the files again? [y/N] ");
    pty.type(c.keys);
    result = asked.get();
  }
  EXPECT_EQ(error_text(result), c.error);
}

INSTANTIATE_TEST_SUITE_P(ConfirmOrRefuse, ConfirmOnTerminal,
                         ::testing::Values(TerminalCase{"Yes", "y", std::nullopt},
                                           TerminalCase{"No", "n", "left alone"},
                                           TerminalCase{"EnterIsNo", "\r", "left alone"},
                                           TerminalCase{"Interrupted", "\x03", "the question was interrupted"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::cli
