#pragma once

#include "cli/program.hpp"
#include "cli/command.hpp"

namespace zimbrel::cli {

// Runs the command the Cli holds through its handler and answers the handler's result unchanged.
CommandResult run_command(Cli cli);

}  // namespace zimbrel::cli
