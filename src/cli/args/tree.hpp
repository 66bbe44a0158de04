#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/args/model.hpp"

namespace zimbrel::cli {

// Where the program was started, as the banner of the top help shows it.
struct StartPlace {
  std::optional<std::filesystem::path> current;  // nothing when the current folder cannot be read
  std::optional<std::filesystem::path> home;
};

// The current folder and the user's home folder of this process.
StartPlace this_start_place();

// The four banner lines of the top help, ending with an escape code (no final line feed).
std::string build_banner(const StartPlace& place);

// The whole command-line definition. The banner of the top help is made from the place that
// `place` answers, asked only when that help is shown.
CommandDef build_cli_command(StartPlace (*place)() = this_start_place);

// The fixed list of commands that the top help shows, and its closing text.
extern const std::string_view kTopCommandList;
extern const std::string_view kTopClosingText;

}  // namespace zimbrel::cli
