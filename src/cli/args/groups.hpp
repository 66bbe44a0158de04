#pragma once

#include "cli/args/model.hpp"

namespace zimbrel::cli {

inline constexpr std::string_view kYesHelp = "Answer yes to every confirmation. Required when this is not a terminal";
inline constexpr std::string_view kInHelp = "The deployment: a path, or a name from `zimbrel list`. Defaults to here";

// The deployment a command acts on: the positional TARGET or --in, not both.
CommandDef& add_target_args(CommandDef& cmd);
// Target, then -y/--yes.
CommandDef& add_confirm_args(CommandDef& cmd);
// Target, then the repeatable --service.
CommandDef& add_freeze_args(CommandDef& cmd);

// The --in of a command whose positionals name something else.
ArgDef in_deployment_arg(std::string_view help = kInHelp);
// -y/--yes with the shared help.
ArgDef yes_arg(std::string_view help = kYesHelp);

}  // namespace zimbrel::cli
