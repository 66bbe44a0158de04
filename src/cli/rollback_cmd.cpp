// `rollback`: back to the images (and files) a hub ran before its last change of images.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/restore_cmd.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/service_set.hpp"
#include "core/config/hub.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/engine/compose.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/generate/freeze.hpp"
#include "core/restore/backup_check.hpp"
#include "core/update/rollback.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

namespace {

// Takes only `to` of each change, so the table shows the image a service goes to and not the one
// it leaves.
std::vector<Row> dimmed_detail_rows(const std::vector<core::RollbackChange>& changes) {
  std::vector<Row> rows;
  for (const auto& change : changes) rows.emplace_back(change.service, paint(kDim, change.to));
  return rows;
}

// Keeps the plan's order, so the closing message names the services as the table listed them.
std::vector<std::string> name_views_of_records(const std::vector<core::RollbackChange>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) names.push_back(change.service);
  return names;
}

// The closure captures nothing, so each compose run can be handed a fresh one with no lifetime to
// watch.
core::ComposeProgress dim_lines() {
  return [](const core::ComposeOutputLine& line) { print_dim_indented_line(core::ProgressLine{line.text, 0}); };
}

}  // namespace

// What can be refused is settled first: target, hold, plan, login, backup and consent come before
// write_rollback. After that write a failing step returns at once and the steps already taken
// stay, so a new check that may refuse belongs above it.
CommandResult run_rollback(RollbackArgs args, bool json) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Taken before the plan is made, so that the plan and the writes that follow from it fall under
  // one hold. The local keeps it until the function returns, the restore at the end included.
  auto hub_hold = hold_hub_for(*folder, "zimbrel rollback");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto plan = core::plan_rollback(*folder);
  if (!plan) return std::unexpected(ErrorChain(plan.error().message()));
  // With `json` the plan is the whole answer: nothing is applied, whatever --yes or --with-data
  // say. It returns ahead of the first text line, so the output holds the record alone.
  if (json) return print_json(core::write_rollback_record_json(*plan));

  print_line();
  print_line(fmt::format("  Back to what {} was running {} ({}):", paint(kBold, folder->string()),
                         core::format_utc_timestamp(plan->recorded_at), plan->reason));
  print_line();
  const auto rows = dimmed_detail_rows(plan->changes);
  print_table(rows);
  print_line();
  for (const auto& warning : plan->warnings) print_warn_line(warning);
  print_line();
  // --check ends before the login and the backup are looked at, so it shows the plan but does not
  // tell whether --with-data would be accepted.
  if (args.check) {
    print_line("  " + paint(kDim, "Run `zimbrel rollback` to apply."));
    print_line();
    return {};
  }
  // The services' settings carry the hub's login: one that cannot be read refuses before anything.
  auto trust = core::load_coordination_trust(*folder);
  if (!trust) return std::unexpected(ErrorChain(trust.error().render_refusal()));
  // The data cannot be put back without the backup the update took: refused before anything is
  // written, rather than after the images moved.
  if (args.with_data) {
    if (!plan->backup) {
      return std::unexpected(ErrorChain(
          "no backup was taken before that update, so there is no data to put back. Nothing was changed; "
          "`zimbrel rollback` without --with-data puts the images back alone"));
    }
    // The same check the restore makes, now: a backup it would refuse stops the rollback here.
    auto check = core::check_backup_against_hub(core::RestoreRequest{*folder, *plan->backup});
    // An error here means that the check itself could not be made; `problems` below means that it
    // was made and found reasons against the backup. Both refuse, with different texts.
    if (!check) {
      return std::unexpected(ErrorChain(fmt::format(
          "the backup taken before that update cannot be restored ({}), so there is no data to put back. Nothing "
          "was changed.",
          check.error().message())));
    }
    if (!check->problems.empty()) {
      return std::unexpected(ErrorChain(fmt::format(
          "the backup taken before that update at {} cannot be restored: {}. Nothing was changed.", *plan->backup,
          fmt::join(check->problems, "; "))));
    }
  }
  if (!args.yes) {
    // Without a terminal nobody can answer, so the command refuses and names the flag instead of
    // taking silence for consent.
    if (!is_interactive()) {
      return std::unexpected(ErrorChain(fmt::format(
          "this rewrites the profile and recreates {} service(s). Pass --yes to confirm.", plan->changes.size())));
    }
    auto answer = platform::ask_yes_no("Roll these services back?", false);
    // A prompt that fails counts as a no, like the default answer. Declining is a normal end, so
    // it returns success.
    if (!answer || !*answer) {
      print_line();
      print_line("  Left alone.");
      print_line();
      return {};
    }
  }

  // The first change to the hub's files. The profile is loaded after it, so that the settings
  // below are rendered from the configuration that was put back.
  if (auto written = core::write_rollback(*folder, *plan); !written) {
    return std::unexpected(ErrorChain(written.error().message()));
  }
  // A profile that cannot be loaded does not stop the command yet: rendering and companions are
  // skipped, the changed services are still recreated, and the second load below reports the
  // error.
  auto profile = core::load_profile(*folder);
  if (profile) {
    core::DescribeContext context = core::hub_describe_context(*folder);
    const core::DescribeImages describe = [&context](std::span<const std::string> images) {
      return core::describe_images(images, {}, context);
    };
    // Rendered before the containers are recreated, so that they start with settings that match
    // the profile put back.
    auto rendered = core::render_service_configs(*folder, profile->config, *trust, describe);
    if (!rendered) return std::unexpected(ErrorChain(rendered.error().message()));
  }
  // Each changed service goes first and its companion containers after it, so that those are
  // recreated too and do not stay on the former state.
  for (const auto& change : plan->changes) {
    std::vector<std::string> names{change.service};
    if (profile) {
      for (auto& companion : core::companion_containers(profile->config, change.service)) names.push_back(companion);
    }
    for (const auto& name : names) {
      // Compose refuses a service name its file does not have, so a name without an entry is
      // passed over instead of ending the rollback.
      if (!core::compose_file_has_service(*folder, name)) continue;
      const auto pull = core::compose_pull_service_args(name);
      // Pulled before `up` for each name: when the image cannot be fetched, the container of that
      // name has not been touched yet.
      if (auto pulled = core::run_compose(pull, *folder, dim_lines()); !pulled) {
        return std::unexpected(ErrorChain(core::compose_failure_text(pull, pulled.error())));
      }
      const auto up_args = core::compose_up_service_args(name);
      if (auto up = core::run_compose(up_args, *folder, dim_lines()); !up) {
        return std::unexpected(ErrorChain(core::compose_failure_text(up_args, up.error())));
      }
    }
  }
  if (plan->files && profile) {
    // The restored files may differ for every service: their databases, buckets and containers
    // follow them.
    auto applied = core::apply_service_set_change(*folder, core::enabled_service_list(profile->config),
                                                  print_start_line);
    if (!applied) return std::unexpected(ErrorChain(applied.error().message()));
    for (const auto& notice : applied->notices) print_warn_line(notice);
  }
  // Unlike the first load, a failure here ends the command, since the lock record is written from
  // this configuration.
  auto reloaded = core::load_profile(*folder);
  if (!reloaded) return std::unexpected(ErrorChain(reloaded.error().message()));
  // The images are fetched: from here on each is asked about once, by the record and the restore.
  core::ImageInspections inspections;
  // Refers to `inspections`, and run_restore gets a pointer to the same object, so it has to live
  // until the end of the function.
  const core::ImageInspector inspector = [&inspections](std::span<const std::pair<std::string, std::string>> pairs) {
    return inspections.inspect(pairs);
  };
  if (auto recorded =
          core::refresh_hub_lock(*folder, reloaded->config, "rolled back", core::unix_time_now(), inspector);
      !recorded) {
    return std::unexpected(ErrorChain(recorded.error().message()));
  }

  print_line();
  print_ok_line(fmt::format("Rolled {} back.", fmt::join(name_views_of_records(plan->changes), ", ")));
  print_line("  " + paint(kDim, "They are frozen where they are: `zimbrel unfreeze`, then `zimbrel update`, moves them on."));
  // Of the three endings, the last can rely on a backup: --with-data without one was refused
  // before anything was written.
  if (!plan->backup) {
    print_line("  " + paint(kDim, "The database was not touched, and no backup was taken before that update."));
  } else if (!args.with_data) {
    print_line("  " + paint(kDim, fmt::format("The database was not touched. If the update migrated it: `zimbrel "
                                              "restore {}`, or `rollback --with-data` in one go.",
                                              *plan->backup)));
  } else {
    print_line();
    print_line("  Putting the data back from the backup taken before that update.");
    // The images are rolled back and recorded by now, so a restore that fails gives the command's
    // error without moving them again. `yes` passes on the flag, not the answer given to the
    // prompt above.
    RestoreArgs restore;
    restore.in_deployment = folder->string();
    restore.backup = *plan->backup;
    restore.yes = args.yes;
    return run_restore(std::move(restore), &inspections);
  }
  print_line();
  return {};
}

}  // namespace zimbrel::cli
