#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/args/model.hpp"
#include "platform/environment.hpp"

namespace zimbrel::cli {

// The commands from the top one down to the one a help or an error is about.
using CommandPath = std::span<const CommandDef* const>;

// The help screen of the last command of `path`: the short helps for -h, the long ones for --help.
std::string render_help(CommandPath path, bool long_form);

// The usage line of the last command of `path`, without the heading.
std::string render_usage(CommandPath path);

// A usage error: "error: " and the message, then the usage of the command and a pointer to its help.
std::string render_usage_error(std::string_view message, CommandPath path);

// An error without usage, as the record reader reports one.
std::string render_plain_error(std::string_view message);

// How an argument is named in messages: "--in <TARGET>", "--yes", "<SERVICE>", "[TARGET]".
std::string arg_display(const ArgDef& arg);

// Whether escape codes go to a stream: CLICOLOR_FORCE keeps them; NO_COLOR or CLICOLOR=0 drops them;
// otherwise only a terminal gets them.
bool colour_wanted(bool stream_is_terminal, const platform::Environment& env);

// The text without its escape sequences (ESC [ ... letter).
std::string strip_escapes(std::string_view text);

}  // namespace zimbrel::cli
