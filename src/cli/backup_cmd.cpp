/*
 * Backs up a hub into a folder the user names. The hub is resolved and held first, and the hold
 * lasts until the outcome has been printed. Core events go to a printer while the backup runs, and
 * a finished backup ends in `print_backup_outcome`.
 */
#include "cli/backup_cmd.hpp"

#include <fmt/format.h>

#include "cli/progress_view.hpp"
#include "cli/restore_warning.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/backup/backup.hpp"

namespace zimbrel::cli {

CommandResult run_backup(BackupArgs args) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel backup");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  warn_if_restore_cut_short(*folder);
  print_line();
  print_line(fmt::format("  Backing {} up into {}\u2026", paint(kBold, folder->string()), paint(kBold, args.into.string())));
  BackupEventPrinter printer;
  auto outcome = core::back_up_hub(core::BackupOptions{*folder, args.into}, printer);
  // Settled before the outcome is examined, so that the printer is done on the failing path as
  // well.
  printer.settle();
  if (!outcome) return std::unexpected(ErrorChain::from(std::move(outcome.error())));
  return print_backup_outcome(*outcome);
}

CommandResult print_backup_outcome(const core::BackupOutcome& outcome) {
  print_ok_line(fmt::format("Backup written to {}", outcome.folder));
  for (const auto& warning : outcome.warnings) print_warn_line(warning);
  print_line();
  // Comes last and gives the command its result: if this print fails, the command fails although
  // the backup is written.
  return print_stdout_value(outcome.folder);
}

}  // namespace zimbrel::cli
