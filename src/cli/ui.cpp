#include "cli/ui.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "cli/help.hpp"
#include "platform/browser.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "platform/terminal.hpp"
#include "records/json_output.hpp"

namespace zimbrel::cli {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void write_stderr(std::string_view text) { write_to(stderr, text); }

// Writes a line of narration: the text through terminal_text, then a line end.
void write_line(std::string_view text) {
  std::string line = terminal_text(text);
  line += '\n';
  write_stderr(line);
}

void print_marked_line(std::string_view mark, std::string_view code, std::string_view text) {
  std::string line = "  ";
  line += paint(code, mark);
  line += ' ';
  line += text;
  write_line(line);
}

// What paint puts before each code: a NUL, which no path can hold and the terminal ignores.
constexpr char kOwnMark = '\0';

// The length of the program's own colour code at the start of `text` (the mark, ESC "[", the code
// and "m"), or 0 when no such code starts there.
std::size_t own_code_length(std::string_view text) {
  if (text.size() < 4 || text[0] != kOwnMark || text[1] != '\x1b' || text[2] != '[') return 0;
  const std::size_t end = text.find('m', 3);
  if (end == std::string_view::npos) return 0;
  const std::string_view code = text.substr(3, end - 3);
  for (const std::string_view own : {kBold, kDim, kRed, kGreen, kYellow, std::string_view("0")}) {
    if (code == own) return end + 1;
  }
  return 0;
}

}  // namespace

bool stderr_gets_colour() {
  // NO_COLOR (or CLICOLOR=0) keeps even a terminal free of colour.
  return platform::stderr_is_terminal() && colour_wanted(true, platform::system_environment());
}

std::string paint(std::string_view code, std::string_view text) {
  if (!stderr_gets_colour()) return std::string(text);
  return painted(code, text);
}

std::string painted(std::string_view code, std::string_view text) {
  std::string out;
  out += kOwnMark;
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += kOwnMark;
  out += "\x1b[0m";
  return out;
}

std::string terminal_text(std::string_view text, platform::LineBreaks breaks) {
  // Only the codes paint marked pass; a code that came from outside is escaped with its text.
  // Each stretch between two codes is escaped on its own, so that an unfinished sequence in it
  // cannot swallow the code after it.
  const bool colour = text.find(kOwnMark) != std::string_view::npos && stderr_gets_colour();
  std::string out;
  std::size_t stretch = 0;
  for (std::size_t at = text.find(kOwnMark); at != std::string_view::npos; at = text.find(kOwnMark, at)) {
    const std::size_t length = own_code_length(text.substr(at));
    if (length == 0) {
      ++at;
      continue;
    }
    out += platform::printable_text(text.substr(stretch, at - stretch), breaks);
    if (colour) out += text.substr(at + 1, length - 1);
    at += length;
    stretch = at;
  }
  out += platform::printable_text(text.substr(stretch), breaks);
  return out;
}

void print_ok_line(std::string_view text) { print_marked_line("\u2713", kGreen, text); }
void print_fail_line(std::string_view text) { print_marked_line("\u2717", kRed, text); }
void print_warn_line(std::string_view text) { print_marked_line("!", kYellow, text); }

void print_progress_line(std::string_view text) {
  if (platform::stderr_is_terminal()) {
    std::string line = "\r\x1b[2K  ";
    line += terminal_text(text);
    write_stderr(line);
    std::fflush(stderr);
    return;
  }
  std::string line = "  ";
  line += text;
  write_line(line);
}

void end_progress_line() {
  if (platform::stderr_is_terminal()) write_stderr("\n");
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++width;  // every byte but a continuation byte starts a character
  }
  return width;
}

void print_table(std::span<const Row> rows) {
  // The first column is filled as it is shown, escaped.
  std::vector<std::string> firsts;
  firsts.reserve(rows.size());
  std::size_t width = 0;
  for (const auto& row : rows) {
    firsts.push_back(platform::printable_text(row.first));
    width = std::max(width, display_width(firsts.back()));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string line = "  ";
    line += paint(kDim, firsts[i]);
    line.append(width - display_width(firsts[i]), ' ');
    line += "  ";
    line += rows[i].second;
    write_line(line);
  }
}

bool is_interactive() { return platform::stdin_is_terminal() && platform::stderr_is_terminal(); }

void open_in_browser(std::string_view address) {
  if (platform::open_in_browser(address) == platform::BrowserOutcome::NotWebAddress) {
    std::string text = "not opened in a browser, as it is not a web address: ";
    text += platform::printable_text(address);  // the address may come from a remote peer
    print_warn_line(text);
  }
}

std::expected<void, ErrorChain> write_stdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && std::fflush(stdout) == 0) return {};
  const int error = errno;
  return std::unexpected(stdout_write_failure(error));
}

ErrorChain stdout_write_failure(int error) {
  if (error == 0) return ErrorChain(std::string(kStdoutWriteFailed));
  return ErrorChain(std::string(kStdoutWriteFailed), {std::error_code(error, std::generic_category()).message()});
}

std::expected<void, ErrorChain> print_json(const nlohmann::json& document) {
  return write_stdout(records::json_document_text(document));
}

std::expected<void, ErrorChain> print_json(const nlohmann::ordered_json& document) {
  return write_stdout(records::json_document_text(document));
}

std::expected<void, ErrorChain> print_stdout_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_stdout(line);
}

std::expected<void, ErrorChain> print_stdout_value(std::string_view text) {
  if (!platform::stdout_is_terminal()) return print_stdout_line(text);
  return print_stdout_line(platform::printable_text(text));
}

void print_line(std::string_view text) { write_line(text); }

}  // namespace zimbrel::cli
