/*
 * Recognises white space directly in UTF-8 bytes and cuts text at character boundaries.
 * unicode_space_at matches at the front, and trimming at the back reuses it on the last few bytes,
 * so both ends agree on what white space is. The functions that shorten text answer views into the
 * caller's buffer, which must outlive them.
 */
#include "platform/unicode_space.hpp"

namespace zimbrel::platform {

namespace {

// The length of the white-space character that ends `text`, or 0.
std::size_t unicode_space_before_end(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    // The match must fill the whole width, or the space would not be the last character: " x"
    // gives 1 at width 2. For a text ending in E3 80 80, widths 1 and 2 start on a continuation
    // byte and match nothing, and width 3 succeeds.
    if (unicode_space_at(text.substr(text.size() - width)) == width) return width;
  }
  return 0;
}

}  // namespace

std::size_t unicode_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
      starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
    return 3;
  }
  if (text.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80 &&
      static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8a) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = unicode_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = unicode_space_before_end(text)) text.remove_suffix(n);
  return text;
}

namespace {

// The byte length of the UTF-8 sequence that starts at `at`, or 1 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  }
  // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop below
  // within the text.
  if (length == 1 || at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // For "h", C3 A9, "llo" and n = 2, `at` goes 0, 1, 3, so both bytes of the second character are
  // kept.
  for (std::size_t count = 0; count < n && at < text.size(); ++count) at += sequence_length(text, at);
  return text.substr(0, at);
}

}  // namespace zimbrel::platform
