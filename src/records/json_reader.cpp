/*
 * Reads JSON by moving one cursor, pos_, forward over the text, with typed readers on top that
 * check what kind of value they met. A container is read as begin_container, then next_element or
 * next_key until it gives 0, then end_array or end_object; after a key comes member_colon and then
 * the value. Failures go through fail_at, which stores message, line and column in error_ and
 * gives false, so callers just pass the result up. The readers that take a parsed nlohmann value
 * use the same wording but give no position.
 */
#include "records/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zimbrel::records {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The four white space bytes of JSON. Taking an int lets the end mark -1 pass through both tests
// as neither a space nor a digit.
bool is_space(int c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence that starts at `at` (a byte of 0x80 or more), or 0 with
// `bad` set to the length of its longest valid beginning (at least 1) when it is not valid.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& bad) noexcept {
  // Goes through unsigned char, since a plain char may be signed and a byte such as 0xE2 would
  // then compare as negative.
  const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  std::size_t length = 0;
  // Bounds of the second byte, narrowed below for four lead bytes: 0xE0 and 0xF0 would otherwise
  // allow overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF. Later bytes use the
  // full range 0x80 to 0xBF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence, so one byte is
    // given up.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const std::size_t i = at + k;
    const unsigned lo = k == 1 ? low : 0x80;
    const unsigned hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      // The k bytes before this one were a valid beginning. E2 82 41 gives 2 here, so the caller
      // replaces E2 82 by one mark and goes on at 41.
      bad = k;
      return 0;
    }
  }
  return length;
}

// Writes the code point as UTF-8: U+20AC becomes E2 82 AC. Surrogates are not refused here, so the
// caller must have joined or rejected them, as parse_escape does.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Characters shown escaped inside a quoted found value: controls, separators and spaces other
// than ' ', format characters, private use and non-characters.
bool is_unprintable(std::uint32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return true;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return true;
  if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x180E) return true;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  // The mask matches the last two code points of each plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;
  if (cp >= 0xE0000 && cp <= 0xE007F) return true;
  if (cp >= 0xF0000) return true;
  return false;
}

std::string integer_text(std::uint64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string integer_text(std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::unsigned_integer:
      return "integer `" + integer_text(number.u) + "`";
    case JsonNumber::Kind::signed_integer:
      return "integer `" + integer_text(number.i) + "`";
    case JsonNumber::Kind::floating:
      break;
  }
  return "floating point `" + json_float_text(number.f) + "`";
}

// Whether a number text whose value is out of the range of a double is too large (rather than
// too small): the place of its first significant digit plus its exponent.
bool magnitude_is_large(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // For a value of 1 or more, place counts the integer digits from the first non-zero one; below 1
  // it falls by one for each zero after the point. "1e400" gives 1 + 400, large; "0.001e-400"
  // gives -2 - 400, small.
  std::int64_t place = 0;
  bool significant = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++place;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (significant) continue;
      if (text[i] != '0') {
        significant = true;
      } else {
        --place;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Stops growing once the exponent reaches a thousand million, so a long run of digits cannot
      // overflow it; the sign of the sum is what counts.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

}  // namespace

std::string ReadingError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + integer_text(static_cast<std::uint64_t>(line)) + " column " +
         integer_text(static_cast<std::uint64_t>(column));
}

