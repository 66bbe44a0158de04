#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/matches.hpp"
#include "cli/args/parser.hpp"
#include "cli/command.hpp"

namespace zimbrel::cli {

// The process's arguments without the program's own path.
std::vector<std::string> arguments_of(int argc, char** argv);

// Reads the arguments into the command value, or answers how the process ends instead.
std::variant<Cli, ParseExit> read_command_line(const std::vector<std::string>& args);

// Writes what the parser ends the process with to its stream, without escape codes unless that
// stream takes colour; answers the exit code.
int print_parse_exit(const ParseExit& exit);


}  // namespace zimbrel::cli
