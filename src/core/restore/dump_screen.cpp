/*
 * Copies a script through while tracking quotes, comments and COPY data as psql would, and stops
 * for good at the first thing it refuses. Bytes fed in gather in one buffer; each round either
 * passes a whole statement line to the handler or takes one step of a state machine whose mode
 * outlives the call, so the input may be cut anywhere. Backslash commands are collected apart from
 * the SQL and written out only once judged. With a key source, opening has to come before the
 * first feed, and finish has to follow the last, because the tail of the input is held back until
 * then.
 */
#include "core/restore/dump_screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/descriptor.hpp"

namespace zimbrel::core {

namespace {

// Enough to see a whole dollar-quote tag (an identifier is at most 63 bytes) after any position.
constexpr std::size_t kLookahead = 72;
// Bounds meta_, which grows over several feeds when a command's line is cut. The backslash and the
// line end are not counted.
constexpr std::size_t kLongestCommandLine = 4096;

// Bytes from 0x80 up count, so a letter of several UTF-8 bytes neither ends a word nor breaks a
// dollar-quote tag.
bool identifier_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// The newline is left out on purpose: it ends commands and COPY rows and moves the line count, so
// step handles it apart.
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The database argument of `\connect` in the two forms pg_dump writes: a name that needs no
// quoting bare or as a quoted identifier ("Shop.Two"), and any other name as a connection string
// that says nothing but dbname, reusing the rest of the current connection:
// -reuse-previous=on "dbname='bold-water'", the value's ' and \ escaped by \, its " doubled.
bool names_a_database_only(std::string_view args) {
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (args.empty()) return false;
  // A blank is not plain, so a second argument, such as the user in `shop admin`, fails here.
  if (args.front() != '"' && args.front() != '-') return std::all_of(args.begin(), args.end(), plain);
  if (args.front() == '"') {
    if (args.size() < 3 || args.back() != '"') return false;
    const std::string_view name = args.substr(1, args.size() - 2);
    return std::all_of(name.begin(), name.end(), [&](unsigned char c) { return plain(c) || c == '.'; });
  }
  constexpr std::string_view reuse = "-reuse-previous=on";
  if (!args.starts_with(reuse)) return false;
  args.remove_prefix(reuse.size());
  // The blank is required, so a longer option value such as `-reuse-previous=only` does not pass
  // as `on`.
  if (args.empty() || !blank(static_cast<unsigned char>(args.front()))) return false;
  args = trim_blank(args);
  constexpr std::string_view opening = "\"dbname='";
  constexpr std::string_view closing = "'\"";
  // The length test keeps the two ends from sharing a quote: `"dbname='"` is 10 bytes and both
  // starts and ends as asked, but 9 + 2 = 11 are needed.
  if (args.size() < opening.size() + closing.size() || !args.starts_with(opening) || !args.ends_with(closing)) {
    return false;
  }
  const std::string_view value = args.substr(opening.size(), args.size() - opening.size() - closing.size());
  if (value.empty()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Inside the double quotes psql takes every byte as it stands, backquotes too; a lone " would
    // end the quoting, and a lone ' or \ the value.
    if (c == '\n' || c == '\r' || c == '\'') return false;
    // Escapes are taken in pairs: in `it\'s` the backslash and the quote are skipped together,
    // while the lone quote in `a' host='b` is refused, as it would end the name and let another
    // setting follow.
    if (c == '"' || c == '\\') {
      if (i + 1 >= value.size()) return false;
      const char next = value[i + 1];
      if (c == '"' ? next != '"' : (next != '\'' && next != '\\')) return false;
      ++i;
    }
  }
  return true;
}

// An encoding's name, as `\encoding` takes it: SQL_ASCII, UTF8, LATIN1, EUC_JP …
bool names_an_encoding(std::string_view args) {
  return !args.empty() && std::all_of(args.begin(), args.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Letters and digits only, so a key followed by a blank and more text fails too.
bool key_text(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string shown_command(std::string_view name) {
  if (name.size() > 16) name = name.substr(0, 16);
  return fmt::format("`\\{}`", name);
}

}  // namespace

DumpScreen::DumpScreen(std::function<std::string()> new_key) : new_key_(std::move(new_key)) {}

std::string DumpScreen::opening() {
  if (!new_key_) return {};
  key_ = new_key_();
  return fmt::format("\\restrict {}\n", key_);
}

// Keeps the first reason only, numbered with the current line_, and answers false so callers can
// return it. Once set, feed and finish take nothing more.
bool DumpScreen::refuse(std::string text) {
  if (refusal_.empty()) refusal_ = fmt::format("line {}: {}", line_, std::move(text));
  return false;
}

// Closes the word being gathered and notes what it says of the statement. For `COPY t (a) FROM
// stdin;` the first word becomes COPY, and STDIN arriving right after FROM sets copy_from_stdin_,
// which the semicolon later reads. Words are already in upper case; quoted names never get here.
void DumpScreen::end_word() {
  if (word_.empty()) return;
  if (first_word_.empty()) {
    first_word_ = word_;
  } else if (first_word_ == "COPY") {
    if (word_ == "PROGRAM") refuse("COPY \u2026 PROGRAM runs a shell command");
    if (previous_word_ == "FROM" && word_ == "STDIN") copy_from_stdin_ = true;
  }
  previous_word_ = std::move(word_);
  word_.clear();
}

// Judges the command gathered in meta_, without its backslash, and writes it to `out` when it may
// pass. True with nothing written means the line is dropped; false means refused.
bool DumpScreen::finish_meta(std::string* out) {
  const std::string_view text = trim_blank(meta_);
  std::size_t split = 0;
  while (split < text.size() && !blank(static_cast<unsigned char>(text[split]))) ++split;
  const std::string_view name = text.substr(0, split);
  const std::string_view args = trim_blank(text.substr(split));
  const std::uint64_t here = line_;
  // refuse numbers its text from line_, so the command's own line stands there during the checks,
  // and each return puts the reading position back.
  line_ = meta_line_;
  const auto restore_line = [&] { line_ = here; };
  // Tested before the name, so even `\connect` is refused after an unfinished `SELECT 1`.
  if (statement_open_) {
    refuse(fmt::format("{} stands inside a statement; a replayed dump may hold only SQL, `\\connect` and "
                       "`\\encoding` between statements",
                       shown_command(name)));
    restore_line();
    return false;
  }
  // The dump's own locks are dropped: their keys differ from the screen's, so psql would not
  // unlock with them, and a psql without the feature does not know the commands.
  if (name == "restrict" || name == "unrestrict") {
    restore_line();
    if (key_text(args)) return true;
    line_ = meta_line_;
    refuse(fmt::format("{} carries no key", shown_command(name)));
    restore_line();
    return false;
  }
  const bool connect = name == "connect";
  const bool encoding = name == "encoding";
  if (!connect && !encoding) {
    refuse(fmt::format("{} is a psql command; a replayed dump may hold only SQL, `\\connect` and `\\encoding`",
                       shown_command(name)));
    restore_line();
    return false;
  }
  if (connect ? !names_a_database_only(args) : !names_an_encoding(args)) {
    refuse(connect ? "`\\connect` may name a database and nothing else"
                   : "`\\encoding` may name an encoding and nothing else");
    restore_line();
    return false;
  }
  restore_line();
  if (out) {
    // psql takes no command while it is locked: unlock for this one line, then lock with a new key.
    if (new_key_) out->append(fmt::format("\\unrestrict {}\n", key_));
    out->append("\\");
    out->append(text);
    out->push_back('\n');
    if (new_key_) {
      key_ = new_key_();
      out->append(fmt::format("\\restrict {}\n", key_));
    }
  }
  return true;
}

// Takes one token or one run of plain bytes at i. An answer of 0 means either that the next byte
// decides and has not arrived, or that the script was refused; callers tell them apart by
// refusal_.
std::size_t DumpScreen::step(std::size_t i, bool at_end, std::string* out) {
  const std::size_t size = buf_.size();
  const auto at = [&](std::size_t j) -> int {
    return j < size ? static_cast<unsigned char>(buf_[j]) : -1;
  };
  const auto emit = [&](std::size_t from, std::size_t count) {
    if (out) out->append(buf_, from, count);
    return count;
  };
  // Whether the byte after j can be looked at (or the script ends there).
  const auto more = [&](std::size_t j) { return j + 1 < size || at_end; };
  const unsigned char c = static_cast<unsigned char>(buf_[i]);

  switch (mode_) {
    case Mode::Normal: {
      // The backslash is taken but not written: nothing of a command may reach psql before
      // finish_meta has seen all of it, and that puts the backslash back.
      if (c == '\\') {
        end_word();
        mode_ = Mode::Meta;
        meta_.clear();
        meta_line_ = line_;
        return 1;
      }
      if (c == '-' || c == '/') {
        if (!more(i)) return 0;
        if (c == '-' && at(i + 1) == '-') {
          end_word();
          mode_ = Mode::LineComment;
          return emit(i, 2);
        }
        if (c == '/' && at(i + 1) == '*') {
          end_word();
          mode_ = Mode::Block;
          block_depth_ = 1;
          return emit(i, 2);
        }
      }
      if (c == '\'') {
        // Only an E touching the quote makes backslashes escape: in `E'a\'b'` the middle quote is
        // content, while in `'a\'` the last one closes the string. The E is then cleared so it
        // does not count as a word of the statement.
        escape_string_ = word_ == "E";
        if (escape_string_) word_.clear();
        end_word();
        mode_ = Mode::Single;
        statement_open_ = true;
        return emit(i, 1);
      }
      if (c == '"') {
        end_word();
        mode_ = Mode::Double;
        statement_open_ = true;
        return emit(i, 1);
      }
      // A `$` inside a word belongs to the identifier, so a quote can open only when no word is
      // being gathered. `$body$` stores the tag `body`, `$$` an empty one, and `$1` is a
      // parameter, not a tag.
      if (c == '$' && word_.empty()) {
        std::size_t j = i + 1;
        while (j < size && j - i < kLookahead && identifier_char(static_cast<unsigned char>(buf_[j]))) ++j;
        if (j >= size && !at_end) return 0;
        const bool digit_first = j > i + 1 && buf_[i + 1] >= '0' && buf_[i + 1] <= '9';
        if (at(j) == '$' && !digit_first) {
          dollar_tag_.assign(buf_, i + 1, j - i - 1);
          mode_ = Mode::Dollar;
          statement_open_ = true;
          return emit(i, j - i + 1);
        }
        statement_open_ = true;
        return emit(i, 1);
      }
      if (identifier_char(c) || c == '$') {
        // The cap bounds memory; the keywords compared are far shorter, so a cut word cannot match
        // one.
        if (word_.size() < 64) word_.push_back(upper(static_cast<char>(c)));
        statement_open_ = true;
        return emit(i, 1);
      }
      end_word();
      // The semicolon resets what was known of the statement, so the COPY test has to be read
      // first. Rows start on the next line, hence the mode in between.
      if (c == ';') {
        const bool copy_in = first_word_ == "COPY" && copy_from_stdin_;
        first_word_.clear();
        previous_word_.clear();
        copy_from_stdin_ = false;
        statement_open_ = false;
        if (copy_in) mode_ = Mode::CopyLineEnd;
        return emit(i, 1);
      }
      if (c == '\n') {
        ++line_;
      } else if (!blank(c)) {
        statement_open_ = true;
      }
      return emit(i, 1);
    }
    case Mode::Single:
    case Mode::Double: {
      const char quote = mode_ == Mode::Single ? '\'' : '"';
      // A backslash stops the run only in an E string; elsewhere it is ordinary content.
      const char* stops = mode_ == Mode::Single && escape_string_ ? "'\\\n" : (quote == '\'' ? "'\n" : "\"\n");
      const std::size_t pos = buf_.find_first_of(stops, i);
      if (pos == std::string::npos) return emit(i, size - i);
      if (pos > i) return emit(i, pos - i);
      if (c == '\n') {
        ++line_;
        return emit(i, 1);
      }
      if (c == '\\') {
        if (!more(i)) return 0;
        if (at(i + 1) == '\n') ++line_;
        return emit(i, at(i + 1) < 0 ? 1 : 2);
      }
      // A quote at the buffer's end may be half of a doubled one, as in `'it''s'`, so the next
      // byte is awaited before the string is closed.
      if (!more(i)) return 0;
      if (at(i + 1) == quote) return emit(i, 2);
      mode_ = Mode::Normal;
      return emit(i, 1);
    }
    case Mode::Dollar: {
      const std::size_t pos = buf_.find_first_of("$\n", i);
      if (pos == std::string::npos) return emit(i, size - i);
      if (pos > i) return emit(i, pos - i);
      if (c == '\n') {
        ++line_;
        return emit(i, 1);
      }
      const std::size_t closing = dollar_tag_.size() + 2;
      if (size - i < closing && !at_end) return 0;
      if (buf_.compare(i, closing, "$" + dollar_tag_ + "$") == 0) {
        mode_ = Mode::Normal;
        return emit(i, closing);
      }
      // Only the `$` is taken, so a closing tag right behind is still found: in `$x$body$` the
      // first `$` fails the comparison and `$body$` then matches.
      return emit(i, 1);
    }
    case Mode::Block: {
      const std::size_t pos = buf_.find_first_of("*/\n", i);
      if (pos == std::string::npos) return emit(i, size - i);
      if (pos > i) return emit(i, pos - i);
      if (c == '\n') {
        ++line_;
        return emit(i, 1);
      }
      if (!more(i)) return 0;
      if (c == '*' && at(i + 1) == '/') {
        if (--block_depth_ == 0) mode_ = Mode::Normal;
        return emit(i, 2);
      }
      if (c == '/' && at(i + 1) == '*') {
        ++block_depth_;
        return emit(i, 2);
      }
      return emit(i, 1);
    }
    case Mode::LineComment: {
      const std::size_t pos = buf_.find('\n', i);
      if (pos == std::string::npos) return emit(i, size - i);
      ++line_;
      mode_ = Mode::Normal;
      return emit(i, pos - i + 1);
    }
    case Mode::Meta: {
      const std::size_t pos = buf_.find('\n', i);
      const std::size_t end = pos == std::string::npos ? size : pos;
      if (meta_.size() + (end - i) > kLongestCommandLine) {
        line_ = meta_line_;
        refuse("a psql command line longer than 4096 bytes");
        return 0;
      }
      meta_.append(buf_, i, end - i);
      // A cut line is taken as far as it goes; the mode stays Meta and the next call appends the
      // rest.
      if (pos == std::string::npos && !at_end) return size - i;
      mode_ = Mode::Normal;
      if (!finish_meta(out)) return 0;
      if (pos != std::string::npos) ++line_;
      return pos == std::string::npos ? size - i : pos - i + 1;
    }
    case Mode::CopyLineEnd: {
      if (c == '\n') {
        ++line_;
        mode_ = Mode::Copy;
        copy_line_start_ = true;
        return emit(i, 1);
      }
      if (blank(c)) return emit(i, 1);
      refuse("text follows COPY \u2026 FROM stdin on its line");
      return 0;
    }
    case Mode::Copy: {
      const std::size_t pos = buf_.find_first_of("\\\n", i);
      if (pos == std::string::npos) {
        // Remembered across feeds, so a `\.` that opens the next chunk is not mistaken for the
        // start of a row.
        copy_line_start_ = false;
        return emit(i, size - i);
      }
      if (pos > i) {
        copy_line_start_ = false;
        return emit(i, pos - i);
      }
      if (c == '\n') {
        ++line_;
        copy_line_start_ = true;
        return emit(i, 1);
      }
      if (!more(i)) return 0;
      const int next = at(i + 1);
      if (copy_line_start_ && next == '.') {
        // The end mark may be four bytes long, `\.` with a carriage return and a newline. It takes
        // 2 bytes at the script's end, 3 before a newline and 4 before both; anything else after
        // it is refused below.
        if (size - i < 4 && !at_end) return 0;
        const int after = at(i + 2);
        std::size_t taken = 0;
        if (after < 0) taken = 2;
        else if (after == '\n') taken = 3;
        else if (after == '\r' && at(i + 3) == '\n') taken = 4;
        if (taken != 0) {
          if (taken > 2) ++line_;
          mode_ = Mode::Normal;
          return emit(i, taken);
        }
      } else if (next >= 0 && std::string_view("\\Nbfnrtv").find(static_cast<char>(next)) != std::string_view::npos) {
        // Both bytes go together, so the second backslash of `\\` cannot begin an escape of its
        // own.
        copy_line_start_ = false;
        return emit(i, 2);
      }
      std::string shown = next < 0 ? std::string() : std::string(1, static_cast<char>(next));
      if (next == '.' && at(i + 2) >= 0) shown.push_back(static_cast<char>(at(i + 2)));
      refuse(fmt::format("a COPY data line holds `\\{}`, which pg_dump never writes there", shown));
      return 0;
    }
  }
  return 0;
}

std::size_t DumpScreen::advance(std::size_t i, bool at_end, std::string* out) {
  // The handler sees a line only if it starts with a word in its first column, outside any open
  // statement; an indented one goes through step.
  if (statement_line_ && mode_ == Mode::Normal && line_start_ && !statement_open_ &&
      identifier_char(static_cast<unsigned char>(buf_[i]))) {
    const std::size_t newline = buf_.find('\n', i);
    const std::size_t end = newline == std::string::npos ? buf_.size() : newline + 1;
    const bool whole = newline != std::string::npos || at_end;
    // A longer line is not held back: it passes in steps, unseen by the handler, and line_start_
    // turns false after the first of them.
    if (end - i <= kLongestStatementLine) {
      // The steps through the line look a little past its end.
      if (!whole || (!at_end && buf_.size() - end < kLookahead)) return 0;
      return statement_line(i, end, at_end, out);
    }
  }
  const std::size_t taken = step(i, at_end, out);
  if (taken > 0) line_start_ = buf_[i + taken - 1] == '\n';
  return taken;
}

// Steps through the line even when it will be replaced, so mode, words and line count follow the
// original. The replacement is not stepped, so it has to leave psql in the same state as the line
// it stands for. A refusal on the way writes nothing of the line.
std::size_t DumpScreen::statement_line(std::size_t i, std::size_t end, bool at_end, std::string* out) {
  std::string original;
  std::size_t j = i;
  while (j < end) {
    const std::size_t taken = step(j, at_end, &original);
    if (!refusal_.empty()) return 0;
    if (taken == 0) break;
    j += taken;
  }
  line_start_ = j > i && buf_[j - 1] == '\n';
  std::optional<std::string> replaced;
  // The view points into buf_, which feed and finish later cut, so the handler must not keep it.
  if (j == end) replaced = statement_line_(std::string_view(buf_).substr(i, end - i));
  if (out) out->append(replaced ? *replaced : original);
  return j - i;
}

bool DumpScreen::feed(std::string_view bytes, std::string* out) {
  if (!refusal_.empty()) return false;
  buf_.append(bytes);
  std::size_t i = 0;
  while (i < buf_.size()) {
    // The last bytes wait for the next call, so a script shorter than 72 bytes is read entirely in
    // finish.
    if (buf_.size() - i < kLookahead) break;
    const std::size_t taken = advance(i, false, out);
    if (!refusal_.empty()) return false;
    if (taken == 0) break;
    i += taken;
  }
  buf_.erase(0, i);
  return true;
}

bool DumpScreen::finish(std::string* out) {
  if (!refusal_.empty()) return false;
  std::size_t i = 0;
  while (i < buf_.size()) {
    const std::size_t taken = advance(i, true, out);
    if (!refusal_.empty()) return false;
    if (taken == 0) break;
    i += taken;
  }
  buf_.clear();
  // Reached when the buffer ran out inside a command, as when feed took all of a last line without
  // a newline, or the script ends on a lone backslash, whose empty name is refused.
  if (mode_ == Mode::Meta) {
    mode_ = Mode::Normal;
    if (!finish_meta(out)) return false;
  }
  return refusal_.empty();
}

std::optional<std::string> screen_dump_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fmt::format("{}: {}", path.string(), platform::last_os_error().message());
  DumpScreen screen;
  std::array<char, 65536> chunk{};
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (n > 0 && !screen.feed(std::string_view(chunk.data(), n), nullptr)) return screen.refusal();
    // A short read is either the end or an error, and only ferror tells which; the bytes it did
    // give were already screened.
    if (n < chunk.size()) {
      if (std::ferror(file.get())) return fmt::format("{}: the file could not be read", path.string());
      break;
    }
  }
  if (!screen.finish(nullptr)) return screen.refusal();
  return std::nullopt;
}

bool psql_can_restrict(std::string_view version_text) {
  // The first word made of a number, a dot and a number.
  std::size_t i = 0;
  while (i < version_text.size()) {
    while (i < version_text.size() && !(version_text[i] >= '0' && version_text[i] <= '9')) ++i;
    std::uint32_t major = 0;
    auto [after_major, e1] = std::from_chars(version_text.data() + i, version_text.data() + version_text.size(), major);
    // Also the way out when no digit is left: from_chars then has nothing to read and reports an
    // error.
    if (e1 != std::errc()) return false;
    const char* p = after_major;
    if (p < version_text.data() + version_text.size() && *p == '.') {
      std::uint32_t minor = 0;
      auto [after_minor, e2] = std::from_chars(p + 1, version_text.data() + version_text.size(), minor);
      if (e2 == std::errc()) {
        if (major >= 18) return true;
        static const std::map<std::uint32_t, std::uint32_t> first_minor{{13, 22}, {14, 19}, {15, 14}, {16, 10},
                                                                         {17, 6}};
        // For majors below 18 the minor decides: 15.14 passes as 14 >= 14, 16.9 fails as 9 < 10,
        // and a major not listed, such as 12, fails.
        const auto found = first_minor.find(major);
        return found != first_minor.end() && minor >= found->second;
      }
    }
    // A number without a minor is skipped and the search goes on behind it: `18beta1` gives 18,
    // then 1, then no more digits, so false.
    i = static_cast<std::size_t>(after_major - version_text.data());
  }
  return false;
}

}  // namespace zimbrel::core
