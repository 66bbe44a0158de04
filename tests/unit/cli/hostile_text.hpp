#pragma once

// Texts that a hostile backup folder, image or server could hand over, and the check that what
// the program printed of them cannot drive a terminal.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/process_text.hpp"

namespace zimbrel::testing {

struct HostileText {
  const char* name;
  std::string text;
};

inline const std::vector<HostileText>& hostile_texts() {
  static const std::vector<HostileText> texts = {
      {"window title", "a\x1b]0;owned\x07z"},
      {"screen clear", "a\x1b[2J\x1b[Hz"},
      {"terminal reset", "a\x1b" "cz"},
      {"C1 CSI as UTF-8", "a\xc2\x9b" "2Jz"},
      {"C1 OSC as UTF-8", "a\xc2\x9d" "0;owned\xc2\x9cz"},
      {"raw 8-bit CSI", "a\x9b" "2Jz"},
      {"backspace, bell and carriage return", "a\b\x07\rz"},
      {"a forged line", "a\n  \xe2\x9c\x93 Restored, and all 9 services answer.\nz"},
  };
  return texts;
}

// Valid UTF-8 with no escape, no C0 control but the line feeds the program writes itself, no DEL
// and no C1 control.
inline ::testing::AssertionResult inert_on_a_terminal(std::string_view printed) {
  if (platform::utf8_lossy(printed) != printed) return ::testing::AssertionFailure() << "not UTF-8: " << printed;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const auto c = static_cast<unsigned char>(printed[i]);
    const bool c1 = c == 0xC2 && i + 1 < printed.size() && static_cast<unsigned char>(printed[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1)
      return ::testing::AssertionFailure() << "control byte " << static_cast<int>(c) << " at " << i << " in: " << printed;
  }
  return ::testing::AssertionSuccess();
}

// The text without the colour codes the program paints with (bold, dim, red, green, yellow, reset).
inline std::string without_own_colours(std::string text) {
  for (const std::string_view code : {"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m"}) {
    for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at)) text.erase(at, code.size());
  }
  return text;
}

}  // namespace zimbrel::testing
