#include "core/connect/discovery.hpp"

#include <cstddef>
#include <cstdint>

namespace zimbrel::core {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence text[at, at + length); anything else is none.
std::uint32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0) < 0x80 ? byte(0) : 0xffffffffu;
  std::uint32_t c = 0;
  if (length == 2 && (byte(0) & 0xe0) == 0xc0) {
    c = byte(0) & 0x1fu;
  } else if (length == 3 && (byte(0) & 0xf0) == 0xe0) {
    c = byte(0) & 0x0fu;
  } else {
    return 0xffffffffu;  // white space needs at most three bytes
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0xffffffffu;
    c = (c << 6) | (byte(i) & 0x3fu);
  }
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
    if (begin + length > text.size() || !is_white_space(code_point(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_white_space(code_point(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string normalize_server_url(std::string_view address) {
  const std::string_view trimmed = trim_white_space(address);
  std::string url = trimmed.find("://") == std::string_view::npos ? "https://" + std::string(trimmed)
                                                                   : std::string(trimmed);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace zimbrel::core