std::string_view json_syntax_message(JsonSyntax code) noexcept {
  switch (code) {
    case JsonSyntax::eof_list: return "EOF while parsing a list";
    case JsonSyntax::eof_object: return "EOF while parsing an object";
    case JsonSyntax::eof_string: return "EOF while parsing a string";
    case JsonSyntax::eof_value: return "EOF while parsing a value";
    case JsonSyntax::expected_colon: return "expected `:`";
    case JsonSyntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case JsonSyntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case JsonSyntax::expected_ident: return "expected ident";
    case JsonSyntax::expected_value: return "expected value";
    case JsonSyntax::invalid_escape: return "invalid escape";
    case JsonSyntax::invalid_number: return "invalid number";
    case JsonSyntax::number_out_of_range: return "number out of range";
    case JsonSyntax::invalid_unicode_code_point: return "invalid unicode code point";
    case JsonSyntax::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::key_must_be_string: return "key must be a string";
    case JsonSyntax::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case JsonSyntax::trailing_comma: return "trailing comma";
    case JsonSyntax::trailing_characters: return "trailing characters";
    case JsonSyntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case JsonSyntax::recursion_limit: return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators; the switch has no default label.
  return "invalid JSON";
}

// Decimal text with the fewest digits that read back as the same double. Plain notation is used
// while the decimal point falls near the digits, an exponent otherwise, and a whole number keeps
// ".0" so that it still reads as floating point.
std::string json_float_text(double value) {
  // Zero is settled first because -0.0 compares equal to 0.0; only the sign bit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  // The digits without their point; the exponent is read apart and the point is placed again
  // below.
  std::string digits;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 1.5 the digits are "15" and the exponent 0, so k is -1 and point is 1, which gives "1.5"
  // in the second branch.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int point = length + k;           // digits before the decimal point
  // Whole numbers of up to 16 digits are padded with zeros: 1e15 has point 16 and is written out
  // in full, while 1e16 has point 17 and falls through to "1e16".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += integer_text(static_cast<std::int64_t>(point - 1));
  }
  return out;
}

// Puts a found string in double quotes for an error message, with quotes, backslashes and
// unprintable characters escaped. Bytes that are not valid UTF-8 appear as U+FFFD, so the message
// itself stays valid text.
std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t length = 1;
    if (c >= 0x80) {
      std::size_t bad = 0;
      length = utf8_sequence(text, i, bad);
      if (length == 0) {
        out += replacement_character;
        i += bad;
        continue;
      }
      // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. Each later byte adds six bits.
      cp = c & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          std::array<char, 8> hex{};
          const auto r = std::to_chars(hex.data(), hex.data() + hex.size(), cp, 16);
          out += "\\u{";
          out.append(hex.data(), r.ptr);
          out.push_back('}');
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// Words a parsed value for the "invalid type" messages, matching what fail_invalid_type and
// describe_number say about the same value in text. Arrays and objects are named only by kind,
// without their content.
std::string describe_json_value(const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_unsigned: return "integer `" + integer_text(value.get<std::uint64_t>()) + "`";
    case value_t::number_integer: return "integer `" + integer_text(value.get<std::int64_t>()) + "`";
    case value_t::number_float: return "floating point `" + json_float_text(value.get<double>()) + "`";
    case value_t::string: return "string " + quoted_text(value.get_ref<const std::string&>());
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary:
    case value_t::discarded: break;
  }
  return "map";
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Start of the run not copied yet. Valid text moves no run until the end and is copied in one
  // piece.
  std::size_t start = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(text, i, bad);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(text.substr(start, i - start));
    out += replacement_character;
    i += bad;
    start = i;
  }
  out.append(text.substr(start));
  return out;
}

// ---- the cursor ----

int JsonReader::peek_space() noexcept {
  while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // Gives the next byte without consuming it, so callers choose between advance and an error on
  // that very byte.
  return peek();
}

bool JsonReader::fail_at(std::string message, std::size_t point) {
  // fail_peek passes pos_ + 1, which lies past the end when the text has run out; the error then
  // sits at the end of the text.
  if (point > text_.size()) point = text_.size();
  const std::string_view before = text_.substr(0, point);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++line;
  }
  error_ = ReadingError{std::move(message), line, point - line_start};
  return false;
}

// For a byte that was looked at but not consumed: the extra 1 makes the column, counted from 1,
// fall on that byte.
bool JsonReader::fail_peek(JsonSyntax code) {
  return fail_at(std::string(json_syntax_message(code)), pos_ + 1);
}

// For a byte already consumed: pos_ is one past it, which is its column counted from 1. Using this
// before the advance would report one column too few.
bool JsonReader::fail_here(JsonSyntax code) { return fail_at(std::string(json_syntax_message(code)), pos_); }

