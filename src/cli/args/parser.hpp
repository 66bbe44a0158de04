#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/args/matches.hpp"
#include "cli/args/model.hpp"

namespace zimbrel::cli {

// How the parser ends the process instead of handing matches on: a help screen, the version or a
// usage error, with the text as built (escape codes still in it).
struct ParseExit {
  int code = 0;
  bool to_stdout = false;
  std::string text;
};

// Parses the arguments (without the program's own name) against the definition.
std::variant<ArgMatches, ParseExit> parse_arguments(const CommandDef& top, const std::vector<std::string>& args);

}  // namespace zimbrel::cli
