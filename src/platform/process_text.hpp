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

enum class LineBreaks { as_spaces, kept };

// Text from a file, a container or a server as it may be printed: bytes that are not UTF-8
// become U+FFFD, escape sequences go whole, and every other C0 and C1 control character and DEL
// goes too. Tabs, line feeds and carriage returns become spaces; with `LineBreaks::kept`, tabs
// and line feeds stay and carriage returns go.
std::string printable_text(std::string_view text, LineBreaks breaks = LineBreaks::as_spaces);

// One line of a child's output as a reader shows it: the line end already cut, a carriage
// return overwrites what came before it (the text after the last one is kept), escape
// sequences and C1 controls removed, invalid UTF-8 replaced.
std::string clean_output_line(std::string_view raw_line);

}  // namespace zimbrel::platform