bool JsonReader::fail_message(std::string message) { return fail_at(std::move(message), pos_); }

// Reports a fault of the container as a whole. If its closing character comes next it is consumed
// first, so the column falls on it; otherwise the position is where the white space ended.
bool JsonReader::fail_in_container(std::string message, char close) {
  if (peek_space() == static_cast<unsigned char>(close)) advance();
  return fail_at(std::move(message), pos_);
}

bool JsonReader::begin_container() {
  // Counted down before the opening character is consumed, so the error falls on that character.
  // skip_value and parse_value call themselves once per level, and this limit is what bounds their
  // use of the stack. A container opened here has to be closed through end_array or end_object,
  // which call end_container.
  if (--depth_left_ == 0) return fail_peek(JsonSyntax::recursion_limit);
  advance();
  return true;
}

// Lets the step functions report -1 where the other functions report false; the error is stored by
// fail_peek.
int JsonReader::fail_step(JsonSyntax code) {
  (void)fail_peek(code);
  return -1;
}

// Gives 1 with the cursor at an element, 0 at the closing bracket, which is left for end_array,
// and -1 after an error. The caller keeps first, sets it to true before the loop and passes the
// same variable each time; it decides whether a comma is due.
int JsonReader::next_element(bool& first) {
  int c = peek_space();
  if (c == ']') return 0;
  if (c < 0) return fail_step(JsonSyntax::eof_list);
  if (c == ',' && !first) {
    advance();
    c = peek_space();
  } else if (first) {
    first = false;
  } else {
    return fail_step(JsonSyntax::expected_list_comma_or_end);
  }
  // A bracket seen here follows a comma, as in "[1,]", because an empty or finished array was
  // answered at the top.
  if (c == ']') return fail_step(JsonSyntax::trailing_comma);
  if (c < 0) return fail_step(JsonSyntax::eof_value);
  return 1;
}

bool JsonReader::end_array() {
  int c = peek_space();
  if (c == ']') {
    advance();
    end_container();
    return true;
  }
  // Reached when a reader stops before the array is used up: "[1,2]" after one element gives
  // trailing characters, "[1,]" a trailing comma.
  if (c == ',') {
    advance();
    c = peek_space();
    return fail_peek(c == ']' ? JsonSyntax::trailing_comma : JsonSyntax::trailing_characters);
  }
  if (c < 0) return fail_peek(JsonSyntax::eof_list);
  return fail_peek(JsonSyntax::trailing_characters);
}

// Works like next_element, but also reads the key. The view in key points into the text or into
// key_scratch_, and that buffer is used again by the next escaped key and by skip_value on a
// string, so a caller that needs the key longer has to copy it before reading the value.
int JsonReader::next_key(bool& first, std::string_view& key) {
  int c = peek_space();
  if (c == '}') return 0;
  if (c < 0) return fail_step(JsonSyntax::eof_object);
  if (c == ',' && !first) {
    advance();
    c = peek_space();
  } else if (first) {
    first = false;
  } else {
    return fail_step(JsonSyntax::expected_object_comma_or_end);
  }
  if (c == '"') {
    advance();
    const std::size_t start = pos_;
    std::size_t end = start;
    // A plain ASCII key without escapes is handed out as a view with no copy. The scan leaves pos_
    // alone, so when it meets anything else the full string reader starts again at the first byte
    // of the key.
    while (end < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[end]);
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++end;
    }
    if (end < text_.size() && text_[end] == '"') {
      key = text_.substr(start, end - start);
      key_copied_ = false;
      pos_ = end + 1;
      return 1;
    }
    // parse_string_body appends, so what an earlier key or skipped string left behind has to go
    // first.
    key_scratch_.clear();
    if (!parse_string_body(key_scratch_)) return -1;
    key = key_scratch_;
    key_copied_ = true;
    return 1;
  }
  if (c == '}') return fail_step(JsonSyntax::trailing_comma);
  if (c < 0) return fail_step(JsonSyntax::eof_value);
  return fail_step(JsonSyntax::key_must_be_string);
}

