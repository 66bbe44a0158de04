#pragma once

// Questions asked on the terminal. The answer is read key by key with the terminal's line
// discipline switched off for the question, and the terminal is put back as it was afterwards.

#include <expected>
#include <string>
#include <string_view>

#include <unistd.h>

namespace zimbrel::platform {

struct PromptError {
  enum class Kind {
    interrupted,  // Ctrl-C at the question
    closed,       // the input ended (Ctrl-D, or the terminal went away)
    failed,       // reading or writing the terminal failed
  };
  Kind kind = Kind::failed;
  int os_error = 0;  // errno, for failed

  std::string message() const;
};

// Where a question is written and its answer read.
struct PromptStreams {
  int in = STDIN_FILENO;
  int out = STDERR_FILENO;
};

// Writes "  {question} [y/N] " (or "[Y/n]" when the default is yes) and waits for one answer:
// y or n (either case), Enter for the default, Escape for no. The chosen answer is written after
// the question ("yes" or "no") with a line end. Ctrl-C answers `interrupted`, Ctrl-D or the end of
// the input `closed`. When the input is not a terminal, a whole line is read instead: an empty
// line is the default, "y"/"yes" and "n"/"no" (either case) answer, anything else asks again.
std::expected<bool, PromptError> ask_yes_no(std::string_view question, bool default_yes, PromptStreams streams = {});

}  // namespace zimbrel::platform
