#pragma once

#include <cstddef>

namespace zimbrel::platform {

// What a UTF-8 lead byte starts: the length of its sequence (0 when it starts none) and the range
// its second byte must lie in, which rules out overlong forms, surrogates and code points past
// U+10FFFF. Every later byte lies in 0x80..0xBF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

}  // namespace zimbrel::platform
