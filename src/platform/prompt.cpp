/*
 * Asks questions on a terminal by switching off line editing, echo and signal keys, reading raw
 * bytes and writing its own echo. The yes/no question scans those bytes directly and falls back to
 * whole lines when the input is no terminal. The other questions pull decoded keys from a reader
 * whose lifetime is the time the terminal stays in key mode. A list question loops: build the
 * block from the cursor and filter, redraw it in place, take one key, change the state. Errors
 * travel back as values, and destructors restore the terminal on those paths too.
 */
#include "platform/prompt.hpp"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zimbrel::platform {

namespace {

constexpr unsigned char kEscape = 0x1b;
// With ISIG and ICANON off, the terminal delivers Ctrl-C and Ctrl-D as these plain bytes, so the
// readers must look for them themselves.
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;

// Loops because write may take only part of the text, and a signal may stop it before anything is
// written. Empty text succeeds without a system call.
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
  // One read may bring several keys, such as an arrow sequence or text typed ahead, so callers
  // must be ready for more than one key in an answer.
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
  // A destructor cannot report an error, so the result of the call is dropped.
  ~TerminalModeGuard() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  // A copy would restore the terminal a second time when it was destroyed, at a moment of its own.
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

 private:
  int fd_;
  termios saved_;
};

// Blank input gives the default, and nullopt means the word is no answer. The trimming also takes
// the carriage return of a CRLF line: " Yes\r" becomes "yes" and gives true, while "maybe" gives
// nullopt.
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
  // The user may have bound interrupt and end of file to other keys, so the saved settings are
  // asked as well as the fixed Ctrl-C and Ctrl-D.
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
          // Skips to the final byte, which lies in 0x40 to 0x7e. For Escape, '[', 'A' the index
          // goes from 0 to 2, stops on 'A', and the loop's own step passes it. Without this,
          // letters inside a sequence would be taken as keys.
          i += 2;
          while (i < keys.size() && !(keys[i] >= 0x40 && keys[i] <= 0x7e)) ++i;
        } else {
          // Escape with one other byte is how terminals commonly send Alt and a key. That byte is
          // skipped, so Alt-Y does not answer yes.
          ++i;
        }
        continue;
      }
      // _POSIX_VDISABLE in a slot means that no key is bound to it. Without the test, a byte of
      // that value would count as the interrupt key.
      if (key == kCtrlC || (interrupt != _POSIX_VDISABLE && key == interrupt))
        return std::unexpected(PromptError{PromptError::Kind::interrupted, 0});
      if (key == kCtrlD || (end_of_file != _POSIX_VDISABLE && key == end_of_file))
        return std::unexpected(PromptError{PromptError::Kind::closed, 0});
      // The input flags are left as they were, so Enter may arrive as a carriage return or, once
      // translated, as a line feed.
      if (key == '\r' || key == '\n') return default_yes;
      if (key == 'y' || key == 'Y') return true;
      if (key == 'n' || key == 'N') return false;
    }
  }
}

// Answers from whole lines, when the input is not a terminal.
std::expected<bool, PromptError> read_line_answer(int fd, bool default_yes) {
  // Reads one byte at a time so that nothing after the line end is consumed; the rest of a pipe
  // stays there for the next reader.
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
      // Also reached when the last line has no line end and is no answer, since no further line
      // can come.
      return std::unexpected(PromptError{PromptError::Kind::closed, 0});
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    if (auto answer = answer_of_word(line, default_yes)) return *answer;
    // An unknown word is dropped and the next line is awaited; the question is not written again.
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
  // Only the failed kind carries an errno value, so only that kind reaches strerror.
  return std::string("the terminal could not be used: ") + std::strerror(os_error);
}

