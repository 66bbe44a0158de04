#pragma once

// JSON strings written straight into a text, byte for byte as the renderings of json_output.hpp
// write them. Free of <expected>, like the readers, so that the fuzz targets build with clang 14.

#include <string>
#include <string_view>

namespace zimbrel::records {

// Appends `text` in double quotes: quotes, backslashes and control characters escaped ("\n",
// "\u001f", and the C1 controls and U+2028, U+2029 as "\u009b", "\u2028"), every other character
// as it is, U+FFFD for each run of bytes that is not UTF-8.
void append_json_string(std::string& out, std::string_view text);

// A JSON text (valid UTF-8) with each C1 control and U+2028, U+2029 written as a "\u" escape.
// Outside ASCII they can only stand inside strings, where the escape is the same value to a reader
// and nothing to a terminal.
std::string with_unicode_controls_escaped(std::string text);

}  // namespace zimbrel::records
