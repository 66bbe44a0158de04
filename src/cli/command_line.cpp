#include "cli/command_line.hpp"

#include <cstdio>

#include "cli/app.hpp"
#include "cli/args/tree.hpp"
#include "cli/help.hpp"
#include "platform/environment.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int print_parse_exit(const ParseExit& exit) {
  const bool terminal = exit.to_stdout ? platform::stdout_is_terminal() : platform::stderr_is_terminal();
  std::string text = colour_wanted(terminal, platform::system_environment()) ? exit.text : strip_escapes(exit.text);
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  return exit.code;
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  const CommandDef top = build_cli_command();
  auto parsed = parse_arguments(top, arguments_of(argc, argv));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return print_parse_exit(*exit);
  return Command([]() -> CommandResult { return std::unexpected(ErrorChain("the commands are not built yet")); });
}

}  // namespace zimbrel::cli
