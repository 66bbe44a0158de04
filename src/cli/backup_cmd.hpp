#pragma once

#include "cli/handlers.hpp"
#include "core/backup/backup.hpp"

namespace zimbrel::cli {

CommandResult run_backup(BackupArgs args);

// The end of a backup that was written: the folder and the warnings on standard error, the folder
// alone on standard output for scripts.
CommandResult print_backup_outcome(const core::BackupOutcome& outcome);

}  // namespace zimbrel::cli
