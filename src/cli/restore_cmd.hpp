#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/handlers.hpp"
#include "core/backup/backed_services.hpp"
#include "core/restore/backup_check.hpp"
#include "core/restore/dump_replay.hpp"
#include "core/bringup/health.hpp"
#include "core/restore/restore_record.hpp"

namespace zimbrel::cli {

// One row per backed-up service: its host, and "{backup image}  →  {hub image}  [{match}]".
std::vector<std::pair<std::string, std::string>> backup_comparison_rows(const std::vector<core::BackupServiceRow>& rows);

// What the backup holds beside what the hub runs, then the check's warnings and problems.
void print_backup_comparison(const core::BackupCheck& check);

// The last line of a restore whose check could not ask every service: how many answered, and which
// were not checked and why. None when every one was asked.
std::optional<std::string> restore_unchecked_line(const std::vector<core::hub_health::ServiceVerdict>& verdicts);

// The error of a restore whose replay had statements fail: how many, and the first with what psql
// said of it.
std::string replay_failure_text(std::uint32_t errors, const std::optional<core::ReplayFailure>& first);

// The error of a restore that left parts of the data still partly replaced by an earlier one.
std::string still_unfinished_text(const std::vector<core::DataPart>& parts);

CommandResult run_restore(RestoreArgs args);
// With the caller's answers about the hub's images, when nothing was pulled, tagged or removed since
// it asked.
CommandResult run_restore(RestoreArgs args, core::ImageInspections* inspections);

}  // namespace zimbrel::cli
