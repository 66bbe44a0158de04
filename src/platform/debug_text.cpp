/*
 * Builds the quoted text in one pass over the bytes.
 */
#include "platform/debug_text.hpp"

#include <fmt/format.h>

namespace zimbrel::platform {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up are not taken for negative values below 0x20, so UTF-8
  // sequences pass unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zimbrel::platform
