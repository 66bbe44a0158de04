/*
 * Restores a hub from a backup: compares the two, shows the comparison, asks for consent, replaces
 * the data and words how it ended. The hub is held from before the comparison until the command
 * returns, so that the check, the question and the restore all fall under one hold. Any problem
 * found by the check stops the command before the question, whatever the flags. Once the data has
 * been replaced, an incomplete result is still an error, and its text begins with "restored, but"
 * to say that the hub has changed.
 */
#include "cli/restore_cmd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/restore/backup_check.hpp"
#include "core/restore/restore.hpp"
#include "core/generate/freeze.hpp"
#include "platform/process_text.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

// A service with no image on the hub side still gets a row: a backup image `a:1` reads "a:1  →
// not deployed" followed by the match word in brackets.
std::vector<std::pair<std::string, std::string>> backup_comparison_rows(const std::vector<core::BackupServiceRow>& rows) {
  std::vector<std::pair<std::string, std::string>> table;
  table.reserve(rows.size());
  for (const auto& row : rows) {
    table.emplace_back(platform::printable_text(row.host),
                       platform::printable_text(fmt::format("{}  \u2192  {}  [{}]", row.image,
                                                            row.hub_image.value_or("not deployed"),
                                                            core::service_match_word(row.status))));
  }
  return table;
}

void print_backup_comparison(const core::BackupCheck& check) {
  // The manifest's texts are the backup folder's: none of them drives the terminal.
  const auto shown = [](std::string_view text) { return platform::printable_text(text); };
  print_line();
  const std::vector<Row> about{
      {"backup of", shown(check.manifest.hub.identifier.value_or("unauthorized hub"))},
      {"taken", core::format_utc_timestamp(check.manifest.taken_at)},
      {"same hub", check.same_hub ? "yes" : "no"},
  };
  print_table(about);
  print_line();
  std::vector<Row> services;
  // The rows are a temporary owned by this loop, so their strings can be moved out.
  for (auto& [name, text] : backup_comparison_rows(check.services)) services.push_back({std::move(name), std::move(text)});
  // Services the hub runs but the backup lacks come after the matched ones, so the table covers
  // both sides.
  for (const auto& name : check.without_backup) {
    services.push_back({shown(name.text()), "runs here \u2014 keeps its current data"});
  }
  // The database is not among the service rows; its line comes from its own part of the check.
  services.push_back({"db", shown(fmt::format("{}  \u2192  {}", check.database.backup_image, check.database.image))});
  print_table(services);

  print_line();
  for (const auto& warning : check.warnings) print_warn_line(shown(warning));
  for (const auto& problem : check.problems) print_fail_line(shown(problem));
}

CommandResult run_restore(RestoreArgs args) { return run_restore(std::move(args), nullptr); }