std::expected<bool, PromptError> ask_yes_no(std::string_view question, bool default_yes, PromptStreams streams) {
  std::string text = "  ";
  text += question;
  text += default_yes ? " [Y/n] " : " [y/N] ";

  termios saved{};
  // Success here is the test for a terminal. Whatever makes the call fail, the question then reads
  // lines.
  const bool terminal = ::tcgetattr(streams.in, &saved) == 0;
  // Stays empty for input that is not a terminal, where there is no mode to restore.
  std::optional<TerminalModeGuard> guard;
  if (terminal) {
    termios keys = saved;
    // ICANON off delivers keys without waiting for Enter, and ECHO off leaves the echo to this
    // code. ISIG off turns Ctrl-C into a byte, so the process is not signalled while the mode is
    // changed. Output flags stay, so a line feed is treated as before.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Read blocks until one byte is there, with no timeout. A read of zero bytes can therefore be
    // taken as the end of the input.
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // TCSANOW keeps keys typed ahead of the question.
    if (::tcsetattr(streams.in, TCSANOW, &keys) != 0)
      return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    // Made only once the mode has changed; from here each return restores it, also when writing
    // the question fails.
    guard.emplace(streams.in, saved);
  }

  if (auto written = write_all(streams.out, text); !written) return std::unexpected(written.error());
  auto answer = terminal ? read_key_answer(streams.in, saved, default_yes) : read_line_answer(streams.in, default_yes);
  // Restores the mode before the closing text is written, not at the end of the function.
  guard.reset();
  if (!answer) {
    (void)write_all(streams.out, "\n");
    return answer;
  }
  if (terminal) {
    // Echo was off, so the answer has not been seen yet. Input that is not a terminal gets no such
    // line.
    if (auto written = write_all(streams.out, *answer ? "yes\n" : "no\n"); !written)
      return std::unexpected(written.error());
  }
  return answer;
}

namespace {

// One key of the questions that read keys.
struct Key {
  enum class Kind { Text, Enter, Backspace, Up, Down, Left, Right, Interrupt, EndOfInput, Other };
  Kind kind = Kind::Other;
  std::string text;  // for Text: one character, possibly several bytes
};

// Reads keys with the line discipline off, for as long as the reader lives.
class KeyReader {
 public:
  static std::expected<KeyReader, PromptError> open(PromptStreams streams) {
    termios saved{};
    // Fails on input that is not a terminal, which is why these questions have no line fallback.
    if (::tcgetattr(streams.in, &saved) != 0) return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(streams.in, TCSANOW, &keys) != 0)
      return std::unexpected(PromptError{PromptError::Kind::failed, errno});
    return KeyReader(streams, saved);
  }
  KeyReader(KeyReader&& other) noexcept
      : streams_(other.streams_), saved_(other.saved_), pending_(std::move(other.pending_)), live_(other.live_) {
    // open hands the reader out by moving it. Unless the source gives up its duty here, its
    // destructor would restore the terminal while the question is still running.
    other.live_ = false;
  }
  // Assigning over a live reader would need its terminal restored first, so only construction can
  // move.
  KeyReader& operator=(KeyReader&&) = delete;
  ~KeyReader() {
    if (live_) ::tcsetattr(streams_.in, TCSANOW, &saved_);
  }

  // Takes one key off the front of the buffered bytes and reads more only when none are left. "ab"
  // followed by a carriage return comes out as Text, Text and Enter over three calls. The end of
  // the input is a key here, not an error.
  std::expected<Key, PromptError> next() {
    if (pending_.empty()) {
      auto chunk = read_some(streams_.in);
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) return Key{Key::Kind::EndOfInput, {}};
      pending_ = std::move(*chunk);
    }
    const auto first = static_cast<unsigned char>(pending_[0]);
    const auto interrupt = static_cast<unsigned char>(saved_.c_cc[VINTR]);
    const auto end_of_file = static_cast<unsigned char>(saved_.c_cc[VEOF]);
    if (first == kEscape) {
      if (pending_.size() >= 3 && (pending_[1] == '[' || pending_[1] == 'O')) {
        // The final byte names the key, whatever parameters precede it. Escape, "[1;5C" has its
        // final 'C' at index 5, so six bytes go and the key is Right. When no final byte is found,
        // min keeps the erase within the buffer and the key is Other.
        std::size_t end = 2;
        while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7e)) ++end;
        const char final = end < pending_.size() ? pending_[end] : '\0';
        pending_.erase(0, std::min(end + 1, pending_.size()));
        switch (final) {
          case 'A': return Key{Key::Kind::Up, {}};
          case 'B': return Key{Key::Kind::Down, {}};
          case 'C': return Key{Key::Kind::Right, {}};
          case 'D': return Key{Key::Kind::Left, {}};
          default: return Key{Key::Kind::Other, {}};
        }
      }
      // Removes the Escape byte alone; what follows it is decoded by the next call. The questions
      // do nothing on Other, so Escape does not end them.
      pending_.erase(0, 1);
      return Key{Key::Kind::Other, {}};
    }
    if (first == kCtrlC || (interrupt != _POSIX_VDISABLE && first == interrupt)) {
      pending_.erase(0, 1);
      return Key{Key::Kind::Interrupt, {}};
    }
    if (first == kCtrlD || (end_of_file != _POSIX_VDISABLE && first == end_of_file)) {
      pending_.erase(0, 1);
      return Key{Key::Kind::EndOfInput, {}};
    }
    if (first == '\r' || first == '\n') {
      pending_.erase(0, 1);
      return Key{Key::Kind::Enter, {}};
    }
    // Terminals differ in which of these two bytes they send for Backspace.
    if (first == 0x7f || first == 0x08) {
      pending_.erase(0, 1);
      return Key{Key::Kind::Backspace, {}};
    }
    // Keeps the remaining control bytes, Tab among them, out of answers and filters.
    if (first < 0x20) {
      pending_.erase(0, 1);
      return Key{Key::Kind::Other, {}};
    }
    // The lead byte of UTF-8 gives the length: 0xC3 starts two bytes, 0xE2 three and 0xF0 four. A
    // stray continuation byte is taken alone.
    std::size_t width = 1;
    if (first >= 0xF0) width = 4;
    else if (first >= 0xE0) width = 3;
    else if (first >= 0xC0) width = 2;
    // A character cut off at the end of a read comes out in parts; appended in order they form the
    // same bytes again.
    width = std::min(width, pending_.size());
    Key key{Key::Kind::Text, pending_.substr(0, width)};
    pending_.erase(0, width);
    return key;
  }

  int out() const { return streams_.out; }

 private:
  KeyReader(PromptStreams streams, const termios& saved) : streams_(streams), saved_(saved) {}
  PromptStreams streams_;
  termios saved_{};
  std::string pending_;
  // True in the one object that must restore the terminal.
  bool live_ = true;
};

