// `update`: what the registries say has moved, as JSON, as a plan, as a preview, or applied.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/rows.hpp"
#include "cli/target.hpp"
#include "cli/restore_warning.hpp"
#include "cli/ui.hpp"
#include "cli/update_plan.hpp"
#include "core/config/hub.hpp"
#include "core/state/credentials.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/update/apply.hpp"
#include "core/generate/freeze.hpp"
#include "core/update/hub_check.hpp"
#include "core/update/image_refs.hpp"
#include "core/update/interrupted.hpp"
#include "core/update/preview.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

namespace {

using core::ImageMove;
using core::UpdateCheckRow;

void print_moves(const std::vector<ImageMove>& moves) { print_table(update_plan_rows(moves)); }

// The hub's service containers: enabled services and the periodic runner beside the task service.
std::vector<std::string> service_containers(const records::HubConfig& config) {
  std::vector<std::string> out;
  for (const auto& container : core::hub_container_images(config)) {
    // The image list can name hosts that are no container of this hub under the given config;
    // those are dropped, so that a move of every service does not include them.
    if (!core::names_no_hub_container(config, container.host)) out.push_back(container.host);
  }
  return out;
}

// The cases run from least to most known. With no new version nothing can be compared; with only
// the new one, 1.3 gives "→ 1.3"; with both, 1.2 and 1.3 give "1.2 → 1.3". Equal versions, 1.3 and
// 1.3, still mean another image, hence "1.3 (a newer build of it)".
std::string version_text(const core::ServicePreview& preview) {
  if (!preview.new_version) return "version not stated by its image";
  if (!preview.running_version) return fmt::format("\u2192 {}", *preview.new_version);
  if (*preview.running_version == *preview.new_version) return fmt::format("{} (a newer build of it)", *preview.new_version);
  return fmt::format("{} \u2192 {}", *preview.running_version, *preview.new_version);
}

}  // namespace

