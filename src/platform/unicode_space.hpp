#pragma once

// White space in the Unicode sense (the White_Space property) on UTF-8 text, and cuts by character.

#include <cstddef>
#include <string_view>

namespace zimbrel::platform {

// The byte length of the white-space character that starts `text`, or 0.
std::size_t unicode_space_at(std::string_view text);

// `text` without white space at either end.
std::string_view trim_unicode(std::string_view text);

// The first `n` characters (Unicode scalar values) of `text`. A byte that does not start a valid
// UTF-8 sequence counts as one character, so the cut never splits a character that is valid.
std::string_view take_chars(std::string_view text, std::size_t n);

}  // namespace zimbrel::platform