// Meant for keys that passed ends_question: whatever is not Interrupt is reported as closed.
std::unexpected<PromptError> ended_by(const Key& key) {
  return std::unexpected(PromptError{key.kind == Key::Kind::Interrupt ? PromptError::Kind::interrupted
                                                                     : PromptError::Kind::closed,
                                     0});
}

bool ends_question(const Key& key) { return key.kind == Key::Kind::Interrupt || key.kind == Key::Kind::EndOfInput; }

void drop_last_character(std::string& text) {
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx, so the loop goes on until it has removed a byte
    // that is not one. From 61 C3 A9 it drops A9, then C3, and leaves 61.
    if ((last & 0xC0) != 0x80) break;
  }
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The indexes of the options that hold the filter, ignoring ASCII case.
std::vector<std::size_t> filtered(const std::vector<std::string>& options, const std::string& filter) {
  std::vector<std::size_t> shown;
  // An empty filter is found in every string, so all options are shown, in their own order.
  const std::string needle = lower_ascii(filter);
  for (std::size_t i = 0; i < options.size(); ++i)
    if (lower_ascii(options[i]).find(needle) != std::string::npos) shown.push_back(i);
  return shown;
}

// The cursor and the filter of a list question, moved by the keys both list questions share.
struct FilteredList {
  // The filter is declared before the shown rows and so is initialised first; the initialiser of
  // the rows reads it.
  explicit FilteredList(const std::vector<std::string>& all) : options(all), shown(filtered(all, filter)) {}

  // Held by reference, so the options must outlive the list and stay unchanged while it is in use.
  const std::vector<std::string>& options;
  std::string filter;
  std::vector<std::size_t> shown;
  // A row in the shown list, not an index into the options. It is below the number of shown rows,
  // or 0 when there are none.
  std::size_t cursor = 0;

  // Up and Down move the cursor round the shown rows; Backspace and text edit the filter and put
  // the cursor back on the first row. Other keys change nothing.
  void step(const Key& key) {
    switch (key.kind) {
      case Key::Kind::Up:
        // With three rows, Up from row 0 goes to row 2, and Down from row 2 goes to row 0. The
        // test for empty keeps the size minus one from wrapping round.
        if (!shown.empty()) cursor = cursor == 0 ? shown.size() - 1 : cursor - 1;
        break;
      case Key::Kind::Down:
        if (!shown.empty()) cursor = cursor + 1 == shown.size() ? 0 : cursor + 1;
        break;
      case Key::Kind::Backspace:
        // With no filter to shorten, the cursor stays where it is.
        if (!filter.empty()) {
          drop_last_character(filter);
          refilter();
        }
        break;
      case Key::Kind::Text:
        filter += key.text;
        refilter();
        break;
      default:
        break;
    }
  }

