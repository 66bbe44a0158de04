#include "platform/unicode_space.hpp"

namespace zimbrel::platform {

namespace {

// The length of the white-space character that ends `text`, or 0.
std::size_t unicode_space_before_end(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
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

}  // namespace zimbrel::platform
