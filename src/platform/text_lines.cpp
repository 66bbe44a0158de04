/*
 * Picks apart short texts: the non-blank lines of some output, and the name=value pairs of an
 * authentication challenge. Both functions walk forward over the caller's text. The line reader
 * keeps its position in the caller's `rest`, so repeated calls go through the lines in turn, while
 * the parameter parser copies what it finds into a map of its own.
 */
#include "platform/text_lines.hpp"

#include "platform/process_text.hpp"

namespace zimbrel::platform {

std::optional<std::string_view> next_nonblank_line(std::string_view& rest) {
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The npos case must come first: npos + 1 wraps to 0, which would give back the same text and
    // loop forever on a blank last line.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_auth_challenge_params(std::string_view text) {
  std::map<std::string, std::string> params;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // One piece: up to the next comma outside quotes.
    size_t name_start = i;
    while (i < n && text[i] != '=' && text[i] != ',') ++i;
    if (i >= n || text[i] == ',') {  // no "=": skip the piece
      ++i;
      continue;
    }
    std::string name(trim_ascii(text.substr(name_start, i - name_start)));
    ++i;  // the "="
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        // The escaped character is taken as it is, so a\"b gives a"b and does not end the value. A
        // backslash that is the last character of the text has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < n) ++i;
        value += text[i++];
      }
      if (i < n) ++i;  // the closing quote
      while (i < n && text[i] != ',') ++i;  // anything between it and the next comma is ignored
    } else {
      size_t value_start = i;
      while (i < n && text[i] != ',') ++i;
      std::string_view plain = trim_ascii(text.substr(value_start, i - value_start));
      while (!plain.empty() && plain.front() == '"') plain.remove_prefix(1);
      while (!plain.empty() && plain.back() == '"') plain.remove_suffix(1);
      value = plain;
    }
    if (i < n) ++i;  // the comma
    if (!name.empty()) params[std::move(name)] = std::move(value);
  }
  return params;
}

}  // namespace zimbrel::platform
