// `hub services add | remove`: the plan shown and confirmed, the hub authorized again with its new
// set of services, then the stack brought to the rewritten files.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/signals.hpp"
#include "cli/create_narration.hpp"
#include "cli/handlers.hpp"
#include "cli/hub_services_cmd.hpp"
#include "cli/progress_view.hpp"
#include "cli/target.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/service_set.hpp"
#include "core/config/catalogue.hpp"
#include "core/contracts/describe.hpp"
#include "core/create/authorize_hub.hpp"
#include "core/create/service_change_check.hpp"
#include "core/create/source_checkouts.hpp"
#include "core/generate/lock_records.hpp"
#include "core/lookups.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

namespace {

CommandResult fail(std::string message) { return std::unexpected(ErrorChain(std::move(message))); }

// A "no", or a question that could not be asked or was interrupted, leaves everything alone.
bool confirmed_on_terminal(bool yes) {
  // Without a terminal to ask on, the change goes ahead as it does with `yes`, so a script is not
  // held up by the question.
  if (yes || !is_interactive()) return true;
  auto answer = platform::ask_yes_no("Send the new set of services to the coordination server?", true);
  return answer && *answer;
}

// The services `--image` images say they are, each image by that name.
std::expected<std::map<ServiceName, std::string>, ErrorChain> services_of_images(const std::vector<std::string>& images) {
  std::map<ServiceName, std::string> named;
  for (const auto& text : images) {
    const std::string image(platform::trim_ascii(text));
    // The answer has two layers: an error when the asking failed, and an empty description when
    // the image does not say what it is. Either one refuses the whole command.
    auto answer = core::describe_image(image);
    if (!answer) return std::unexpected(ErrorChain(answer.error().message()));
    auto& description = *answer;
    if (!description) {
      return std::unexpected(ErrorChain(fmt::format(
          "`{}` does not say which service it is when it is run with no command: it cannot be pulled, or it is a "
          "release from before a service described itself",
          image)));
    }
    auto name = with_hosting_name_context(core::parse_service_name(description->name), image);
    if (!name) return std::unexpected(std::move(name.error()));
    // The key is the name an image gives itself, not the text on the command line. Images "a:1"
    // and "a:2" that both call themselves `a` therefore meet on one key, and the second is refused
    // instead of being dropped silently by emplace().
    if (!named.emplace(*name, image).second) {
      return std::unexpected(ErrorChain(fmt::format("--image names `{}` twice", name->text())));
    }
  }
  return named;
}

}  // namespace

