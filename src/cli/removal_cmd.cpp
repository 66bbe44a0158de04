/*
 * Removes deployments in two grades: run_purge deletes the data and keeps the deployment, while
 * run_destroy deletes what was written there and its registry row, and takes a hub off its
 * coordination server. Both settle the folder and its record, show a plan, ask for confirmation,
 * take the hub's hold and then check that folder and row are still the ones settled at the start.
 * The deleting calls come only after that check. Destroy also makes its plan anew under the hold,
 * whereas purge goes on with the plan it showed.
 */
#include "cli/removal_cmd.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/handlers.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/bringup/deregister.hpp"
#include "core/bringup/destroy.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/bringup/purge.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/process_text.hpp"
#include "platform/prompt.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::cli {

namespace {

namespace fs = std::filesystem;

void print_dim(std::string_view text) { print_line("  " + paint(kDim, text)); }

// Every DestroyError in this code reaches the user through here. NotDeregistered becomes plain
// text with the flag that gets past it; the other kinds are converted as they are.
ErrorChain destroy_error(core::DestroyError error) {
  if (std::holds_alternative<core::DestroyError::NotDeregistered>(error.value))
    return ErrorChain(error.message() + " Pass --local-only to do that.");
  return ErrorChain::from(std::move(error));
}

void print_left_alone() {
  print_line("  Left alone.");
  print_line();
}

// What became of the hub on its coordination server, as the summary tells it.
enum class ServerOutcome { Removed, AlreadyGone, NothingToDo, StillListed };

// Takes the hub off its coordination server before anything local is deleted. A failure on this
// machine (the engine, the reporter's volume, the rescue folder) is told apart from a refusal.
std::expected<core::DeregisterOutcome, ErrorChain> deregister_for_destroy(const std::filesystem::path& folder) {
  auto done = core::deregister_hub(folder);
  if (done) return *done;
  std::string message = core::fmt_login_error(done.error());
  // Tested before is_local(), so that unreadable credentials keep an error of their own whatever
  // is_local() answers for them.
  if (std::holds_alternative<core::HubLoginError::CredentialsUnreadable>(done.error().value))
    return std::unexpected(
        destroy_error(core::DestroyError{core::DestroyError::CredentialsUnreadable{std::move(message)}}));
  if (done.error().is_local())
    return std::unexpected(destroy_error(core::DestroyError{core::DestroyError::LoginUnavailable{std::move(message)}}));
  // What remains is not a failure of this machine. It is the one case in which destroy_error
  // suggests --local-only.
  return std::unexpected(destroy_error(core::DestroyError{core::DestroyError::NotDeregistered{std::move(message)}}));
}

// Holds a hub while it is removed, as every command that changes a hub does; a deployment of
// another kind, or a folder that is gone already, has nothing to hold.
std::expected<std::optional<platform::FileLock>, ErrorChain> hold_for_removal(core::DeploymentKind kind,
                                                                              const std::filesystem::path& folder,
                                                                              std::string_view command, bool yes,
                                                                              core::HubSurvey* surveyed = nullptr) {
  // With `ec` the status call does not throw, and a status that cannot be read counts as no
  // folder. The empty optional is a success meaning that nothing had to be held; a hold that was
  // refused comes back as an error.
  std::error_code ec;
  if (kind != core::DeploymentKind::Hub || !std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
    return std::optional<platform::FileLock>();
  auto held = hold_hub_for(folder, command, HubUse::removes, surveyed, false, yes);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::optional<platform::FileLock>(std::move(*held));
}

// The deployment purge and destroy remove: the folder the command settled, with its registry row,
// or, for a folder that holds this program's own hub files but has no row (its registration failed,
// or its entry went), a record made from the folder itself.
struct RemovalTarget {
  ResolvedDeployment resolved;
  // The record to use from here on. For a registered deployment it was moved out of
  // `resolved.record`, which should not be read afterwards.
  TargetRecord record;
  core::DeploymentKind kind = core::DeploymentKind::Hub;
  // False when the record was made from the folder: then there is no row to check again under the
  // hold and none to forget at the end.
  bool registered = true;
};

// Refuses in three steps: a target that does not resolve, one that removal_refusal turns down for
// this command, and an unregistered folder without the program's own hub files. What passes has a
// record either way, so the callers need not know where it came from.
std::expected<RemovalTarget, ErrorChain> resolve_removal_target(const Target& target, std::string_view command) {
  auto resolved = resolve_target(target.target, target.in_deployment);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto refused = removal_refusal(*resolved, command)) return std::unexpected(std::move(*refused));
  const core::DeploymentKind kind = resolved->kind;
  if (resolved->record) {
    // A registered hub reached by another way (a bind mount, a link) is removed at its own path: the
    // one its record names, while that path reaches this very folder.
    if (kind == core::DeploymentKind::Hub)
      if (const auto own = core::own_hub_record(resolved->folder);
          own && !own->path.empty() && resolved->identity && core::folder_identity(own->path) == resolved->identity)
        resolved->folder = own->path;
    // Taken out before `*resolved` is moved into the result, since reading it afterwards would
    // read a moved-from object. `kind` was copied earlier for the same reason.
    TargetRecord record = std::move(*resolved->record);
    return RemovalTarget{std::move(*resolved), std::move(record), kind, true};
  }
  // Without a registry row only the folder's content can show that it belongs to this program, so
  // a mistyped path to some other folder ends here.
  if (!core::holds_own_hub_files(resolved->folder))
    return std::unexpected(ErrorChain(fmt::format(
        "{} is not a registered deployment, so Zimbrel will not delete it. `zimbrel list` shows what is registered.",
        resolved->folder.string())));
  std::error_code ec;
  // The path is settled first because the display name and the project name are derived from it.
  // If it cannot be made canonical, the folder is used as it was resolved.
  const fs::path canonical = fs::canonical(resolved->folder, ec);
  TargetRecord record;
  record.path = ec ? resolved->folder.string() : canonical.string();
  record.name = core::folder_display_name(record.path);
  record.kind = std::string(core::deployment_kind_text(kind));
  record.project = core::compose_project_name(record.path);
  // The project named in the folder's own record wins over the one derived from the path, which
  // can differ once a folder has been renamed.
  if (const auto own = core::own_hub_record(resolved->folder)) record.project = own->project;
  print_warn_line(fmt::format(
      "No registry entry was found for {}, but it holds Zimbrel's own hub files, so it is removed all the same.",
      record.path));
  return RemovalTarget{std::move(*resolved), std::move(record), kind, false};
}

// Under the hub's hold, before anything goes: the path still reaches the folder that was settled,
// and the registry's row of it is still the one the plan was made with.
std::expected<std::optional<records::DeploymentRecord>, ErrorChain> still_the_target(const RemovalTarget& target) {
  // Time passes while the user answers and while the hold is taken, so neither the path nor the
  // registry read earlier can be relied on any more.
  if (auto moved = moved_meanwhile(target.resolved)) return std::unexpected(std::move(*moved));
  // An empty optional is a success: the callers then use the record made from the folder.
  if (!target.registered) return std::optional<records::DeploymentRecord>();
  const auto read = load_registry_for_command();
  if (!read) return std::unexpected(read.error());
  const records::DeploymentRecord* row = nullptr;
  if (target.kind == core::DeploymentKind::Hub) {
    // A hub's row is looked up by its mark and folder, other kinds by id. If the folder now
    // belongs to a row with another id, the comparison below refuses.
    row = core::find_hub_row(std::span(read->deployments), core::read_hub_mark(target.resolved.folder),
                             target.resolved.folder);
  } else {
    for (const auto& r : read->deployments)
      if (r.id == target.record.id) row = &r;
  }
  if (row == nullptr || row->id != target.record.id)
    return std::unexpected(ErrorChain(fmt::format(
        "the registry's entry `{}` of {} changed while this command ran, so nothing was removed. Run it again.",
        target.record.name, target.resolved.folder.string())));
  // Returned as a copy, because `row` points into `read`, which ends with this function.
  return std::optional<records::DeploymentRecord>(*row);
}

}  // namespace

