#pragma once

// Questions asked on the terminal. The answer is read key by key with the terminal's line
// discipline switched off for the question, and the terminal is put back as it was afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>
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

// The questions below all read keys with the line discipline off: Ctrl-C answers `interrupted`,
// Ctrl-D or the end of the input `closed`. They need a terminal; on anything else they fail.

// "  {message} ({default}): " and a line of text, echoed as typed (Backspace deletes). An empty
// answer takes the default when there is one. With `hidden` nothing of the answer is shown.
std::expected<std::string, PromptError> ask_line(std::string_view message, const std::optional<std::string>& fallback,
                                                 bool hidden = false, PromptStreams streams = {});

// A whole number from 0 to 65535; anything else is refused with a line and asked again.
std::expected<std::uint16_t, PromptError> ask_port_number(std::string_view message, std::uint16_t fallback,
                                                          PromptStreams streams = {});

// One of the options: the arrows move, typing filters (Backspace deletes from the filter), Enter
// picks. `start` is where the cursor starts; `page` rows are shown at a time.
std::expected<std::size_t, PromptError> ask_select(std::string_view message, const std::vector<std::string>& options,
                                                   std::size_t start, std::string_view help, std::size_t page = 7,
                                                   PromptStreams streams = {});

// Any of the options, in option order: space picks or drops the one under the cursor, the right
// arrow picks all that the filter shows, the left arrow drops all; Enter ends.
std::expected<std::vector<std::size_t>, PromptError> ask_multi_select(std::string_view message,
                                                                      const std::vector<std::string>& options,
                                                                      const std::vector<std::size_t>& chosen,
                                                                      std::string_view help, std::size_t page = 7,
                                                                      PromptStreams streams = {});

}  // namespace zimbrel::platform