 private:
  void refilter() {
    shown = filtered(options, filter);
    // The old row may lie past the end of the new, shorter list.
    cursor = 0;
  }
};

// Draws a list question in place: the block drawn before is cleared first.
class ListView {
 public:
  explicit ListView(int out) : out_(out) {}

  // A block must end with a line feed, which leaves the terminal's cursor on the line below it.
  // The line feeds counted now tell the next draw how far to go up: after "a\nb\n" it moves up two
  // lines, then clears to the end of the screen.
  std::expected<void, PromptError> draw(const std::string& block) {
    std::string text;
    // Left out on the first draw, because terminals take a count of 0 as 1 and would move up over
    // earlier output.
    if (lines_ > 0) text += "\x1b[" + std::to_string(lines_) + "A";
    text += "\r\x1b[J";
    text += block;
    lines_ = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    return write_all(out_, text);
  }

 private:
  int out_;
  std::size_t lines_ = 0;
};

// The rows of a list question: a page around the cursor, each marked by `mark`.
template <class Mark>
std::string list_block(std::string_view message, const std::string& filter, const std::vector<std::string>& options,
                       const std::vector<std::size_t>& shown, std::size_t cursor, std::size_t page,
                       std::string_view help, Mark mark) {
  std::string block = "  ";
  block += message;
  if (!filter.empty()) block += "  [" + filter + "]";
  block += "\n";
  if (shown.empty()) block += "    (nothing matches)\n";
  // Keeps the cursor on the page, as its last row once it has passed the first page. With a page
  // of 7, cursor 6 starts at row 0 and cursor 9 at row 3, showing rows 3 to 9. The page must be at
  // least 1, which the callers ensure.
  const std::size_t first = cursor >= page ? cursor - page + 1 : 0;
  for (std::size_t row = first; row < shown.size() && row < first + page; ++row) {
    block += row == cursor ? "  > " : "    ";
    // The mark is asked with the option's index, not the row, so it stays right under a filter.
    block += mark(shown[row]);
    block += options[shown[row]];
    block += "\n";
  }
  block += "  ";
  block += help;
  block += "\n";
  return block;
}

}  // namespace

std::expected<std::string, PromptError> ask_line(std::string_view message, const std::optional<std::string>& fallback,
                                                 bool hidden, PromptStreams streams) {
  // Lives until the function returns, so the terminal is restored on each way out.
  auto reader = KeyReader::open(streams);
  if (!reader) return std::unexpected(reader.error());
  std::string question = "  ";
  question += message;
  // An empty fallback is not shown in brackets, though it is still what an empty answer returns.
  if (fallback && !fallback->empty()) question += " (" + *fallback + ")";
  question += ": ";
  if (auto written = write_all(streams.out, question); !written) return std::unexpected(written.error());
  std::string answer;
  for (;;) {
    auto key = reader->next();
    if (!key) return std::unexpected(key.error());
    // The cursor still stands behind the typed text, so a line end is written before leaving; a
    // failure to write it is ignored in favour of the reason for ending.
    if (ends_question(*key)) {
      (void)write_all(streams.out, "\n");
      return ended_by(*key);
    }
    if (key->kind == Key::Kind::Enter) break;
    // Backspace with nothing typed does nothing, so it cannot rub out the question.
    if (key->kind == Key::Kind::Backspace && !answer.empty()) {
      drop_last_character(answer);
      if (!hidden)
        if (auto written = write_all(streams.out, "\b \b"); !written) return std::unexpected(written.error());
    } else if (key->kind == Key::Kind::Text) {
      answer += key->text;
      if (!hidden)
        if (auto written = write_all(streams.out, key->text); !written) return std::unexpected(written.error());
    }
  }
  if (auto written = write_all(streams.out, "\n"); !written) return std::unexpected(written.error());
  // Only a wholly empty answer takes the fallback; typed spaces count as an answer.
  if (answer.empty() && fallback) return *fallback;
  return answer;
}

std::expected<std::uint16_t, PromptError> ask_port_number(std::string_view message, std::uint16_t fallback,
                                                          PromptStreams streams) {
  for (;;) {
    // Each round opens its own reader, so the terminal is back in its old mode while the refusal
    // is written. Enter alone returns the fallback as text, which then passes the checks below.
    auto line = ask_line(message, std::to_string(fallback), false, streams);
    if (!line) return std::unexpected(line.error());
    std::string_view text = *line;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    unsigned long value = 0;
    // Five characters are enough for 65535. The limit refuses "000080", the comparison below
    // refuses "70000", and spaces alone are refused as empty.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (digits && value <= 65535) return static_cast<std::uint16_t>(value);
    if (auto written = write_all(streams.out, "  ! a port is a whole number from 0 to 65535\n"); !written)
      return std::unexpected(written.error());
  }
}