// Runs in a fixed order: refuse what can be refused cheaply, hold the hub, ask the registries,
// print the plan, then leave by one of several exits. With --json it ends after the report, with
// nothing to do it ends after the plan, and with --check it ends after the preview. Only the last
// stretch, past the backup choice and the confirmation, applies anything.
CommandResult run_update(UpdateArgs args, bool json) {
  // Refused before anything is asked: the registries take seconds to answer.
  if (json && !args.check)
    return std::unexpected(ErrorChain("--json reports; pass --check with it, or drop --json to apply"));
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A check changes nothing in the engine.
  auto hub_hold = args.check ? hold_hub_to_read(*folder, "zimbrel update") : hold_hub_for(*folder, "zimbrel update");
  // The hold is a local of the whole function, so it covers the check, the plan, the question to
  // the user and the update. Narrowing its scope would let another command change the lock or
  // profile between the plan shown and the plan applied.
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  // The preview and the update give the services settings that carry the hub's login: one that
  // cannot be read refuses before the registries are asked.
  if (!json) {
    // With --json the command returns before any preview or update, so it does not need the login
    // and reports even when that cannot be read.
    if (auto trust = core::load_coordination_trust(*folder); !trust)
      return std::unexpected(ErrorChain(trust.error().render_refusal()));
  }
  warn_if_restore_cut_short(*folder);
  if (!json) print_progress_line("Asking the registries what has moved\u2026");
  // Until an image is fetched, each is asked about once: the check, then the preview or the update.
  core::ImageInspections inspections;
  // Fills `inspections` as it goes; the preview below reuses them, and so does an update that asks
  // no question.
  auto checked = core::check_hub_images(*folder, core::registry_http_options(), &inspections);
  if (!json) end_progress_line();
  if (!checked) return std::unexpected(ErrorChain::from(std::move(checked.error())));
  if (json) {
    // The document is printed before the test for nothing checked, so a script gets the rows even
    // when the command then ends with an error.
    if (auto printed = print_json(core::write_update_check_json(*checked)); !printed) return printed;
    if (auto none = nothing_checked_error(*checked, core::frozen_services(*folder))) return std::unexpected(std::move(*none));
    return {};
  }

  std::vector<UpdateCheckRow> rows = *checked;
  if (args.service) {
    // Narrows a copy of the rows to the one service named. An empty result means that no row
    // carries that name, which is an error and not an update with nothing to do.
    std::erase_if(rows, [&](const UpdateCheckRow& row) { return row.service != *args.service; });
    if (rows.empty()) {
      return std::unexpected(ErrorChain(fmt::format("this hub runs no service called `{}`", *args.service)));
    }
  }
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain(profile.error().message()));
  // A reference into `profile`, which therefore has to stay alive and unchanged for the rest of
  // the function.
  const records::HubConfig& config = profile->config;

  std::vector<ImageMove> infra;
  if (args.infra) {
    print_progress_line("Asking what versions the infrastructure has\u2026");
    infra = core::infrastructure_moves(config);
    end_progress_line();
  }
  const auto frozen = core::frozen_services(*folder);
  print_table(update_status_rows(rows, frozen));
  print_line();
  // Tested after the table is printed, so the user sees the state of each row before the error.
  // With a service named, only its row counts here.
  if (auto none = nothing_checked_error(rows, frozen)) return std::unexpected(std::move(*none));
  const std::vector<std::string> unchecked = unchecked_services(rows, frozen);
  if (!frozen.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : frozen) names.push_back(name);
    print_line("  " + paint(kDim, fmt::format("Frozen and left alone: {}. `zimbrel unfreeze` releases.", fmt::join(names, ", "))));
    print_line();
  }

  // Three kinds of earlier work are gathered apart: layout steps for the hub's files, steps an
  // update still has to run, and services it left to migrate or start. Any one of them makes this
  // run worth doing, even when no image has moved.
  const auto pending = core::pending_layout_steps(*folder, config);
  const auto unfinished = core::unfinished_update_steps(*folder);
  auto left_or_error = core::services_left_mid_update(*folder, config);
  // `up` only warns when this cannot be told; here it ends the command, because the list decides
  // which services are resumed.
  if (!left_or_error) return std::unexpected(ErrorChain(std::move(left_or_error.error())));
  const std::vector<core::LeftMidUpdate> left = std::move(*left_or_error);
  // Moving the hub's files, or finishing an update that did not, moves every service with them.
  const std::vector<std::string> containers =
      pending.empty() && unfinished.empty() ? std::vector<std::string>{} : service_containers(config);
  // The plan sorts the rows by the user's choices. `containers` is empty unless files or
  // unfinished steps force every service to move, and the callback tells the plan which names are
  // no container of this hub.
  const UpdatePlan plan = plan_update(
      rows, frozen, std::move(infra), UpdateChoices{args.infra, args.major, args.service.has_value()},
      [&](std::string_view name) { return core::names_no_hub_container(config, name); }, containers);
  if (!plan.newer.empty()) {
    print_line("  Newer versions are published for:");
    print_moves(plan.newer);
    print_line("  " + paint(kDim, "Applying these rewrites the profile \u2014 the pin is what the hub follows."));
    print_line();
  }
  if (!plan.majors.empty()) {
    print_line("  A newer major is published for:");
    print_moves(plan.majors);
    print_line("  " + paint(kDim,
                            "Left where they are: a major can change what a service reads and offers. `zimbrel update "
                            "--major` moves them, `--check --major` says what that would do."));
    print_line();
  }
  if (!plan.held_infrastructure.empty()) {
    print_line("  " + paint(kDim, fmt::format("Holding back the infrastructure: {}. Pass --infra to move it too.",
                                              fmt::join(plan.held_infrastructure, ", "))));
    print_line();
  }
  if (!pending.empty()) {
    print_line("  This hub's files are from an earlier Zimbrel. They are rewritten:");
    for (const auto& step : pending) print_line("  " + paint(kDim, "  " + step.text));
    print_line("  " + paint(kDim,
                            "Every service moves with them. A copy of the files as they are is kept, and `zimbrel "
                            "rollback` puts it back."));
    print_line();
  }
  if (!unfinished.empty()) {
    print_line("  An earlier update did not finish. It still has to run:");
    for (const auto& step : unfinished) print_line("  " + paint(kDim, "  " + step.text));
    print_line();
  }
  if (!left.empty()) {
    print_line("  An earlier update did not finish. It still has to migrate and start:");
    for (const auto& service : left) print_line("  " + paint(kDim, fmt::format("  {} {}", service.service, service.why)));
    print_line();
  }
  // Nothing is claimed of an image that could not be checked.
  if (!unchecked.empty()) {
    print_warn_line(unchecked_verdict(unchecked));
    print_line();
  }
  // Newer majors and held back infrastructure do not count as work: they are printed above but
  // need a flag to move. Unchecked images suppress the "up to date" line, yet the command still
  // ends without an error.
  if (plan.moving.empty() && plan.newer.empty() && pending.empty() && unfinished.empty() && left.empty()) {
    if (unchecked.empty()) {
      print_ok_line(plan.majors.empty() ? "Everything is up to date." : "Everything is up to date on the major it runs.");
      print_line();
    }
    return {};
  }

  // A copy, since the plan is constant and the services left by an earlier update are merged in.
  // With a plan of a, b and b, c left over, the list becomes a, b, c and `resume` holds b, c, so
  // no service is listed twice.
  std::vector<std::string> update_list = plan.update_list;
  std::vector<std::string> resume;
  for (const auto& service : left) {
    resume.push_back(service.service);
    if (std::find(update_list.begin(), update_list.end(), service.service) == update_list.end())
      update_list.push_back(service.service);
  }
  const std::vector<ImageMove>& newer = plan.newer;
  const std::string names = fmt::format("{}", fmt::join(update_list, ", "));

  // A check leaves here, before a backup folder is chosen or a question asked, so it needs neither
  // --yes nor a terminal.
  if (args.check) {
    print_line(fmt::format("  {} would be updated: {}", update_list.size(), names));
    print_line();
    print_line("  Fetching the new releases to ask them (the hub keeps running what it runs)\u2026");
    auto previews = core::preview_update(*folder, update_list, newer, print_preview_event, &inspections);
    if (!previews) return std::unexpected(ErrorChain(previews.error().message()));
    print_line();
    for (const auto& preview : *previews) {
      print_line(fmt::format("  {}  {}", paint(kBold, preview.service), version_text(preview)));
      // A blocker does not end the preview: the service's changed keys, migrations and notes are
      // still listed, and so are the services after it.
      if (preview.blocker) print_fail_line("  would not be updated: " + *preview.blocker);
      if (!preview.changed_keys.empty()) {
        print_line("  " + paint(kDim, fmt::format("  config: {} key(s) written differently", preview.changed_keys.size())));
        for (const auto& key : preview.changed_keys) print_line("  " + paint(kDim, "    " + key));
      }
      if (!preview.migrations.empty()) {
        print_line("  " + paint(kDim, fmt::format("  database: {} migration(s) to apply", preview.migrations.size())));
        for (const auto& migration : preview.migrations) print_line("  " + paint(kDim, "    " + migration));
      }
      for (const auto& note : preview.notes) print_line("  " + paint(kDim, "  " + note));
    }
    print_line();
    if (!args.no_backup) {
      print_line("  " + paint(kDim, "A backup would be taken first \u2014 `--no-backup` skips it, `--backup-into` says where."));
    }
    print_line("  " + paint(kDim, "Run `zimbrel update` to apply."));
    print_line();
    return {};
  }

  std::optional<std::filesystem::path> backup_into;
  if (!args.no_backup) {
    // --no-backup wins over --backup-into, and a given folder wins over the default one. From here
    // on an empty `backup_into` means that no backup was wanted; a folder that could not be found
    // has already ended the command.
    backup_into = args.backup_into ? args.backup_into : core::default_backups_folder(*folder);
    if (!backup_into) return std::unexpected(ErrorChain("no folder to back up into \u2014 pass --backup-into <FOLDER>"));
  }
  if (!args.yes) {
    // Without a terminal nobody can answer, so the command refuses and names what it would restart
    // instead of going on unasked.
    if (!is_interactive()) {
      return std::unexpected(ErrorChain(fmt::format("this restarts {}. Pass --yes to confirm.", names)));
    }
    if (!backup_into) {
      print_warn_line(
          "No backup will be taken. Migrations run when a service starts and are one-way, so there will be nothing "
          "to go back to.");
    } else {
      print_line(fmt::format("  A backup is taken into {} first.", paint(kBold, backup_into->string())));
    }
    print_line();
    auto answer = platform::ask_yes_no(
        update_list.empty() ? std::string("Finish the earlier update?") : fmt::format("Update {}?", names), true);
    // A question that got no answer is treated as a no. Nothing has been changed by then, so this
    // ends without an error.
    if (!answer || !*answer) {
      print_line();
      print_line("  Left alone.");
      print_line();
      return {};
    }
  }

  print_line();
  // A question asked in between leaves time for the images to change: they are asked about again.
  core::UpdateOptions options{update_list, newer, backup_into, true, true, args.yes ? &inspections : nullptr, resume};
  auto outcome = core::apply_update(*folder, options, print_update_event);
  if (!outcome) {
    // An update can fail after its backup was taken; the way back is printed before the error is
    // returned, since the error is the last thing this function hands over.
    if (outcome.error().backup) {
      print_line("  " + paint(kDim, "The backup taken before this update: zimbrel restore " + *outcome.error().backup));
    }
    return std::unexpected(ErrorChain::from(std::move(outcome.error())));
  }
  if (outcome->backup) print_line("  " + paint(kDim, "If this update goes wrong: zimbrel restore " + *outcome->backup));
  if (!outcome->updated.empty()) {
    print_line();
    print_ok_line(fmt::format("Updated {}.", fmt::join(outcome->updated, ", ")));
    if (outcome->health) {
      print_line();
      // A service that is neither healthy nor was asked gets no line in this loop: a failure mark
      // would claim something that was not tested.
      for (const auto& verdict : *outcome->health) {
        const std::string line = fmt::format("{}: {}", verdict.service, verdict.verdict);
        if (verdict.healthy) {
          print_ok_line(line);
        } else if (verdict.asked) {
          print_fail_line(line);
        }
      }
    }
  }
  print_line();
  std::vector<std::string> held;
  for (const auto& [service, _] : outcome->held_back) held.push_back(service);
  // Something was updated, yet three things can still make the result an error, tested in this
  // order: a command left to run, services held back, and services not healthy. With a updated and
  // b held back, the screen says "Updated a." and the command ends with "b was not updated".
  if (!outcome->updated.empty()) {
    if (!outcome->unfinished.empty()) {
      return std::unexpected(ErrorChain(
          "updated, but not finished: a command this move still has to run failed \u2014 see above. `zimbrel update` "
          "runs it again before anything else."));
    }
    if (!held.empty()) return std::unexpected(ErrorChain(fmt::format("{} was not updated \u2014 see above", fmt::join(held, ", "))));
    if (core::update_fully_healthy(*outcome)) {
      // Healthy overall does not mean that all were asked: when there is a line about unchecked
      // services it replaces "All services answer.", and the command still succeeds.
      if (auto unchecked = outcome->health ? core::update_unchecked_line(*outcome->health) : std::nullopt) {
        print_warn_line(*unchecked);
      } else {
        print_ok_line("All services answer.");
      }
      print_line();
      return {};
    }
    return std::unexpected(ErrorChain(
        "updated, but not every service is healthy \u2014 `zimbrel rollback` puts the images and files back, and the "
        "data as it was is in the backup taken above"));
  }
  // Reached only when no service was updated. That is a success if nothing was held back and there
  // was earlier work to finish, as when only leftover steps had to run; otherwise it falls through
  // to the error below.
  if (held.empty() && (!unfinished.empty() || !left.empty())) {
    print_line();
    print_ok_line("The earlier update is finished.");
    print_line();
    return {};
  }
  print_line();
  return std::unexpected(ErrorChain("nothing was updated \u2014 see above"));
}

}  // namespace zimbrel::cli
