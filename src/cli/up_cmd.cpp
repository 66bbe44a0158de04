/*
 * Starts a deployment's stack; for a hub it first takes the lock, learns what the engine holds and
 * warns about work left unfinished. The survey made while taking the lock fills a shared set of
 * engine facts, which the unfinished-update check and the start are both given. Any other kind of
 * deployment skips those steps and goes straight to the start.
 */
#include "cli/up_cmd.hpp"

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/restore_warning.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/bringup.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/state/profile.hpp"
#include "core/update/interrupted.hpp"

namespace zimbrel::cli {

HandlerResult run_up(const std::optional<std::string>& positional, const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& folder = resolved->folder;
  // What the steps below learn from the engine, asked once for all of them.
  core::EngineFacts facts(folder);
  // Declared outside the hub branch so that the lock lives until the function returns and covers
  // the start itself; it stays empty for a deployment that is no hub.
  std::optional<platform::FileLock> held;
  if (resolved->kind == core::DeploymentKind::Hub) {
    if (auto refused = refusal_unless_settled(*resolved)) return std::unexpected(std::move(*refused));
    core::HubSurvey survey;
    auto taken = hold_hub_for(folder, "zimbrel up", HubUse::makes, &survey);
    if (!taken) return std::unexpected(std::move(taken.error()));
    held = std::move(*taken);
    // The survey listed the folder's containers with the rest.
    if (survey.folder_containers) facts.know_containers(std::move(*survey.folder_containers));
    else if (survey.folder_rows) facts.know_listing(std::move(*survey.folder_rows));
    if (survey.volume_names) facts.know_volumes(std::move(*survey.volume_names));
    // A profile that cannot be loaded does not end the command here: it skips the early questions
    // and the unfinished-update check, and the start is still tried.
    auto profile = core::load_profile(folder);
    if (profile) core::ask_start_facts(facts, profile->config);
    // A restore cut short leaves its services stopped: that is not an update to finish.
    if (!warn_if_restore_cut_short(folder) && profile) {
      // Neither answer stops the start: a failure to tell and an unfinished update each give a
      // warning only.
      const auto left = core::services_left_mid_update(folder, profile->config, &facts);
      if (!left) {
        print_line();
        print_warn_line(fmt::format("Could not tell {}", left.error()));
      } else if (!left->empty()) {
        print_line();
        print_warn_line(fmt::format(
            "An update of this hub was left unfinished: {}. Run `zimbrel update` to finish it: it migrates what is "
            "left and starts it on the build the lock pins.",
            core::left_mid_update_text(*left)));
      }
    }
  }
  print_line();
  print_line("  Starting " + paint(kBold, folder.string()) + "\u2026");
  auto started = core::start_deployment(folder, print_start_line, false, {}, &facts);
  if (!started) return std::unexpected(ErrorChain(started.error().message()));
  print_line();
  for (const auto& notice : started->notices) print_warn_line(notice);
  print_ok_line("Done.");
  print_line();
  return {};
}

CommandResult run_up(Target target) { return run_up(target.target, target.in_deployment); }

}  // namespace zimbrel::cli
