/*
 * Turns argc and argv into either a command ready to run or an exit code. The arguments are parsed
 * against the command definition, the matches become a Cli, and a closure keeps that Cli for
 * run_command. A ParseExit, from the parser or from a failed read, is printed at once and leaves
 * only its code.
 */
#include "cli/command_line.hpp"

#include <cstdio>

#include "cli/program.hpp"
#include "cli/args/tree.hpp"
#include "cli/dispatch.hpp"
#include "cli/help.hpp"
#include "cli/ui.hpp"
#include "platform/environment.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int print_parse_exit(const ParseExit& exit) {
  // The terminal test is for the stream about to be written: redirected stdout is judged by itself
  // even when stderr is a terminal.
  const bool terminal = exit.to_stdout ? platform::stdout_is_terminal() : platform::stderr_is_terminal();
  std::string text = colour_wanted(terminal, platform::system_environment()) ? exit.text : strip_escapes(exit.text);
  if (exit.to_stdout) {
    // Help and version on standard output are for scripts too: a failed write is a failure.
    if (auto written = write_stdout(text); !written) {
      const std::string line = error_line(written.error()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      // Help that would have ended with 0 ends with 1 when its write fails; a code of 2 stays 2.
      return exit.code == 0 ? 1 : exit.code;
    }
    return exit.code;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return exit.code;
}

std::variant<Cli, ParseExit> read_command_line(const std::vector<std::string>& args) {
  const CommandDef top = build_cli_command();
  auto parsed = parse_arguments(top, args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto cli = cli_from_arg_matches(std::get<ArgMatches>(parsed));
  if (cli) return std::move(*cli);
  // Only a definition and a reader that disagree come here: a usage error all the same.
  return ParseExit{2, false, render_plain_error(cli.error().message)};
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  auto read = read_command_line(arguments_of(argc, argv));
  if (auto* exit = std::get_if<ParseExit>(&read)) return print_parse_exit(*exit);
  // The closure is mutable so that it can move the Cli out, which leaves nothing usable for a
  // second call.
  return Command([cli = std::move(std::get<Cli>(read))]() mutable { return run_command(std::move(cli)); });
}

}  // namespace zimbrel::cli