// The checks that can refuse come first, then the question, then the authorization, and the stack
// comes last. A failure after authorize_hub() therefore leaves the hub authorized with its new set
// while the stack may still run the old one.
CommandResult run_hub_services_change(ServiceChangeRequest request) {
  auto folder = resolve_hub_target(std::nullopt, request.in_hub);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Taken before the profile is read and kept in scope until the function returns, so that the
  // plan, the authorization and the apply run under one hold.
  auto hub_hold = hold_hub_for(*folder, "zimbrel hub services");
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  // The services' settings carry the hub's login: one that cannot be read refuses before the
  // profile is written.
  if (auto trust = core::load_coordination_trust(*folder); !trust)
    return std::unexpected(ErrorChain(trust.error().render_refusal()));
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  const core::ServiceChange change = service_change_of(request);
  // This plan serves the summary and the question; the steps after the authorization use the plan
  // that authorize_hub() answers.
  auto plan = core::plan_service_change(profile->config, core::described_services_in_lock(*folder), change);
  if (!plan) return fail(plan.error().message());
  auto allowed = core::check_service_change_allowed(*folder, change);
  if (!allowed) return fail(allowed.error().message());

  print_line();
  print_line("  " + paint(kBold, "Changing a hub's services"));
  print_line();
  std::vector<Row> rows{{"folder", folder->string()}};
  // Credentials that do not load leave the row empty; they do not end the command here.
  const auto credentials = core::load_hub_credentials(*folder);
  rows.emplace_back("authorized as",
                    credentials ? fmt::format("{} at {}", credentials->identifier, credentials->server) : "");
  for (auto& row : change_summary_rows(*plan)) rows.push_back(std::move(row));
  print_table(rows);
  print_line();
  for (const auto& note : plan->notes) print_line("  " + paint(kDim, note));
  if (!plan->notes.empty()) print_line();

  if (!confirmed_on_terminal(request.yes)) {
    print_line();
    print_line("  Left alone.");
    print_line();
    return {};
  }

  // The same token goes to the authorization and to the apply, so Ctrl-C reaches both.
  CancelToken cancel;
  watch_ctrl_c(cancel);
  const auto printer = print_creation_event(browser_may_open(request.no_open));
  core::ProgressCallback<core::CreationEvent> progress = printer;

  if (change.add.empty() && change.remove.empty()) return fail("no service change was asked for");
  // Has to be taken before authorize_hub(), which rewrites the files; it is merged with the
  // listing made afterwards to work out what to restart.
  const auto configs_before = core::list_config_files(*folder);

  // The authorization plans the change again on the configuration it loads, and makes it before
  // the hub is described to the coordination server.
  core::AuthorizeRequest authorize;
  authorize.folder = allowed->folder;
  authorize.server = allowed->server;
  authorize.identifier = allowed->identifier;
  authorize.hosts = allowed->hosts;
  authorize.mesh_key = allowed->mesh_key;
  authorize.change = change;
  auto authorized = core::authorize_hub(authorize, progress, cancel);
  if (!authorized) return std::unexpected(ErrorChain::from(std::move(authorized.error())));
  // The steps below read the plan, so its absence ends the command here.
  if (!authorized->plan) return fail("no service change was asked for");
  const core::ServicePlan& planned = *authorized->plan;

  const auto configs_after = core::list_config_files(*folder);
  const auto changed_files = core::merged_sorted_service_names(configs_before, configs_after);
  // `profile` dates from before the authorization; the checkouts and the restart list need the
  // rewritten configuration.
  auto reloaded = core::load_profile(*folder);
  if (!reloaded) return fail(reloaded.error().message());
  // The checkouts report through this callback, which drops their events, so no progress of theirs
  // is printed.
  const auto discard = [](core::CreationEvent) {};
  // Added services check out their repository's default branch.
  if (auto checked_out = core::check_out_service_sources(*folder, reloaded->config, planned.to_add, core::lookup_nothing,
                                                         discard);
      !checked_out) {
    return std::unexpected(ErrorChain::from(std::move(checked_out.error())));
  }

  if (!request.no_apply) {
    progress(core::creation::StartingStack{});
    // The added services are handed over as the names to leave out of the restart list.
    std::vector<std::string> left_out;
    for (const auto& name : planned.to_add) left_out.push_back(name.str());
    const auto restart = core::hosts_to_restart_for_files(*folder, reloaded->config, changed_files, left_out);
    // Lines from the start are wrapped as creation notes, so that the one printer shows both
    // stages.
    const auto note = core::forward_as_creation_note(progress);
    const auto as_note = [&note](core::StartEvent line) { note(std::move(line.text)); };
    auto applied = core::apply_service_set_change(*folder, restart, as_note, cancel.stop_token());
    // The authorization stands at this point, so a failure is reported as ApplyFailed, and
    // `zimbrel hub services apply` can bring the stack to the rewritten files later.
    if (!applied) {
      progress(core::creation::Note{applied.error().message()});
      return std::unexpected(
          ErrorChain::from(core::CreateError{core::CreateError::ApplyFailed{applied.error().message()}}));
    }
  }

  print_line();
  print_line(fmt::format("  {} {} now runs {}.", paint(kGreen, "\u2713"), authorized->credentials.identifier,
                         fmt::join(planned.after, ", ")));
  print_mesh_key_outcome(authorized->mesh_key_asked, authorized->mesh_key_granted, authorized->reports_health,
                         !request.no_apply);
  if (request.no_apply) {
    print_line("  " + paint(kDim, "The files were rewritten, the stack left alone \u2014 `zimbrel hub services apply` "
                                  "brings it to them."));
  }
  print_line();
  return {};
}

// Images are refused before the hub is looked up, and the request goes on with an empty image map.
CommandResult run_hub_services_remove(ChangeArgs args, bool) {
  if (!args.images.empty()) return fail("`--image` adds a service; one is removed by its name");
  return run_hub_services_change(ServiceChangeRequest{std::move(args.in_hub), true, std::move(args.services), {},
                                                      args.no_apply, args.no_open, args.yes});
}

// The images are described first, because the names of their services are known only from the
// descriptions. One bad image ends the command before the hub is held or its profile read.
CommandResult run_hub_services_add(ChangeArgs args, bool) {
  auto images = services_of_images(args.images);
  if (!images) return std::unexpected(std::move(images.error()));
  std::vector<ServiceName> from_images;
  for (const auto& [name, image] : *images) {
    // A service `a` given by name and also by an image that calls itself `a` would stand in the
    // joined list twice, so it is refused here.
    if (std::find(args.services.begin(), args.services.end(), name) != args.services.end()) {
      return fail(fmt::format("`{}` is named both by name and by `--image` \u2014 one will do", name.text()));
    }
    from_images.push_back(name);
  }
  // Names given directly come first, then those from images in the map's sorted order.
  // `from_images` holds its own copies, so moving the map into the request does not disturb them.
  return run_hub_services_change(ServiceChangeRequest{std::move(args.in_hub), false,
                                                      chain_pair_lists(args.services, from_images),
                                                      std::move(*images), args.no_apply, args.no_open, args.yes});
}

}  // namespace zimbrel::cli
