#pragma once

// Helpers of the `compose` commands that are worth testing on their own.

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace zimbrel::cli {

// The editor command: VISUAL when it is set and valid UTF-8, else EDITOR on the same terms,
// else "vi".
std::string editor_command(const platform::Environment& env);

// The command split at white space (ASCII and Unicode, runs counting as one): the program and its
// arguments. A command without a word runs "vi".
std::vector<std::string> editor_argv(std::string_view command);

}  // namespace zimbrel::cli