bool JsonReader::member_colon() {
  // The colon is consumed here but the white space after it is not; the value readers skip that
  // themselves.
  const int c = peek_space();
  if (c == ':') {
    advance();
    return true;
  }
  if (c < 0) return fail_peek(JsonSyntax::eof_object);
  return fail_peek(JsonSyntax::expected_colon);
}

bool JsonReader::end_object() {
  const int c = peek_space();
  if (c == '}') {
    advance();
    end_container();
    return true;
  }
  // Unlike end_array, this does not look past the comma: after the last member it is reported as a
  // trailing comma whatever follows.
  if (c == ',') return fail_peek(JsonSyntax::trailing_comma);
  if (c < 0) return fail_peek(JsonSyntax::eof_object);
  return fail_peek(JsonSyntax::trailing_characters);
}

bool JsonReader::read_string(std::string& out) {
  // Steps over the opening quote without checking it, so the caller must have seen one at the
  // cursor.
  advance();
  out.clear();
  return parse_string_body(out);
}

// Decodes from just after the opening quote through the closing one and appends to out. Plain
// stretches are copied in one piece, with start marking the first byte not copied yet. Bytes that
// are not UTF-8 become U+FFFD instead of failing. On an error out keeps what was decoded so far.
bool JsonReader::parse_string_body(std::string& out) {
  std::size_t start = pos_;
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape(out)) return false;
      // The escape was decoded into out already, so the next run begins after it.
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      // Consumed first so that the column falls on the control character itself.
      ++pos_;
      return fail_here(JsonSyntax::control_character);
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(text_, pos_, bad);
    if (length != 0) {
      pos_ += length;
      continue;
    }
    out.append(text_.data() + start, pos_ - start);
    out += replacement_character;
    pos_ += bad;
    start = pos_;
  }
  return fail_here(JsonSyntax::eof_string);
}

