#pragma once

// `freeze` and `unfreeze`: mark a hub's services in its lock so that `update` leaves them on the
// builds they run, or release them. Neither touches a container.

#include "cli/handlers.hpp"

namespace zimbrel::cli {

CommandResult run_freeze(FreezeArgs args, bool json);
CommandResult run_unfreeze(FreezeArgs args, bool json);

}  // namespace zimbrel::cli
