/*
 * Creates argument definitions and searches the command tree. The builders set only what tells a
 * positional, an option and a flag apart and leave the rest to the defaults and the chained
 * setters. The finders return pointers into the command's own vectors, so adding an argument or
 * subcommand later can invalidate them.
 */
#include "cli/args/model.hpp"

#include <algorithm>

namespace zimbrel::cli {

ArgDef positional(std::string_view id, std::string_view value_name, ArgKind kind, std::string_view help) {
  ArgDef a;
  a.id = id;
  a.value_name = value_name;
  a.kind = kind;
  a.positional = true;
  a.help = help;
  return a;
}

ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, ArgKind kind,
              std::string_view help) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.value_name = value_name;
  a.kind = kind;
  a.help = help;
  return a;
}

ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.kind = ArgKind::Flag;
  a.help = help;
  return a;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  auto it = std::find_if(args.begin(), args.end(), [&](const ArgDef& a) { return a.id == id; });
  return it == args.end() ? nullptr : &*it;
}

// Searches one level only; the first command in declaration order that has the word as name or
// alias wins.
const CommandDef* CommandDef::find_sub(std::string_view word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
    if (std::find(c.hidden_aliases.begin(), c.hidden_aliases.end(), word) != c.hidden_aliases.end()) return &c;
  }
  return nullptr;
}

}  // namespace zimbrel::cli