bool JsonReader::decode_hex(std::uint32_t& out) {
  // Checked once for all four digits, which lets the loop index without further tests. The
  // subtraction is unsigned and relies on pos_ not being past the end.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(JsonSyntax::eof_string);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[pos_]));
    ++pos_;
    if (digit < 0) return fail_here(JsonSyntax::invalid_escape);
    out = (out << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Enters with the backslash consumed and decodes one escape, or two when a surrogate pair spells
// one character. Surrogates without their partner are refused, because they have no UTF-8 form.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_here(JsonSyntax::eof_string);
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(JsonSyntax::invalid_escape);
  }
  std::uint32_t first = 0;
  if (!decode_hex(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(JsonSyntax::lone_leading_surrogate);
  if (first < 0xD800 || first > 0xDBFF) {
    append_code_point(out, first);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_peek(JsonSyntax::eof_string);
    if (text_[pos_++] != expected) return fail_here(JsonSyntax::unexpected_end_of_hex_escape);
  }
  std::uint32_t second = 0;
  if (!decode_hex(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here(JsonSyntax::lone_leading_surrogate);
  append_code_point(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

// Matches the rest of null, true or false after the caller consumed the first letter. What follows
// the word is not looked at here: in "nullx" the x is left for the next step to refuse.
bool JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(JsonSyntax::eof_value);
    if (text_[pos_++] != expected) return fail_here(JsonSyntax::expected_ident);
  }
  return true;
}

// Keeps integers exact while they fit 64 bits: unsigned without a minus sign, signed with one. A
// fraction, an exponent or too many digits lead to parse_float, which converts the whole text
// again from start.
bool JsonReader::parse_number(JsonNumber& out) {
  const std::size_t start = pos_;
  bool positive = true;
  if (peek() == '-') {
    positive = false;
    advance();
  }
  if (pos_ >= text_.size()) return fail_here(JsonSyntax::eof_value);
  const int lead = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t significand = 0;
  bool overflowed = false;
  if (lead == '0') {
    // A leading zero must stand alone, so "01" is refused at the 1.
    if (is_digit(peek())) return fail_peek(JsonSyntax::invalid_number);
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, as the product would wrap. The limit is 18446744073709551615: a
      // last digit 5 still fits, a 6 sets overflowed. Further digits are then only stepped over.
      if (!overflowed && (significand > limit / 10 || (significand == limit / 10 && digit > limit % 10))) {
        overflowed = true;
      }
      if (!overflowed) significand = significand * 10 + digit;
      advance();
    }
  } else {
    return fail_here(JsonSyntax::invalid_number);
  }
  const int next = peek();
  if (!overflowed && next != '.' && next != 'e' && next != 'E') {
    if (positive) {
      out.kind = JsonNumber::Kind::unsigned_integer;
      out.u = significand;
      return true;
    }
    // Negates in unsigned arithmetic, which may wrap, and looks at the sign afterwards: 5 gives -5
    // and 2^63 gives the lowest signed value, but 2^63 + 1 comes out positive and so does not fit.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated < 0) {
      out.kind = JsonNumber::Kind::signed_integer;
      out.i = negated;
      return true;
    }
    // -0 and integers below the signed range read as floating point, as 0 - 0 gives 0.
    out.kind = JsonNumber::Kind::floating;
    // Negating after the conversion is what makes -0 a negative zero.
    out.f = -static_cast<double>(significand);
    return true;
  }
  return parse_float(start, positive, significand == 0 && !overflowed, out);
}

// Checks the fraction and exponent by hand, since from_chars would simply stop at a fault, and
// then converts the text from start. zero_mantissa tells whether the digits so far were zeros;
// with it a huge exponent is harmless, as 0e9999999999 is still zero.
bool JsonReader::parse_float(std::size_t start, bool positive, bool zero_mantissa, JsonNumber& out) {
  if (peek() == '.') {
    advance();
    std::size_t digits = 0;
    while (is_digit(peek())) {
      if (peek() != '0') zero_mantissa = false;
      advance();
      ++digits;
    }
    if (digits == 0) return fail_peek(peek() < 0 ? JsonSyntax::eof_value : JsonSyntax::invalid_number);
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    bool positive_exponent = true;
    if (peek() == '+' || peek() == '-') {
      positive_exponent = peek() == '+';
      advance();
    }
    if (pos_ >= text_.size()) return fail_here(JsonSyntax::eof_value);
    const int first = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(first)) return fail_here(JsonSyntax::invalid_number);
    std::int64_t exponent = first - '0';
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
      const int digit = peek() - '0';
      advance();
      // The exponent is followed only to notice when it leaves the 32-bit range. Then the result
      // is known without converting: 1e9999999999 fails, while 1e-9999999999 gives zero once its
      // remaining digits are consumed.
      if (exponent > limit / 10 || (exponent == limit / 10 && digit > limit % 10)) {
        if (!zero_mantissa && positive_exponent) return fail_here(JsonSyntax::number_out_of_range);
        while (is_digit(peek())) advance();
        out.kind = JsonNumber::Kind::floating;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike and leaves value unchanged, so the text
    // decides: 1e400 is an error, -1e-400 becomes -0.0.
    if (!zero_mantissa && magnitude_is_large(number)) return fail_here(JsonSyntax::number_out_of_range);
    value = positive ? 0.0 : -0.0;
  } else if (result.ec != std::errc{} || std::isinf(value)) {
    return fail_here(JsonSyntax::number_out_of_range);
  }
  out.kind = JsonNumber::Kind::floating;
  out.f = value;
  return true;
}

// Passes over one value with the same syntax checks as parse_value but builds nothing, so
// malformed input is refused even where the value is not wanted.
bool JsonReader::skip_value() {
  const int c = peek_space();
  switch (c) {
    case -1:
      return fail_peek(JsonSyntax::eof_value);
    case 'n':
      advance();
      return parse_ident("ull");
    case 't':
      advance();
      return parse_ident("rue");
    case 'f':
      advance();
      return parse_ident("alse");
    case '"':
      advance();
      // The string is still decoded, because that is what checks its escapes and control
      // characters. This overwrites the buffer a key view may point into.
      key_scratch_.clear();
      return parse_string_body(key_scratch_);
    case '[': {
      if (!begin_container()) return false;
      bool first = true;
      for (;;) {
        const int step = next_element(first);
        if (step < 0) return false;
        if (step == 0) break;
        if (!skip_value()) return false;
      }
      return end_array();
    }
    case '{': {
      if (!begin_container()) return false;
      bool first = true;
      for (;;) {
        std::string_view key;
        const int step = next_key(first, key);
        if (step < 0) return false;
        if (step == 0) break;
        if (!member_colon() || !skip_value()) return false;
      }
      return end_object();
    }
    default:
      if (c == '-' || is_digit(c)) {
        JsonNumber number;
        return parse_number(number);
      }
      return fail_peek(JsonSyntax::expected_value);
  }
}

// Builds one value at the cursor, calling itself for elements and members. On failure out may be
// left half built, or already set to a literal whose spelling turned out wrong, so it counts only
// when the result is true.
bool JsonReader::parse_value(nlohmann::json& out) {
  const int c = peek_space();
  switch (c) {
    case -1:
      return fail_peek(JsonSyntax::eof_value);
    case 'n':
      advance();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      advance();
      out = true;
      return parse_ident("rue");
    case 'f':
      advance();
      out = false;
      return parse_ident("alse");
    case '"': {
      advance();
      std::string text;
      if (!parse_string_body(text)) return false;
      out = std::move(text);
      return true;
    }
    case '[': {
      if (!begin_container()) return false;
      out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        const int step = next_element(first);
        if (step < 0) return false;
        if (step == 0) break;
        nlohmann::json element;
        if (!parse_value(element)) return false;
        out.push_back(std::move(element));
      }
      return end_array();
    }
    case '{': {
      if (!begin_container()) return false;
      out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        std::string_view key;
        const int step = next_key(first, key);
        if (step < 0) return false;
        if (step == 0) break;
        // The key is copied into the object before the value is read, as nested keys may reuse its
        // buffer. A repeated key finds the same slot, and parse_value replaces its content:
        // {"a":1,"a":2} ends with 2.
        nlohmann::json& slot = out[std::string(key)];
        if (!member_colon() || !parse_value(slot)) return false;
      }
      return end_object();
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    JsonNumber number;
    if (!parse_number(number)) return false;
    // Storing the matching number type keeps 1 and 1.0 apart, which the typed readers and error
    // texts rely on.
    switch (number.kind) {
      case JsonNumber::Kind::unsigned_integer: out = number.u; break;
      case JsonNumber::Kind::signed_integer: out = number.i; break;
      case JsonNumber::Kind::floating: out = number.f; break;
    }
    return true;
  }
  return fail_peek(JsonSyntax::expected_value);
}

// To be called after the top-level value; white space may remain, but no other byte.
bool JsonReader::finish() {
  if (peek_space() >= 0) return fail_peek(JsonSyntax::trailing_characters);
  return true;
}

// Reports a value of the wrong kind, with the cursor on its first byte, since white space is not
// skipped here. A scalar is consumed first, so a malformed one gives its own syntax error instead,
// and the position comes after it. Arrays and objects are not entered; their position stays before
// the opening character. For 42 read as text the message is: invalid type: integer `42`, expected
// a string.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      advance();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      advance();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      advance();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      advance();
      std::string text;
      if (!parse_string_body(text)) return false;
      found = "string " + quoted_text(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        JsonNumber number;
        if (!parse_number(number)) return false;
        found = describe_number(number);
        break;
      }
      return fail_peek(JsonSyntax::expected_value);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_message(std::move(message));
}

