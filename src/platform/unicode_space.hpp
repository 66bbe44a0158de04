#pragma once

// White space in the Unicode sense (the White_Space property) on UTF-8 text.

#include <cstddef>
#include <string_view>

namespace zimbrel::platform {

// The byte length of the white-space character that starts `text`, or 0.
std::size_t unicode_space_at(std::string_view text);

// `text` without white space at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace zimbrel::platform