// Gives the first reason that applies: `unlisted` goes before `kept_empty`, and the leftovers are
// named only when neither is set. For /srv/a with the leftovers notes.txt and old, the text says
// that it also holds "notes.txt, old".
std::string folder_stays_text(std::string_view folder, const core::DestroyOutcome& removal) {
  if (removal.unlisted) return fmt::format("{} stays: {}.", folder, *removal.unlisted);
  if (removal.kept_empty) return fmt::format("{} stays, empty: {}.", folder, *removal.kept_empty);
  return fmt::format("{} stays: it also holds {}, which Zimbrel does not recognise as its own.", folder,
                     fmt::join(removal.leftovers, ", "));
}

// Speaks only from the plan and the grade and looks nothing up itself. That is why run_destroy can
// correct what is said by passing a changed copy of the plan.
void print_removal_plan(const core::RemovalPlan& plan, RemovalGrade grade, core::DeploymentKind kind) {
  print_line();
  if (grade == RemovalGrade::Purge) {
    print_warn_line(fmt::format("This deletes the data in {}.", plan.folder_text));
  } else {
    print_warn_line(fmt::format("This deletes the deployment in {}: what Zimbrel wrote there, and nothing else.",
                                plan.folder_text));
    for (const auto& removal : plan.removals) print_dim(fmt::format("removes {}", removal));
    print_dim(plan.folder_stays ? "The folder itself stays: it is a home or root directory."
                                : "The folder itself goes too, if nothing else is in it.");
  }
  if (kind == core::DeploymentKind::Hub && !plan.data_in_folder)
    print_dim("The database and object storage are in docker volumes.");
  if (grade == RemovalGrade::Purge)
    for (const auto& data : plan.data_dirs) print_dim(fmt::format("removes {}", data));
  if (!plan.checkouts.empty()) {
    print_warn_line(fmt::format("{} source checkout(s) here may hold commits that exist nowhere else:",
                                plan.checkouts.size()));
    for (const auto& checkout : plan.checkouts) print_dim(checkout);
  }
  if (plan.on_mesh)
    print_warn_line(
        "This hub is on a mesh. Its tailnet state is a volume, and the key that joined it was single-use \u2014 it "
        "cannot simply rejoin.");
  const std::string server = plan.coord_server.value_or("its coordination server");
  // At most one of these lines is printed. With credentials, --local-only warns and a full destroy
  // announces the order that run_destroy keeps; without them, a known listing can only be reported
  // as staying. A purge prints none of them.
  if (grade == RemovalGrade::DestroyLocalOnly && plan.has_credentials)
    print_warn_line(fmt::format(
        "It stays listed on {}: --local-only does not ask the server, and afterwards only an administrator there can "
        "remove it.",
        server));
  else if (grade == RemovalGrade::Destroy && plan.has_credentials)
    print_dim(fmt::format("It is removed from {} first. If that fails, nothing is deleted.", server));
  else if (grade != RemovalGrade::Purge && plan.listed_remotely)
    print_dim(fmt::format("It stays listed on {}, which this cannot remove it from.", server));
  for (const auto& refusal : plan.left_alone)
    print_dim(fmt::format("left alone: {} \u2014 {}", refusal.value, refusal.reason));
  print_line();
}