// ---- value readers ----

bool read_json_text(JsonReader& reader, std::string& out) {
  // The white space must be skipped before fail_invalid_type, which looks at the current byte as
  // it is.
  const int c = reader.peek_space();
  if (c == '"') return reader.read_string(out);
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  return reader.fail_invalid_type("a string");
}

bool read_optional_text_json(JsonReader& reader, std::optional<std::string>& out) {
  // An n can only begin null, so the first letter settles the choice.
  if (reader.peek_space() == 'n') {
    reader.advance();
    out.reset();
    return reader.parse_ident("ull");
  }
  // The string is filled in place. If reading fails, out still holds a string, perhaps a partial
  // one, and not none.
  return read_json_text(reader, out.emplace());
}

// An integer out of range is an invalid value, a floating number an invalid type, even when it is
// whole. With max 255, 300 and -1 fail the first way and 1.0 the second; so does
// 18446744073709551616, which parse_number gives as floating. out is written only on success.
bool read_json_unsigned(JsonReader& reader, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int c = reader.peek_space();
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  if (c != '-' && !is_digit(c)) return reader.fail_invalid_type(expected);
  JsonNumber number;
  if (!reader.parse_number(number)) return false;
  std::string message;
  switch (number.kind) {
    case JsonNumber::Kind::unsigned_integer:
      if (number.u <= max) {
        out = number.u;
        return true;
      }
      message = "invalid value: ";
      break;
    case JsonNumber::Kind::signed_integer:
      message = "invalid value: ";
      break;
    case JsonNumber::Kind::floating:
      message = "invalid type: ";
      break;
  }
  message += describe_number(number);
  message += ", expected ";
  message += expected;
  return reader.fail_message(std::move(message));
}

