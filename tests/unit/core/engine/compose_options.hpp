#pragma once

// The options every compose command of a deployment gets right after "compose", which tests that
// look at what was asked of the engine leave out.

#include <string>
#include <vector>

namespace zimbrel::testing {

// Whether the word is one of the options, each followed by its value, that every compose command of
// a deployment gets right after "compose": its project, its files and plain output.
inline bool is_compose_target_or_output_option(const std::string& word) {
  return word == "--ansi" || word == "--progress" || word == "--project-name" || word == "--file" ||
         word == "--env-file";
}

// The arguments without those options and their values.
inline std::vector<std::string> without_compose_options(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_compose_target_or_output_option(args[i])) {
      ++i;
      continue;
    }
    kept.push_back(args[i]);
  }
  return kept;
}

}  // namespace zimbrel::testing