// Has three answers: true to go on, false when the user declined, and an error when there is
// nobody to ask. `yes` is tested first, so a script that passes it needs no terminal. With
// `type_name` the question itself appears only in the refusal.
std::expected<bool, ErrorChain> confirm_destructive(std::string_view name, bool yes, bool type_name,
                                                    std::string_view question) {
  if (yes) return true;
  if (!is_interactive())
    return std::unexpected(ErrorChain(fmt::format("{} cannot be undone. Pass --yes to confirm.", question)));
  if (type_name) {
    // terminal_text is only for display; the answer is compared with the raw name. For `hub-a`, "
    // hub-a " is accepted and "Hub-a" is not, and an answer that could not be read counts as no.
    auto typed = platform::ask_line(fmt::format("Type `{}` to confirm", terminal_text(name)), std::nullopt);
    return typed && platform::trim_ascii(*typed) == name;
  }
  auto answer = platform::ask_yes_no(question, false);
  return answer && *answer;
}

CommandResult run_purge(PurgeArgs args) {
  auto target = resolve_removal_target(args.target, "purge");
  if (!target) return std::unexpected(std::move(target.error()));
  // Whatever the name suggests, the result is used as the plan: it is printed before the question,
  // and its folder and name serve the steps after it.
  auto plan = core::remove_written_files(target->resolved.folder, target->record);
  if (!plan) return std::unexpected(destroy_error(std::move(plan.error())));
  print_removal_plan(*plan, RemovalGrade::Purge, target->kind);
  // A yes or no is enough here, while run_destroy has the name typed.
  auto confirmed = confirm_destructive(plan->name, args.yes, false, "Delete the data?");
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  // Declining is not a failure: the command succeeds, so its exit code is 0.
  if (!*confirmed) {
    print_left_alone();
    return {};
  }
  // Taken after the question, so the hub is not held while the user thinks; still_the_target makes
  // up for that gap. Nothing reads `hub_hold` again, but it has to stay in scope until the purge
  // is over.
  auto hub_hold = hold_for_removal(target->kind, plan->folder, "zimbrel purge", args.yes);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  auto still = still_the_target(*target);
  if (!still) return std::unexpected(std::move(still.error()));
  print_line(fmt::format("  Purging {}\u2026", paint(kBold, plan->name)));
  // Uses the row just read from the registry, or the record made from the folder when there is no
  // row.
  auto purged = core::purge_deployment_of(plan->folder, still->value_or(target->record));
  if (!purged) return std::unexpected(destroy_error(std::move(purged.error())));
  print_line();
  if (purged->stack_taken_down) print_ok_line("stack taken down");
  for (const auto& old : purged->old_names) print_ok_line(fmt::format("removed {}, under the folder's old name", old));
  for (const auto& removed : purged->removed) print_ok_line(fmt::format("removed {}", removed));
  for (const auto& left : purged->left_alone)
    print_warn_line(fmt::format("left {} \u2014 {}", left.value, left.reason));
  if (purged->removed.empty() && !purged->left_alone.empty()) print_dim("Nothing on the host to remove.");
  print_line();
  print_line("  The hub is still here. `zimbrel up` starts it with an empty database.");
  print_line();
  return {};
}

