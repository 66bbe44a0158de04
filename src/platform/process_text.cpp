#include "platform/process_text.hpp"

#include <cstdint>

#include "platform/utf8_lead.hpp"

namespace zimbrel::platform {

namespace {

bool is_final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

std::string strip_escape_sequences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c != 0x1B) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        ++i;  // other C0 controls (bell, backspace, ...) say nothing readable
        continue;
      }
      if (c == 0x7F) {
        ++i;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // An escape sequence starts here.
    if (i + 1 >= n) break;
    const auto kind = static_cast<unsigned char>(bytes[i + 1]);
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      std::size_t j = i + 2;
      while (j < n && !is_final_byte(static_cast<unsigned char>(bytes[j]))) ++j;
      i = j < n ? j + 1 : n;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // String sequences end with BEL (OSC only in practice) or ESC backslash.
      std::size_t j = i + 2;
      while (j < n) {
        if (bytes[j] == '\a') {
          ++j;
          break;
        }
        if (bytes[j] == '\x1b' && j + 1 < n && bytes[j + 1] == '\\') {
          j += 2;
          break;
        }
        ++j;
      }
      i = j;
    } else {
      // Two-byte escapes, with intermediate bytes (ESC ( B) before the final one.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) <= 0x2F) ++j;
      i = j < n ? j + 1 : n;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto [length, low, high] = utf8_lead(c);
    if (length == 0) {
      out.append(replacement);
      ++i;
      continue;
    }
    // The longest valid prefix is replaced by one U+FFFD; the next byte starts afresh.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto d = static_cast<unsigned char>(bytes[j]);
      const unsigned lo = k == 1 ? low : 0x80;
      const unsigned hi = k == 1 ? high : 0xBF;
      if (d < lo || d > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(replacement);
      i = j;
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string printable_text(std::string_view text, LineBreaks breaks) {
  // Decoded first, so that a lone byte 0x80-0x9F cannot reach the terminal as an 8-bit control.
  const std::string cleaned = strip_escape_sequences(utf8_lossy(text));
  std::string out;
  out.reserve(cleaned.size());
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    const auto c = static_cast<unsigned char>(cleaned[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      if (breaks == LineBreaks::as_spaces) {
        out.push_back(' ');
      } else if (c != '\r') {
        out.push_back(static_cast<char>(c));
      }
    } else if (c == 0xC2 && i + 1 < cleaned.size() && static_cast<unsigned char>(cleaned[i + 1]) <= 0x9F) {
      ++i;  // U+0080-U+009F, the C1 controls (the byte after 0xC2 is at least 0x80 in valid UTF-8)
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string clean_output_line(std::string_view raw_line) {
  std::string text = strip_escape_sequences(raw_line);
  // Trailing carriage returns redraw nothing; an inner one starts the line over.
  while (!text.empty() && text.back() == '\r') text.pop_back();
  if (const auto cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  return printable_text(text, LineBreaks::kept);
}

}  // namespace zimbrel::platform