bool read_json_u8(JsonReader& reader, std::uint8_t& out) {
  std::uint64_t value = 0;
  // The limit makes the narrowing below lossless, and the local value leaves out unchanged on
  // failure.
  if (!read_json_unsigned(reader, value, 0xFF, "u8")) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool read_json_u32(JsonReader& reader, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!read_json_unsigned(reader, value, 0xFFFF'FFFF, "u32")) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_json_integer(JsonReader& reader, std::uint64_t& out) {
  return read_json_unsigned(reader, out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool read_json_bool(JsonReader& reader, bool& out) {
  const int c = reader.peek_space();
  if (c == 't') {
    reader.advance();
    out = true;
    return reader.parse_ident("rue");
  }
  if (c == 'f') {
    reader.advance();
    out = false;
    return reader.parse_ident("alse");
  }
  if (c < 0) return reader.fail_peek(JsonSyntax::eof_value);
  return reader.fail_invalid_type("a boolean");
}

namespace {

bool value_type_error(const nlohmann::json& value, std::string_view expected, ReadingError& error) {
  // Gives no line or column, because a value parsed earlier no longer knows its place in the text.
  error = ReadingError{"invalid type: " + describe_json_value(value) + ", expected " + std::string(expected)};
  return false;
}

}  // namespace

bool read_json_text(const nlohmann::json& value, std::string& out, ReadingError& error) {
  if (!value.is_string()) return value_type_error(value, "a string", error);
  out = value.get_ref<const std::string&>();
  return true;
}

bool read_optional_text_json(const nlohmann::json& value, std::optional<std::string>& out, ReadingError& error) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_json_text(value, out.emplace(), error);
}

bool read_json_unsigned(const nlohmann::json& value, std::uint64_t& out, std::uint64_t max,
                        std::string_view expected, ReadingError& error) {
  // nlohmann may hold a non-negative integer as signed, for example when built from an int, so
  // both forms are taken. Negative integers pass both tests and reach the invalid value message
  // below; anything but an integer is a type error.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) {
      out = number;
      return true;
    }
  } else if (!value.is_number_integer()) {
    return value_type_error(value, expected, error);
  }
  error = ReadingError{"invalid value: " + describe_json_value(value) + ", expected " + std::string(expected)};
  return false;
}

bool read_json_bool(const nlohmann::json& value, bool& out, ReadingError& error) {
  if (!value.is_boolean()) return value_type_error(value, "a boolean", error);
  out = value.get<bool>();
  return true;
}

bool read_json_value_document(std::string_view text, nlohmann::json& out, ReadingError& error) {
  // The lambda fits the member function parse_value to the reader form that read_json_document
  // takes.
  return read_json_document(text, out, error, [](JsonReader& reader, nlohmann::json& value) {
    return reader.parse_value(value);
  });
}

}  // namespace zimbrel::records
