#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/handlers.hpp"
#include "core/backup/backed_services.hpp"
#include "core/restore/backup_check.hpp"

namespace zimbrel::cli {

// One row per backed-up service: its host, and "{backup image}  →  {hub image}  [{match}]".
std::vector<std::pair<std::string, std::string>> backup_comparison_rows(const std::vector<core::BackupServiceRow>& rows);

// What the backup holds beside what the hub runs, then the check's warnings and problems.
void print_backup_comparison(const core::BackupCheck& check);

CommandResult run_restore(RestoreArgs args);

}  // namespace zimbrel::cli
