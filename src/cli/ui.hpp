#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/error_chain.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

using platform::ErrorChain;

// Colour codes.
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kDim = "2";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";

// A two-column table row: first column, second column (which may carry colour codes).
using Row = std::pair<std::string, std::string>;

// Whether what goes to standard error is painted: it is a terminal, and NO_COLOR (or CLICOLOR=0)
// does not ask for no colour.
bool stderr_gets_colour();
// Wraps `text` in the escape codes of `code` when standard error gets colour (tested at each
// call); otherwise answers the text unchanged. Each code is marked as the program's own (a NUL
// before it, which no path holds and the terminal ignores), so that the printers let it through
// while they remove every other escape.
std::string paint(std::string_view code, std::string_view text);
// The same wrapping, without the test: for callers that asked once for many texts.
std::string painted(std::string_view code, std::string_view text);

// The text as it may reach the terminal: whatever came from outside (paths, engine lines, names,
// errors quoting them) escaped as platform::printable_text does, the colours paint set kept when
// standard error gets colour. Every printer below writes its text through it.
std::string terminal_text(std::string_view text, platform::LineBreaks breaks = platform::LineBreaks::as_spaces);

// "  ✓ text", "  ✗ text", "  ! text" on standard error, only the mark painted.
void print_ok_line(std::string_view text);
void print_fail_line(std::string_view text);
void print_warn_line(std::string_view text);

// On a terminal rewrites the current line with "  text" and leaves the cursor on it; elsewhere
// writes "  text" as a line of its own.
void print_progress_line(std::string_view text);
// Ends a run of progress lines: a line end on a terminal, nothing elsewhere.
void end_progress_line();

// Two columns on standard error: two spaces, the first column dim and filled to the widest first
// column (counted in characters, not bytes), two spaces, the second column.
void print_table(std::span<const Row> rows);

// True when standard input and standard error are both terminals: prompts are allowed.
bool is_interactive();

// Hands a web address to the desktop's browser, without waiting and without failing. An address
// that is not an absolute http or https URL is not opened; a warning names it instead.
void open_in_browser(std::string_view address);

// What is written on standard output is for scripts: a write or a flush that fails ends the
// command with this error, whatever wrote it.
inline constexpr std::string_view kStdoutWriteFailed = "could not write to standard output";
// The error for a failed write with the system's error number (none when it is 0).
ErrorChain stdout_write_failure(int error);

// The text as it is on standard output, flushed.
std::expected<void, ErrorChain> write_stdout(std::string_view text);

// The document with two-space indentation and a line end, on standard output; C0 and C1 controls
// in its strings are written as escapes.
std::expected<void, ErrorChain> print_json(const nlohmann::json& document);
std::expected<void, ErrorChain> print_json(const nlohmann::ordered_json& document);

// The text and a line end on standard output.
std::expected<void, ErrorChain> print_stdout_line(std::string_view text);
// The same for a text from outside (a path): as it is into a pipe or a file, for scripts; escaped
// as terminal_text escapes it when standard output is a terminal.
std::expected<void, ErrorChain> print_stdout_value(std::string_view text);

// The text and a line end on standard error, in one write; a bare line end for an empty text.
// A line feed inside the text is written as a space: one call, one line.
void print_line(std::string_view text = {});

// The number of characters (code points) of a UTF-8 text, which is how wide the table counts it.
std::size_t display_width(std::string_view text);

}  // namespace zimbrel::cli
