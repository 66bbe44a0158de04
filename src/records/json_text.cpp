/*
 * Escapes text for JSON in two places: append_json_string quotes and escapes a raw string, while
 * with_unicode_controls_escaped goes over a finished JSON text and touches only the non-ASCII
 * controls. Both find those controls with unicode_control_at, which compares raw UTF-8 bytes, so
 * one character gets the same escape on either path.
 */
#include "records/json_text.hpp"

#include "records/json_reader.hpp"

namespace zimbrel::records {

namespace {

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

constexpr char hex[] = "0123456789abcdef";

// The length of the C1 control (U+0080 to U+009F) or line or paragraph separator (U+2028, U+2029)
// that starts at `at` in valid UTF-8, and its code point; 0 when none starts there.
std::size_t unicode_control_at(std::string_view text, std::size_t at, unsigned& code) noexcept {
  // Bytes past the end read as 0, which fails each test below, so a sequence cut short by the end
  // of the text counts as no control.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    code = byte(at + 1);
    return 2;
  }
  if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
    code = 0x2000 + byte(at + 2) - 0x80;
    return 3;
  }
  return 0;
}

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 0xF]);
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      unsigned code = 0;
      const std::size_t length = unicode_control_at(text, i, code);
      if (length == 0) continue;
      // Bytes from `start` up to here needed no escape and are copied as one run.
      out.append(text.data() + start, i - start);
      append_unicode_escape(out, code);
      // The loop's own ++i takes the last step past the sequence.
      i += length - 1;
      start = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

std::string with_unicode_controls_escaped(std::string text) {
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    unsigned code = 0;
    if (unicode_control_at(text, at, code) != 0) break;
  }
  if (at == text.size()) return text;
  std::string out(text, 0, at);
  out.reserve(text.size() + 16);
  while (at < text.size()) {
    unsigned code = 0;
    const std::size_t length = unicode_control_at(text, at, code);
    if (length == 0) {
      out.push_back(text[at++]);
      continue;
    }
    append_unicode_escape(out, code);
    at += length;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // ASCII is already valid UTF-8, which unicode_control_at relies on, so only other text goes
  // through valid_utf8.
  if (is_ascii(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, valid_utf8(text));
  }
  out.push_back('"');
}

}  // namespace zimbrel::records
