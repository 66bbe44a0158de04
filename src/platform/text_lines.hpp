#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::platform {

// The next line of a child's output that is not blank, trimmed of white space at both ends; the
// lines before it (and it) are consumed from `rest`. Lines end at "\n", a "\r" before it is
// dropped, and a last line without a line end counts too. Nothing when only blank lines remain.
std::optional<std::string_view> next_nonblank_line(std::string_view& rest);

// The parameters of an authentication challenge, after the scheme word ("Bearer "): name=value
// pairs separated by commas, values plain or quoted strings (RFC 7235: a backslash escapes the next
// character, and a comma inside quotes does not split). Names and plain values are trimmed, and
// quotes left at either end of a plain value are dropped; a piece without "=" is skipped; a later
// duplicate name replaces the earlier value.
std::map<std::string, std::string> parse_auth_challenge_params(std::string_view text);

}  // namespace zimbrel::platform
