#include "platform/prompt.hpp"

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace zimbrel::platform {

namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;

std::expected<void, PromptError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads what is there (at least one byte); an empty answer is the end of the input.
std::expected<std::string, PromptError> read_some(int fd) {
  char buffer[32];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    if (n == 0) return std::string();
    if (errno == EINTR) continue;
    // A terminal whose other end has gone reads as an I/O error.
    if (errno == EIO) return std::string();
    return std::unexpected(PromptError{PromptError::Kind::failed, errno});
  }
}

// Puts the terminal back as it was when the guard was made.
class TerminalModeGuard {
 public:
  TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TerminalModeGuard() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

 private:
  int fd_;
  termios saved_;
};

std::optional<bool> answer_of_word(std::string_view word, bool default_yes) {
  while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
  if (word.empty()) return default_yes;
  std::string lower;
  for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  return std::nullopt;
}

// Answers from keys, with the line discipline off.
std::expected<bool, PromptError> read_key_answer(int fd, const termios& saved, bool default_yes) {
  const auto interrupt = static_cast<unsigned char>(saved.c_cc[VINTR]);
  const auto end_of_file = static_cast<unsigned char>(saved.c_cc[VEOF]);
  for (;;) {
    auto chunk = read_some(fd);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return std::unexpected(PromptError{PromptError::Kind::closed, 0});
    const std::string& keys = *chunk;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto key = static_cast<unsigned char>(keys[i]);
      if (key == kEscape) {
        // A lone Escape is the key; Escape with more behind it starts a sequence such as an arrow key.
        if (i + 1 == keys.size()) return false;
        if (keys[i + 1] == '[' || keys[i + 1] == 'O') {
          i += 2;
          while (i < keys.size() && !(keys[i] >= 0x40 && keys[i] <= 0x7e)) ++i;
        } else {
          ++i;
        }
        continue;
      }
      if (key == kCtrlC || (interrupt != _POSIX_VDISABLE && key == interrupt))
        return std::unexpected(PromptError{PromptError::Kind::interrupted, 0});
      if (key == kCtrlD || (end_of_file != _POSIX_VDISABLE && key == end_of_file))
        return std::unexpected(PromptError{PromptError::Kind::closed, 0});
      if (key == '\r' || key == '\n') return default_yes;
      if (key == 'y' || key == 'Y') return true;
      if (key == 'n' || key == 'N') return false;
    }
  }
}

// Answers from whole lines, when the input is not a terminal.
std::expected<bool, PromptError> read_line_answer(int fd, bool default_yes) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    }
    if (n == 0) {
      // A last line without its line end still answers.
      if (!line.empty())
        if (auto answer = answer_of_word(line, default_yes)) return *answer;
      return std::unexpected(PromptError{PromptError::Kind::closed, 0});
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    if (auto answer = answer_of_word(line, default_yes)) return *answer;
    line.clear();
  }
}

}  // namespace

std::string PromptError::message() const {
  switch (kind) {
    case Kind::interrupted:
      return "the question was interrupted";
    case Kind::closed:
      return "the input ended before the question was answered";
    case Kind::failed:
      break;
  }
  return std::string("the terminal could not be used: ") + std::strerror(os_error);
}

std::expected<bool, PromptError> ask_yes_no(std::string_view question, bool default_yes, PromptStreams streams) {
  std::string text = "  ";
  text += question;
  text += default_yes ? " [Y/n] " : " [y/N] ";

  termios saved{};
  const bool terminal = ::tcgetattr(streams.in, &saved) == 0;
  std::optional<TerminalModeGuard> guard;
  if (terminal) {
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // TCSANOW keeps keys typed ahead of the question.
    if (::tcsetattr(streams.in, TCSANOW, &keys) != 0)
      return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    guard.emplace(streams.in, saved);
  }

  if (auto written = write_all(streams.out, text); !written) return std::unexpected(written.error());
  auto answer = terminal ? read_key_answer(streams.in, saved, default_yes) : read_line_answer(streams.in, default_yes);
  guard.reset();
  if (!answer) {
    (void)write_all(streams.out, "\n");
    return answer;
  }
  if (terminal) {
    if (auto written = write_all(streams.out, *answer ? "yes\n" : "no\n"); !written)
      return std::unexpected(written.error());
  }
  return answer;
}

}  // namespace zimbrel::platform
