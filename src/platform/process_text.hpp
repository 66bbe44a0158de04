#pragma once

#include <string>
#include <string_view>

namespace zimbrel::platform {

// Removes terminal escape sequences (CSI, OSC, DCS and the other string sequences, two-byte
// escapes) and C0 control characters other than tab, line feed and carriage return.
std::string strip_escape_sequences(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// One line of a child's output as a reader shows it: the line end already cut, a carriage
// return overwrites what came before it (the text after the last one is kept), escape
// sequences removed, invalid UTF-8 replaced.
std::string clean_output_line(std::string_view raw_line);

}  // namespace zimbrel::platform