std::expected<std::size_t, PromptError> ask_select(std::string_view message, const std::vector<std::string>& options,
                                                   std::size_t start, std::string_view help, std::size_t page,
                                                   PromptStreams streams) {
  auto reader = KeyReader::open(streams);
  if (!reader) return std::unexpected(reader.error());
  // A page of 0 would leave the cursor's row off the screen.
  if (page == 0) page = 1;
  ListView view(streams.out);
  FilteredList list(options);
  // No filter is set yet, so row and option index are the same. A start beyond the options leaves
  // the cursor on the first row.
  if (start < list.shown.size()) list.cursor = start;
  const auto no_mark = [](std::size_t) { return std::string(); };
  for (;;) {
    if (auto drawn =
            view.draw(list_block(message, list.filter, options, list.shown, list.cursor, page, help, no_mark));
        !drawn)
      return std::unexpected(drawn.error());
    auto key = reader->next();
    if (!key) return std::unexpected(key.error());
    // No line end is needed here: the drawn block already ended with one.
    if (ends_question(*key)) return ended_by(*key);
    if (key->kind != Key::Kind::Enter) {
      list.step(*key);
    } else if (!list.shown.empty()) {
      // Turns the row into the option's index, which is what the caller gets. Enter is ignored
      // while nothing matches.
      const std::size_t chosen = list.shown[list.cursor];
      // Replaces the whole list with one line that shows the answer.
      if (auto drawn = view.draw("  " + std::string(message) + ": " + options[chosen] + "\n"); !drawn)
        return std::unexpected(drawn.error());
      return chosen;
    }
  }
}

std::expected<std::vector<std::size_t>, PromptError> ask_multi_select(std::string_view message,
                                                                      const std::vector<std::string>& options,
                                                                      const std::vector<std::size_t>& chosen,
                                                                      std::string_view help, std::size_t page,
                                                                      PromptStreams streams) {
  auto reader = KeyReader::open(streams);
  if (!reader) return std::unexpected(reader.error());
  if (page == 0) page = 1;
  // Kept by option index, so picks survive a change of filter.
  std::vector<bool> picked(options.size(), false);
  // Indexes beyond the options are ignored, and duplicates change nothing.
  for (std::size_t index : chosen)
    if (index < picked.size()) picked[index] = true;
  ListView view(streams.out);
  FilteredList list(options);
  // Captures by reference, so each redraw shows the picks as they are then.
  const auto mark = [&picked](std::size_t index) { return std::string(picked[index] ? "[x] " : "[ ] "); };
  for (;;) {
    if (auto drawn = view.draw(list_block(message, list.filter, options, list.shown, list.cursor, page, help, mark));
        !drawn)
      return std::unexpected(drawn.error());
    auto key = reader->next();
    if (!key) return std::unexpected(key.error());
    if (ends_question(*key)) return ended_by(*key);
    switch (key->kind) {
      case Key::Kind::Enter: {
        std::vector<std::size_t> answer;
        std::string names;
        // Walks all the options, so picks hidden by the filter are returned too, and in option
        // order. No picks at all is a valid, empty answer.
        for (std::size_t i = 0; i < picked.size(); ++i) {
          if (!picked[i]) continue;
          answer.push_back(i);
          if (!names.empty()) names += ", ";
          names += options[i];
        }
        if (auto drawn = view.draw("  " + std::string(message) + ": " + names + "\n"); !drawn)
          return std::unexpected(drawn.error());
        return answer;
      }
      case Key::Kind::Right:
        // Only adds: picks outside the filter stay as they were.
        for (std::size_t index : list.shown) picked[index] = true;
        break;
      case Key::Kind::Left:
        // Clears hidden picks as well, whatever the filter shows.
        std::fill(picked.begin(), picked.end(), false);
        break;
      case Key::Kind::Text:
        // Space is taken as the toggle before the list sees it, so a filter here cannot contain
        // one.
        if (key->text == " ") {
          if (!list.shown.empty()) picked[list.shown[list.cursor]] = !picked[list.shown[list.cursor]];
        } else {
          list.step(*key);
        }
        break;
      default:
        list.step(*key);
        break;
    }
  }
}

}  // namespace zimbrel::platform
