#pragma once

#include "cli/args/groups.hpp"
#include "cli/args/model.hpp"

namespace zimbrel::cli {

// The arguments of `hub create`.
CommandDef& add_create_args(CommandDef& cmd);
// The arguments of `coord create`.
CommandDef& add_coord_create_args(CommandDef& cmd);
// The arguments that `hub services add` and `remove` share.
CommandDef& add_change_args(CommandDef& cmd);
// The subcommands list, add, remove and apply of `hub services`.
CommandDef& add_hub_services_subcommands(CommandDef& cmd);
// The arguments of `inspect`.
CommandDef& add_inspect_args(CommandDef& cmd);
// The arguments of `authorize`.
CommandDef& add_authorize_args(CommandDef& cmd);

}  // namespace zimbrel::cli
