#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args/matches.hpp"
#include "cli/args/parser.hpp"
#include "cli/args/tree.hpp"
#include "cli/help.hpp"

namespace zimbrel::cli::testing {

// A start place that no test machine's own folders influence.
inline StartPlace fixed_place() { return StartPlace{std::filesystem::path("/work/somewhere"), std::filesystem::path("/home/ada")}; }

struct Outcome {
  std::optional<ArgMatches> matches;
  int code = -1;
  bool to_stdout = false;
  std::string text;  // escape codes removed
  std::string raw;
};

// Parses against a definition that stays alive as long as the outcome's matches are used.
inline Outcome parse_with(const CommandDef& top, const std::vector<std::string>& args) {
  auto parsed = parse_arguments(top, args);
  Outcome out;
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    out.code = exit->code;
    out.to_stdout = exit->to_stdout;
    out.raw = exit->text;
    out.text = strip_escapes(exit->text);
  } else {
    out.matches = std::move(std::get<ArgMatches>(parsed));
    out.code = 0;
  }
  return out;
}

inline const CommandDef& shared_definition() {
  static const CommandDef top = build_cli_command(fixed_place);
  return top;
}

inline Outcome parse(const std::vector<std::string>& args) { return parse_with(shared_definition(), args); }

// The matches of the command at the end of `words` (the subcommand names after the top command).
inline ArgMatches descend(ArgMatches top, const std::vector<std::string>& words) {
  ArgMatches m = std::move(top);
  for (const auto& w : words) {
    auto sub = m.take_subcommand();
    if (!sub || sub->first != w) return ArgMatches();
    m = std::move(sub->second);
  }
  return m;
}

}  // namespace zimbrel::cli::testing