CommandResult run_restore(RestoreArgs args, core::ImageInspections* inspections) {
  auto folder = resolve_hub_target(std::nullopt, args.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto hub_hold = hold_hub_for(*folder, "zimbrel restore");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  // The skip flags are turned round here, since the request says what to restore. The same request
  // serves the check and the restore, so both work on the same parts.
  const core::RestoreRequest request{*folder, args.backup, args.raw, !args.skip_postgres, !args.skip_minio};

  print_line();
  print_line(fmt::format("  Comparing {} with {}\u2026", paint(kBold, args.backup.string()), paint(kBold, folder->string())));
  auto check = core::check_backup_against_hub(request, inspections);
  if (!check) return std::unexpected(ErrorChain::from(std::move(check.error())));

  print_backup_comparison(*check);
  // Tested after the printing, so the problems are on screen above this error. `-y` does not get
  // past it.
  if (!check->problems.empty()) return std::unexpected(ErrorChain("the restore cannot go ahead"));

  // Without a terminal the command fails at once instead of waiting for an answer. A failed prompt
  // and a "no" are errors too, so a restore that did not happen never ends as a success.
  if (!args.yes) {
    if (!is_interactive()) {
      return std::unexpected(ErrorChain("this replaces the hub's data; pass -y to confirm without a terminal"));
    }
    auto answer = platform::ask_yes_no("Replace this hub's data with the backup?", false);
    if (!answer) return std::unexpected(ErrorChain::from(answer.error()));
    if (!*answer) return std::unexpected(ErrorChain("cancelled"));
  }

  RestoreEventPrinter printer;
  // Without a question in between, nothing can have changed since the check: it is not made again.
  auto outcome = core::restore_hub(request, printer, args.yes ? &*check : nullptr);
  // Comes before the outcome is looked at, so the progress display is settled on failure as well,
  // ahead of any further line.
  printer.settle();
  if (!outcome) return std::unexpected(ErrorChain::from(std::move(outcome.error())));
  print_line();
  for (const auto& note : outcome->notes) print_warn_line(platform::printable_text(note));
  // Said how it ended: the record stays only for what is not whole and the copies it names.
  if (auto ended = core::end_restore_record(*folder); !ended) {
    print_warn_line(platform::printable_text(fmt::format("{} could not be updated: {}", core::kRestoreRecordFile,
                                                         ended.error().message())));
  }
  // Only the first ending that applies is reported: failed statements, then parts still partly
  // replaced, then health. With 2 failed statements and an unhealthy service, the error speaks of
  // the statements.
  if (outcome->replay_errors != 0) {
    return std::unexpected(ErrorChain(replay_failure_text(outcome->replay_errors, outcome->replay_failure)));
  }
  if (!outcome->still_unfinished.empty()) return std::unexpected(ErrorChain(still_unfinished_text(outcome->still_unfinished)));
  if (!outcome->healthy) return std::unexpected(ErrorChain("restored, but not every service is healthy \u2014 see above"));
  // Services that could not be asked give a warning, and the command still succeeds.
  if (auto unchecked = restore_unchecked_line(outcome->services)) {
    print_warn_line(*unchecked);
  } else {
    print_ok_line(fmt::format("Restored, and all {} services answer.", outcome->services.size()));
  }
  print_line();
  return {};
}

// One error with a known statement reads "a statement of the dump failed: `…`: " and then what was
// said of it; three read "3 statements of the dump failed, the first: `…`: ". With no first
// failure, only the count is given.
std::string replay_failure_text(std::uint32_t errors, const std::optional<core::ReplayFailure>& first) {
  constexpr std::size_t kShownStatement = 160;
  std::string failed = errors == 1 ? std::string("a statement of the dump failed")
                                   : fmt::format("{} statements of the dump failed", errors);
  if (!first) return fmt::format("restored, but {} \u2014 see above", failed);
  std::string named = errors == 1 ? ":" : ", the first:";
  if (!first->statement.empty()) {
    std::string statement = first->statement;
    if (statement.size() > kShownStatement) {
      // The cut is made in bytes and can split a character. The broken end then becomes U+FFFD,
      // three bytes in UTF-8, which the loop takes off: a two-byte character starting at byte 160
      // loses its second byte, and 159 bytes stay before the ellipsis.
      statement = platform::utf8_lossy(statement.substr(0, kShownStatement));
      while (!statement.empty() && statement.ends_with("\ufffd")) statement.resize(statement.size() - 3);
      statement += "\u2026";
    }
    named += fmt::format(" `{}`:", statement);
  }
  return fmt::format("restored, but {}{} {} \u2014 the database is only partly restored", failed, named, first->error);
}

// Needs at least one part, which the caller makes sure of. Two parts are joined as "the X and the
// Y are", one reads "the X is".
std::string still_unfinished_text(const std::vector<core::DataPart>& parts) {
  std::vector<std::string_view> words;
  for (const core::DataPart part : parts) words.push_back(core::data_part_words(part));
  return fmt::format("restored, but the {} {} still partly replaced \u2014 see above", fmt::join(words, " and the "),
                     parts.size() == 1 ? "is" : "are");
}

// Counts every asked service as answering, so it is meant for an outcome already found healthy.
// With 5 verdicts of which 2 were not asked, it says "3 of 5 answer".
std::optional<std::string> restore_unchecked_line(const std::vector<core::hub_health::ServiceVerdict>& verdicts) {
  std::vector<std::string> unasked;
  std::string why;
  for (const auto& verdict : verdicts) {
    if (verdict.asked) continue;
    unasked.push_back(verdict.name);
    // The first reason that is not empty stands for all the unasked services.
    if (why.empty()) why = verdict.detail;
  }
  if (unasked.empty()) return std::nullopt;
  const std::size_t asked = verdicts.size() - unasked.size();
  return fmt::format("Restored, and {} of {} answer; not checked: {} ({})", asked, verdicts.size(),
                     fmt::join(unasked, ", "), why);
}

}  // namespace zimbrel::cli
