#pragma once

// The strict JSON reader of stored records and answers: a byte cursor over one text held whole,
// with fixed messages and error points. Readers answer false on failure and leave the one error
// in the cursor (or in a ReadingError for values already parsed); the first error ends a reading.
//
// This header and its record readers avoid <expected> so that they also build with clang 14
// (the fuzz targets); the entry points that answer std::expected live in json_documents.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zimbrel::records {

// The one error of every JSON reader: a message and, for errors met in text, a position.
struct ReadingError {
  std::string message;
  std::size_t line = 0;    // counted from 1; 0 when the error has no position
  std::size_t column = 0;  // bytes of the line before the point

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
  friend bool operator==(const ReadingError&, const ReadingError&) = default;
};

enum class JsonSyntax : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

std::string_view json_syntax_message(JsonSyntax code) noexcept;

// A number as the reader takes it: an integer that fits 64 bits, else a floating-point number.
struct JsonNumber {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Shortest text that reads back as `value`: plain between 1e-5 and 1e16 (with ".0" for whole
// numbers), else digits with a lower-case exponent and no '+' ("1e20", "1.8446744073709552e19").
std::string json_float_text(double value);

// `text` in double quotes with quotes, backslashes and unprintable characters escaped
// ("\n", "\t", "\u{1b}"), as found values are shown in type errors.
std::string quoted_text(std::string_view text);

// How a value is named in "invalid type" errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view text);

class JsonReader {
 public:
  static constexpr int depth_limit = 128;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }

  // The next byte (0-255), or -1 at the end of the text.
  int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips space, tab, line feed and carriage return, then answers peek().
  int peek_space() noexcept;
  void advance() noexcept { ++pos_; }

  // Containers. begin_container is called at '[' or '{' and counts one level of nesting.
  [[nodiscard]] bool begin_container();
  void end_container() noexcept { ++depth_left_; }
  // Answers 1 when an element follows (the cursor at it), 0 at ']' (not consumed), -1 on failure.
  [[nodiscard]] int next_element(bool& first);
  // After the last element: consumes ']' or fails on what stands there.
  [[nodiscard]] bool end_array();
  // Answers 1 with the decoded key (valid until the next key is read), 0 at '}', -1 on failure.
  // A key of plain ASCII without escapes is handed out where it stands in the text; any other is
  // decoded into a buffer of the reader's, and key_copied() then answers true.
  [[nodiscard]] int next_key(bool& first, std::string_view& key);
  bool key_copied() const noexcept { return key_copied_; }
  [[nodiscard]] bool member_colon();
  [[nodiscard]] bool end_object();

  // Scalars.
  [[nodiscard]] bool read_string(std::string& out);  // at the opening quote
  [[nodiscard]] bool parse_ident(std::string_view rest);  // the first letter already consumed
  [[nodiscard]] bool parse_number(JsonNumber& out);       // at '-' or a digit
  // Reads and drops one well-formed value of any kind.
  [[nodiscard]] bool skip_value();
  // Reads one value of any kind.
  [[nodiscard]] bool parse_value(nlohmann::json& out);
  // After the top-level value: only white space may follow.
  [[nodiscard]] bool finish();

  // Failures; each records the error and answers false.
  // The value at the cursor has the wrong type: reads it to name it, then fails after a scalar
  // or before a bracket with "invalid type: {found}, expected {expected}".
  [[nodiscard]] bool fail_invalid_type(std::string_view expected);
  [[nodiscard]] bool fail_peek(JsonSyntax code);  // points just after the next byte
  [[nodiscard]] bool fail_here(JsonSyntax code);  // points at the cursor
  [[nodiscard]] bool fail_message(std::string message);  // points at the cursor
  // A record's own error found at a key or at its end: skips white space, consumes `close` when
  // it stands there, then points at the cursor.
  [[nodiscard]] bool fail_in_container(std::string message, char close);

  const ReadingError& error() const noexcept { return error_; }
  ReadingError take_error() noexcept { return std::move(error_); }

 private:
  [[nodiscard]] bool fail_at(std::string message, std::size_t point);
  int fail_step(JsonSyntax code);
  [[nodiscard]] bool parse_string_body(std::string& out);
  [[nodiscard]] bool parse_escape(std::string& out);
  [[nodiscard]] bool decode_hex(std::uint32_t& out);
  [[nodiscard]] bool parse_float(std::size_t start, bool positive, bool zero_mantissa, JsonNumber& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = depth_limit;
  ReadingError error_;
  std::string key_scratch_;
  bool key_copied_ = false;
};

// Value readers: each skips white space and reads one value.
[[nodiscard]] bool read_json_text(JsonReader& reader, std::string& out);
[[nodiscard]] bool read_json_u8(JsonReader& reader, std::uint8_t& out);
[[nodiscard]] bool read_json_u32(JsonReader& reader, std::uint32_t& out);
[[nodiscard]] bool read_json_integer(JsonReader& reader, std::uint64_t& out);
[[nodiscard]] bool read_json_bool(JsonReader& reader, bool& out);
[[nodiscard]] bool read_json_unsigned(JsonReader& reader, std::uint64_t& out, std::uint64_t max,
                                      std::string_view expected);
// A text or null (none); a word beginning with n that is not null fails with "expected ident".
[[nodiscard]] bool read_optional_text_json(JsonReader& reader, std::optional<std::string>& out);

// The same readers over a value parsed before; their errors carry no position.
[[nodiscard]] bool read_json_text(const nlohmann::json& value, std::string& out, ReadingError& error);
[[nodiscard]] bool read_optional_text_json(const nlohmann::json& value, std::optional<std::string>& out,
                                           ReadingError& error);
[[nodiscard]] bool read_json_unsigned(const nlohmann::json& value, std::uint64_t& out, std::uint64_t max,
                                      std::string_view expected, ReadingError& error);
[[nodiscard]] bool read_json_bool(const nlohmann::json& value, bool& out, ReadingError& error);

// Reads a whole text with `read` and applies the closing rule.
template <class T, class Read>
[[nodiscard]] bool read_json_document(std::string_view text, T& out, ReadingError& error, Read&& read) {
  JsonReader reader(text);
  if (!read(reader, out) || !reader.finish()) {
    error = reader.take_error();
    return false;
  }
  return true;
}

// Reads a whole text as one JSON value (objects with keys in byte order, a repeated key keeping
// its later value).
[[nodiscard]] bool read_json_value_document(std::string_view text, nlohmann::json& out, ReadingError& error);

}  // namespace zimbrel::records
