#pragma once

#include <string>
#include <string_view>

namespace zimbrel::platform {

// A text as a debugging dump shows it: in double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace zimbrel::platform
