#pragma once

// JSON strings written straight into a text, byte for byte as the renderings of json_output.hpp
// write them. Free of <expected>, like the readers, so that the fuzz targets build with clang 14.

#include <string>
#include <string_view>

namespace zimbrel::records {

// Appends `text` in double quotes: quotes, backslashes and control characters escaped ("\n",
// "\u001f"), every other character as it is, U+FFFD for each run of bytes that is not UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zimbrel::records
