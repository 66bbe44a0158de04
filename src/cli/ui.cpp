#include "cli/ui.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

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

void print_marked_line(std::string_view mark, std::string_view code, std::string_view text) {
  std::string line = "  ";
  line += paint(code, mark);
  line += ' ';
  line += text;
  line += '\n';
  write_stderr(line);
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
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

void print_ok_line(std::string_view text) { print_marked_line("\u2713", kGreen, text); }
void print_fail_line(std::string_view text) { print_marked_line("\u2717", kRed, text); }
void print_warn_line(std::string_view text) { print_marked_line("!", kYellow, text); }

void print_progress_line(std::string_view text) {
  if (platform::stderr_is_terminal()) {
    std::string line = "\r\x1b[2K  ";
    line += text;
    write_stderr(line);
    std::fflush(stderr);
    return;
  }
  std::string line = "  ";
  line += text;
  line += '\n';
  write_stderr(line);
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
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, display_width(row.first));
  for (const auto& row : rows) {
    std::string line = "  ";
    line += paint(kDim, row.first);
    line.append(width - display_width(row.first), ' ');
    line += "  ";
    line += row.second;
    line += '\n';
    write_stderr(line);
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

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_stderr(line);
}

}  // namespace zimbrel::cli
