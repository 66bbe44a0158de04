#pragma once

#include "cli/handlers.hpp"

namespace zimbrel::cli {

CommandResult run_backup(BackupArgs args);

}  // namespace zimbrel::cli