// The order lets a failed run be repeated: the server's registration goes first, then the stack
// and the files, and the registry row last. Each failure returns at once, so a registered
// deployment can still be found by its row. A second run may then learn from the server that the
// hub is already gone, which counts as success.
CommandResult run_destroy(DestroyArgs args) {
  auto target = resolve_removal_target(args.target, "destroy");
  if (!target) return std::unexpected(std::move(target.error()));
  // This plan serves the display and the question; the one that is carried out is made again under
  // the hold.
  auto shown = core::remove_written_files(target->resolved.folder, target->record);
  if (!shown) return std::unexpected(destroy_error(std::move(shown.error())));
  // A copy's credentials are its original's, whose registration is not this removal's to take.
  core::RemovalPlan told = *shown;
  // Changed only in the printed copy, so that the text does not promise a removal from the server.
  // Whether the server is asked is decided again below, with what the survey found.
  if (!args.local_only && core::registered_original(shown->folder)) told.has_credentials = false;
  print_removal_plan(told, args.local_only ? RemovalGrade::DestroyLocalOnly : RemovalGrade::Destroy, target->kind);
  auto confirmed = confirm_destructive(shown->name, args.yes, true, "Deleting this deployment");
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) {
    print_left_alone();
    return {};
  }
  // One command changes a hub at a time: the hold is taken before anything is read for the removal.
  core::HubSurvey survey;
  // `survey` is handed to the hold, and its `copy_of` helps decide below whose registration this
  // is. For a deployment that needs no hold it keeps its initial state.
  auto hub_hold = hold_for_removal(target->kind, shown->folder, "zimbrel destroy", args.yes, &survey);
  if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
  // Everything below works on the folder that was settled and on its row as the registry holds it
  // now, not on what was shown.
  auto still = still_the_target(*target);
  if (!still) return std::unexpected(std::move(still.error()));
  print_line(fmt::format("  Deleting {}\u2026", paint(kBold, shown->name)));

  // Points into `still` or `target`, which both live until the function returns. The row just read
  // goes before the one from the start.
  const records::DeploymentRecord* record = *still ? &**still : &target->record;
  auto plan = core::remove_written_files(shown->folder, *record);
  if (!plan) return std::unexpected(destroy_error(std::move(plan.error())));
  // A profile that cannot be loaded does not stop the removal: the leftover names stay empty and
  // `hub` is null, so a hub with a damaged profile can still be destroyed.
  const auto profile = core::load_profile(plan->folder);
  const std::vector<std::string> leftover_names =
      profile ? core::deployment_leftover_names(*record, plan->folder, &profile->config) : std::vector<std::string>{};
  // Read from the folder again and checked before the server is asked, so that a folder that is no
  // deployment does not cost the hub its registration.
  const auto kind = core::deployment_kind_of_folder(plan->folder);
  if (!kind) return std::unexpected(destroy_error(core::DestroyError{core::DestroyError::NotADeployment{plan->folder_text}}));

  // StillListed is the starting value for a hub with credentials, and it remains when the server
  // is not asked. With --local-only nothing below changes it, and the summary warns that the hub
  // is still listed.
  ServerOutcome server = plan->has_credentials ? ServerOutcome::StillListed : ServerOutcome::NothingToDo;
  // Stays NotAsked unless the server confirmed that the hub is gone, and is passed on to the local
  // removal.
  core::DeregistrationOutcome deregistration = core::DeregistrationOutcome::NotAsked;
  // A copy holds the credentials of the hub it was copied from: its registration is that hub's. The
  // registry tells it when the engine could not be asked.
  const std::optional<std::string> original = survey.copy_of ? survey.copy_of : core::registered_original(plan->folder);
  // Holds only if `original` has a value, which the summary relies on when it names that hub. A
  // copy without credentials has no registration to spare, so nothing is said about one.
  const bool others_registration = plan->has_credentials && !args.local_only && original.has_value();
  if (others_registration) server = ServerOutcome::NothingToDo;
  if (plan->has_credentials && !args.local_only && !others_registration) {
    // A failure here ends the command while the stack, the files and the registry row are still in
    // place, as the printed plan promised.
    auto done = deregister_for_destroy(plan->folder);
    if (!done) return std::unexpected(std::move(done.error()));
    switch (*done) {
      case core::DeregisterOutcome::Removed:
        server = ServerOutcome::Removed;
        deregistration = core::DeregistrationOutcome::Removed;
        break;
      case core::DeregisterOutcome::AlreadyGone:
        server = ServerOutcome::AlreadyGone;
        deregistration = core::DeregistrationOutcome::AlreadyGone;
        break;
      case core::DeregisterOutcome::NotAuthorized:  // the file went meanwhile: nothing to ask the server
        server = ServerOutcome::NothingToDo;
        break;
    }
  }

  const records::HubConfig* hub = profile ? &profile->config : nullptr;
  const bool may_go = !plan->folder_stays;
  // Taking the stack down is a long run: said before it starts, as the other long runs are.
  if (const auto limit = core::engine_limit(core::EngineWork::stop); core::limit_is_long(limit))
    print_line("  " + paint(kDim, core::engine_limit_notice("docker compose down", limit)));
  // The lambda captures locals by reference, which works because get() waits for it right here.
  // Without that wait they could go out of scope while the removal still runs.
  auto removal = platform::spawn_blocking([&]() -> std::expected<core::DestroyOutcome, core::DestroyError> {
                   try {
                     return core::destroy_local_deployment(plan->folder, *kind, hub, may_go, deregistration,
                                                           leftover_names);
                   } catch (const std::exception& fault) {
                     // An exception becomes an ordinary DestroyError, so it is reported in the
                     // same way as a removal that answers with an error.
                     return std::unexpected(core::DestroyError{core::DestroyError::FilesNotRemoved{fault.what()}});
                   }
                 }).get();
  if (!removal) return std::unexpected(destroy_error(std::move(removal.error())));

  // Reached only once the local removal has succeeded. If saving the registry fails, the files are
  // already gone, and the error names the registry alone.
  if (target->registered) {
    if (auto saved = core::forget_deployment(record->id); !saved)
      return std::unexpected(
          destroy_error(core::DestroyError{core::DestroyError::RegistryNotSaved{saved.error().message()}}));
  }

  print_line();
  if (others_registration)
    print_dim(fmt::format(
        "The registration on the coordination server belongs to the hub in {}, of which this folder is a copy, and was "
        "left.",
        *original));
  // NothingToDo prints no line here: there were no credentials, they went meanwhile, or they
  // belong to the original hub, which was told just above.
  if (server == ServerOutcome::Removed) print_ok_line("removed from the coordination server");
  if (server == ServerOutcome::AlreadyGone) print_ok_line("already gone from the coordination server");
  if (server == ServerOutcome::StillListed) print_warn_line("still listed on the coordination server");
  for (auto what : {"containers, networks and volumes", "what Zimbrel wrote into the folder"})
    print_ok_line(fmt::format("removed {}", what));
  for (const auto& old : removal->old_names) print_dim(fmt::format("among them {}, under the folder's old name", old));
  if (target->registered) print_ok_line("removed the registry entry");
  else print_dim("there was no registry entry to remove");
  // A folder that stays has one of two explanations. A home or root directory was barred from
  // removal through `may_go`, so the plan explains it; for any other folder the reason is in what
  // the removal reported.
  if (removal->folder_removed)
    print_ok_line("removed the folder, which held nothing else");
  else if (plan->folder_stays)
    print_dim(fmt::format("{} is a home or root directory and stays, with everything else in it.", plan->folder_text));
  else
    print_dim(folder_stays_text(plan->folder_text, *removal));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
