#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/handlers.hpp"
#include "core/backup/backed_services.hpp"

namespace zimbrel::cli {

// One row per backed-up service: its host, and "{backup image}  →  {hub image}  [{match}]".
std::vector<std::pair<std::string, std::string>> backup_comparison_rows(const std::vector<core::BackupServiceRow>& rows);

CommandResult run_restore(RestoreArgs args);

}  // namespace zimbrel::cli
