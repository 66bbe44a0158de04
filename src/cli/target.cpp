#include "cli/target.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/confirm.hpp"
#include "cli/program.hpp"
#include "cli/step_outcome.hpp"
#include "cli/ui.hpp"
#include "core/backup/leftover_runs.hpp"
#include "core/bringup/hub_identity.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/config/hub.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/registry.hpp"
#include "core/state/row_conflict.hpp"
#include "core/state/hub_lock.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

// The record of a deployment of another kind than a hub, as the text names its folder, else as its
// canonical form names it: such rows are found by their path.
const TargetRecord* record_by_path(const std::vector<TargetRecord>& registry, std::string_view path) {
  const auto own = [](const TargetRecord* record) -> const TargetRecord* {
    return record != nullptr && record->kind != core::deployment_kind_text(core::DeploymentKind::Hub) ? record : nullptr;
  };
  if (const TargetRecord* record = own(core::registry_record_by_path(std::span(registry), path))) return record;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return nullptr;
  return own(core::registry_record_by_path(std::span(registry), core::strip_verbatim_prefix(canonical.string())));
}

// Each note is said once, whichever step of the command comes upon it first.
void say_once(const std::string& note) {
  static std::set<std::string> said;
  if (said.insert(note).second) print_warn_line(note);
}

// A hub is driven by the engine it was made with, and by no other; a hub without a record yet keeps
// the engine the search finds.
std::expected<void, ErrorChain> use_recorded_engine(const fs::path& folder) {
  const auto recorded = core::recorded_engine(folder);
  const auto kind = recorded ? core::engine_kind_named(*recorded) : std::nullopt;
  if (!kind) return {};
  if (auto used = core::use_hub_engine(*kind, folder); !used)
    return std::unexpected(ErrorChain::from(std::move(used.error())));
  return {};
}

const TargetRecord* record_by_name(const std::vector<TargetRecord>& registry, std::string_view name) {
  return core::registry_record_by_name(std::span(registry), name);
}

bool is_hub_row(const TargetRecord& row) { return row.kind == core::deployment_kind_text(core::DeploymentKind::Hub); }

// A text that can only be a path: absolute, or starting from "." or "..".
bool path_only(std::string_view text) {
  return text.starts_with('/') || text.starts_with("./") || text.starts_with("../") || text == "." || text == "..";
}

// The folder a command settles, before its row is looked for.
struct Choice {
  fs::path folder;
  core::DeploymentKind kind = core::DeploymentKind::Hub;
  std::optional<TargetRecord> named;  // the row the text named
  std::optional<ResolvedDeployment::TwoMeanings> two_meanings;
};

// Where the hub of a row is now: the folder with the row's device and inode that holds its id, or,
// where that is not found, the folder at the row's path that holds the id (a put-back, which
// settling decides).
std::expected<fs::path, ErrorChain> folder_of_named_hub(const TargetRecord& row, std::string_view name) {
  if (auto found = core::registered_hub_folder(row)) return fs::path(*found);
  const fs::path at(row.path);
  const auto kind = row.path.empty() ? std::nullopt : core::deployment_kind_of_folder(at);
  if (kind && (!row.hub_id || core::read_hub_mark(at) == row.hub_id)) return at;
  if (kind)
    return std::unexpected(ErrorChain(fmt::format(
        "`{}` is registered at {}, but the folder there is another hub now, and where this one went was not "
        "found. Nothing was done. Run any zimbrel command in its folder, and its registration follows it.",
        name, row.path)));
  return std::unexpected(ErrorChain("`" + std::string(name) + "` is registered at " + row.path +
                                    ", but there is nothing there any more \xE2\x80\x94 it was moved or deleted."));
}

// A row that disagrees with itself is acted through by no command.
std::optional<ErrorChain> conflict_refusal(const std::vector<TargetRecord>& registry, const TargetRecord& row) {
  const auto conflict = core::hub_row_conflict(std::span(registry), row);
  if (!conflict) return std::nullopt;
  // The row to forget: of the rows with this id, the one whose path holds no such hub.
  std::string stray = row.name;
  for (const auto& other : registry)
    if (other.hub_id == row.hub_id && !other.path.empty() && core::folder_hub_id(other.path) != row.hub_id) {
      stray = other.name;
      break;
    }
  return ErrorChain(fmt::format(
      "{} Nothing was done: no command acts on a hub through a row in conflict. `zimbrel list` shows it, and "
      "`zimbrel forget {}` removes it.",
      *conflict, stray));
}

std::expected<Choice, ErrorChain> choose_folder(const std::vector<TargetRecord>& registry,
                                                const std::optional<std::string>& positional,
                                                const std::optional<std::string>& in) {
  const std::optional<std::string>& text = positional ? positional : in;
  if (!text) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (auto read = with_fixed_context(outcome_of(ec), "reading the current directory"); !read) {
      return std::unexpected(std::move(read.error()));
    }
    const auto kind = core::deployment_kind_of_folder(current);
    if (!kind)
      return std::unexpected(ErrorChain(
          "this directory holds no deployment. Name one \xE2\x80\x94 `zimbrel list` shows what is registered "
          "\xE2\x80\x94 or give a path."));
    return Choice{current, *kind, std::nullopt, std::nullopt};
  }

  const fs::path as_path(*text);
  const TargetRecord* named = record_by_name(registry, *text);
  if (const auto kind = core::deployment_kind_of_folder(as_path)) {
    Choice choice{as_path, *kind, std::nullopt, std::nullopt};
    // The word is the folder's name and a registered name: the same deployment, or two.
    if (named != nullptr && !path_only(*text)) {
      // A hub's row names its hub by its id: its path may be stale, and name another hub's folder.
      const bool same = named->hub_id ? core::read_hub_mark(as_path) == named->hub_id
                                      : !named->path.empty() && core::same_folder(named->path, as_path);
      if (!same) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(as_path, ec);
        const std::string registered = is_hub_row(*named) ? core::registered_hub_folder(*named).value_or(named->path)
                                                          : named->path;
        choice.two_meanings = ResolvedDeployment::TwoMeanings{*text, ec ? as_path.string() : canonical.string(), registered};
      }
    }
    return choice;
  }
  if (named != nullptr) {
    if (!is_hub_row(*named)) {
      const fs::path folder(named->path);
      const auto kind = core::deployment_kind_of_folder(folder);
      if (!kind)
        return std::unexpected(ErrorChain("`" + *text + "` is registered at " + named->path +
                                          ", but there is nothing there any more \xE2\x80\x94 it was moved or deleted."));
      return Choice{folder, *kind, *named, std::nullopt};
    }
    if (auto refused = conflict_refusal(registry, *named)) return std::unexpected(std::move(*refused));
    auto folder = folder_of_named_hub(*named, *text);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto kind = core::deployment_kind_of_folder(*folder);
    if (!kind)
      return std::unexpected(ErrorChain("`" + *text + "` is registered at " + named->path +
                                        ", but there is nothing there any more \xE2\x80\x94 it was moved or deleted."));
    return Choice{*folder, *kind, *named, std::nullopt};
  }
  std::error_code ec;
  const auto status = fs::symlink_status(as_path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(ErrorChain("no deployment called `" + *text + "`, and no folder at that path"));
  return std::unexpected(ErrorChain(*text + " does not hold a deployment"));
}

// The chosen folder with its row: a hub's found by the id the folder holds now (find_hub_row), and
// only where the row names this folder; another deployment's by its path. A hub reached by its name
// is the named row's own, or is refused.
std::expected<ResolvedDeployment, ErrorChain> with_row(const std::vector<TargetRecord>& registry, Choice choice,
                                                       std::optional<std::string> unsettled) {
  ResolvedDeployment resolved;
  resolved.folder = std::move(choice.folder);
  resolved.kind = choice.kind;
  resolved.identity = core::folder_identity(resolved.folder);
  resolved.unsettled = std::move(unsettled);
  resolved.two_meanings = std::move(choice.two_meanings);
  if (resolved.kind != core::DeploymentKind::Hub) {
    if (choice.named) resolved.record = std::move(choice.named);
    else if (const TargetRecord* row = record_by_path(registry, resolved.folder.string())) resolved.record = *row;
    return resolved;
  }
  const std::optional<std::string> id = core::read_hub_mark(resolved.folder);
  const TargetRecord* row = core::find_hub_row(std::span(registry), id, resolved.folder);
  // A row that names another folder by its device and inode is that folder's hold of the id: this
  // folder is not the hub it names until settling says so.
  if (row != nullptr && row->device && row->inode && resolved.identity &&
      (*row->device != resolved.identity->device || *row->inode != resolved.identity->inode)) {
    if (!resolved.unsettled)
      resolved.unsettled = fmt::format(
          "the registry's row `{}` of the hub this folder holds names another folder ({}), and settling did not "
          "make it this folder's",
          row->name, row->path);
    row = nullptr;
  }
  if (choice.named) {
    const TargetRecord& named = *choice.named;
    if (named.hub_id && id != named.hub_id)
      return std::unexpected(ErrorChain(fmt::format(
          "`{}` is the registration of the hub with the id {}, and the folder it was found at, {}, holds {} now{}. "
          "Nothing was done.",
          named.name, *named.hub_id, resolved.folder.string(), id ? "the hub " + *id : std::string("no hub id"),
          resolved.unsettled ? fmt::format(" ({})", *resolved.unsettled) : std::string())));
    if (row == nullptr || row->id != named.id)
      return std::unexpected(ErrorChain(fmt::format(
          "`{}` is registered at {}, but the hub in that folder is not the one registered under that name{}. Nothing "
          "was done.",
          named.name, named.path, resolved.unsettled ? fmt::format(" ({})", *resolved.unsettled) : std::string())));
  }
  if (row != nullptr)
    if (auto refused = conflict_refusal(registry, *row)) return std::unexpected(std::move(*refused));
  if (row != nullptr) resolved.record = *row;
  return resolved;
}

}  // namespace

std::expected<ResolvedDeployment, ErrorChain> resolve_target_in(const std::vector<TargetRecord>& registry,
                                                                const std::optional<std::string>& positional,
                                                                const std::optional<std::string>& in) {
  auto choice = choose_folder(registry, positional, in);
  if (!choice) return std::unexpected(std::move(choice.error()));
  return with_row(registry, std::move(*choice), std::nullopt);
}

std::expected<records::RegistryFile, ErrorChain> load_registry_for_command() {
  auto read = core::load_registry();
  if (!read) return std::unexpected(ErrorChain::from(std::move(read.error())));
  if (read->set_aside) print_warn_line(read->set_aside->warning());
  return std::move(read->registry);
}

namespace {

// A hub that was moved, copied or made by an earlier release is settled before anything is asked
// of it, under its hold: its record follows it, or a copy becomes a hub of its own. What cannot be
// settled now is said, and answered: no command that removes, stops or makes anything goes on.
std::optional<std::string> settle_hub_folder(const fs::path& folder) {
  auto standing = core::folder_standing(folder);
  if (!standing || !core::needs_settling(*standing)) return std::nullopt;
  auto held = core::hold_hub(folder, "zimbrel");
  if (!held) {
    print_warn_line(held.error().message());
    return held.error().message();
  }
  auto settled = core::settle_hub_identity(folder);
  if (!settled) {
    say_once(settled.error());
    return settled.error();
  }
  for (const auto& note : settled->notes) say_once(note);
  if (settled->undecided) return std::string("which hub this folder is was not decided");
  return std::nullopt;
}

}  // namespace

std::expected<ResolvedDeployment, ErrorChain> resolve_target(const std::optional<std::string>& positional,
                                                             const std::optional<std::string>& in) {
  // A folder is found without the registry: one that cannot be read is said, and left.
  std::vector<TargetRecord> records;
  if (auto registry = load_registry_for_command()) {
    records = std::move(registry->deployments);
  } else {
    print_warn_line(registry.error().alternate_text());
  }
  auto choice = choose_folder(records, positional, in);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != core::DeploymentKind::Hub) return with_row(records, std::move(*choice), std::nullopt);
  // The hub's own engine answers every question about it, and it settles first; its row is then
  // read as settling left it.
  if (auto engine = use_recorded_engine(choice->folder); !engine) return std::unexpected(std::move(engine.error()));
  std::optional<std::string> unsettled = settle_hub_folder(choice->folder);
  if (auto registry = core::load_registry(); registry) records = std::move(registry->registry.deployments);
  return with_row(records, std::move(*choice), std::move(unsettled));
}

std::optional<ErrorChain> refusal_unless_settled(const ResolvedDeployment& target) {
  if (!target.unsettled) return std::nullopt;
  return ErrorChain(fmt::format(
      "{} was not settled as a hub ({}), so nothing was removed, stopped or made. Run the command again once that is "
      "set right.",
      target.folder.string(), *target.unsettled));
}

std::optional<ErrorChain> removal_refusal(const ResolvedDeployment& target, std::string_view command) {
  if (const auto& two = target.two_meanings)
    return ErrorChain(fmt::format(
        "`{0}` names two deployments here: the folder {1}, and the one registered as `{0}`, in {2}. Nothing was "
        "done. Say which: `zimbrel {3} ./{0}` for the folder, or `zimbrel {3} {0}` from a folder that holds no `{0}` "
        "for the registered one.",
        two->word, two->folder, two->registered, command));
  return refusal_unless_settled(target);
}

std::optional<ErrorChain> moved_meanwhile(const ResolvedDeployment& target) {
  if (!target.identity) return std::nullopt;
  const auto now = core::folder_identity(target.folder);
  if (now == target.identity) return std::nullopt;
  if (!now)
    return ErrorChain(fmt::format(
        "{} was moved or deleted while this command ran, so nothing was removed. Run it again where the hub is now.",
        target.folder.string()));
  return ErrorChain(fmt::format(
      "{} is another folder now: the one this command settled was moved or replaced while it ran, so nothing was "
      "removed. Run it again where the hub is now.",
      target.folder.string()));
}

std::expected<fs::path, ErrorChain> resolve_hub_target(const std::optional<std::string>& positional,
                                                       const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->kind != core::DeploymentKind::Hub)
    return std::unexpected(ErrorChain(
        resolved->folder.string() + " is a " + std::string(core::deployment_kind_words(resolved->kind)) +
        ", which has no hub profile. `up`, `stop`, `down`, `pull`, `ps`, `logs`, `restart`, `status`, `report`, "
        "`destroy`, `purge` and `forget` work on it; this command does not."));
  return std::move(resolved->folder);
}

std::expected<platform::FileLock, ErrorChain> hold_hub_for(const fs::path& folder, std::string_view command,
                                                           HubUse use, core::HubSurvey* surveyed, bool claimed,
                                                           bool yes) {
  auto held = core::hold_hub(folder, command);
  if (!held) return std::unexpected(ErrorChain(held.error().message()));
  // Which hub the folder is comes first: a copy becomes a hub of its own before anything is made.
  auto settled = core::settle_hub_identity(folder, core::system_identity_world(), claimed);
  if (!settled && use != HubUse::keeps) return std::unexpected(ErrorChain(settled.error()));
  if (!settled) say_once(settled.error());
  else
    for (const auto& note : settled->notes) say_once(note);
  if (settled && settled->undecided && use != HubUse::keeps)
    return std::unexpected(ErrorChain("which hub this folder is was not decided, so nothing was done (see above)"));
  // No command acts on a hub through a row in conflict.
  if (use != HubUse::keeps)
    if (auto conflict = core::row_conflict_at(folder)) return std::unexpected(ErrorChain(*conflict));
  // A put-back is a guess: what a removal would remove is asked about until the user answers.
  if (use == HubUse::removes)
    if (const auto guess = core::unanswered_put_back(folder)) {
      if (yes || !platform::stdin_is_terminal() || !platform::stderr_is_terminal())
        return std::unexpected(ErrorChain(fmt::format(
            "{} Nothing was removed. If this folder is the hub, say so with `zimbrel hub regenerate --yes` here, "
            "then run the command again.",
            *guess)));
      print_warn_line(*guess);
      if (auto answered = confirm_or_refuse(false, "Is this folder that hub itself, and not a copy of it?"); !answered)
        return std::unexpected(std::move(answered.error()));
      if (auto taken = core::answer_put_back(folder); !taken) return std::unexpected(ErrorChain(taken.error()));
    }
  // The compose file is written again: a copy without its id files becomes a hub of its own first.
  if (use == HubUse::regenerates) {
    auto own = core::settle_unmarked_copy(folder);
    if (!own) return std::unexpected(ErrorChain(own.error()));
    for (const auto& note : own->notes) say_once(note);
  }
  // No compose run while the compose file's mark, the id file and the record disagree.
  if (use != HubUse::keeps && use != HubUse::regenerates)
    if (auto disagreement = core::identity_disagreement(folder)) return std::unexpected(ErrorChain(*disagreement));
  auto survey = core::survey_hub_objects(folder);
  if (!survey) {
    if (std::holds_alternative<core::OwnershipError::Unreadable>(survey.error().value))
      return std::unexpected(ErrorChain(survey.error().message()));
    const std::string& why = std::get<core::OwnershipError::EngineUnanswered>(survey.error().value).why;
    // Without the survey nothing tells this hub's objects from another folder's.
    if (use != HubUse::keeps)
      return std::unexpected(ErrorChain(fmt::format(
          "Docker could not be asked what it holds of this hub, so what is this hub's could not be told from what "
          "another folder's is, and nothing was done: {}",
          why)));
    print_warn_line(fmt::format("Leftovers of a killed run of zimbrel could not be looked for: {}", why));
    return std::move(*held);
  }
  if (auto refused = core::check_hub_ownership(folder, *survey, use == HubUse::makes || use == HubUse::regenerates); !refused)
    return std::unexpected(ErrorChain(refused.error().message()));
  if (surveyed != nullptr) *surveyed = *survey;
  // A removal takes the runs with everything else of the hub.
  if (use == HubUse::removes) return std::move(*held);
  // A holder that was killed can have left a copy, a replay or a job on the hub's data.
  auto stopped = core::stop_leftover_runs(folder, *survey);
  if (!stopped) {
    return std::unexpected(ErrorChain(fmt::format(
        "a run of zimbrel that was killed may have left a container at work on the hub's data, and it could not be "
        "removed: {}",
        stopped.error())));
  }
  for (const auto& name : *stopped)
    print_warn_line(fmt::format("Removed {}, which a killed run of zimbrel had left behind", name));
  // What was removed was listed with the folder's containers.
  if (!stopped->empty() && surveyed != nullptr) {
    surveyed->folder_rows.reset();
    surveyed->folder_containers.reset();
  }
  // A damaged lock is set aside here, under the hold, and named once.
  if (const core::LockReading reading = core::read_lock_reading(folder); reading.moved) {
    print_warn_line(fmt::format("This hub's {} could not be read and was set aside as {}.", core::kLockFileName,
                                platform::utf8_lossy(reading.set_aside->native())));
  }
  return std::move(*held);
}

bool claims_undecided_hub(const fs::path& folder, bool yes) {
  // A folder taken as its hub put back is the hub by the user's answer from now on.
  if (const auto guess = core::unanswered_put_back(folder)) {
    auto held = core::hold_hub(folder, "zimbrel hub regenerate");
    if (!held) return false;
    if (!yes) {
      print_warn_line(*guess);
      if (!confirm_or_refuse(false, "Is this folder that hub itself, and not a copy of it?")) return false;
    }
    if (auto taken = core::answer_put_back(folder); !taken) {
      say_once(taken.error());
      return false;
    }
    say_once(fmt::format("{} is the hub, as you said: a removal here no longer asks which hub it is.",
                         core::engine_folder_text(folder)));
    return true;
  }
  auto standing = core::folder_standing(folder);
  if (!standing || (standing->standing != core::HubStanding::Copy && standing->standing != core::HubStanding::Unrecorded))
    return false;
  auto held = core::hold_hub(folder, "zimbrel hub regenerate");
  if (!held) return false;
  auto settled = core::settle_hub_identity(folder);
  if (!settled || !settled->undecided) return false;
  for (const auto& note : settled->notes) say_once(note);
  if (yes) return true;
  return confirm_or_refuse(false, "Is this folder that hub itself (carried here), and not a copy of it?").has_value();
}

namespace {

// Why the folder is not settled as one hub after its holder settled it: nothing when it is.
std::optional<std::string> still_unsettled(const fs::path& folder) {
  auto standing = core::folder_standing(folder);
  if (!standing) return standing.error();
  switch (standing->standing) {
    case core::HubStanding::Copy:
    case core::HubStanding::Unrecorded: return std::string("which hub this folder is was not decided");
    case core::HubStanding::Settling: return std::string("its settling as a hub of its own was cut short");
    case core::HubStanding::Disagreeing: return std::string("its id file and its record name two hubs");
    case core::HubStanding::Unmarked:
    case core::HubStanding::Own:
    case core::HubStanding::Aliased:
    case core::HubStanding::Moved: break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<platform::FileLock, ErrorChain> hold_hub_to_read(const fs::path& folder, std::string_view command) {
  // A survey that answered replaces the whole value, this mark with it.
  constexpr std::string_view kNotSurveyed = "\n(not surveyed)";
  core::HubSurvey survey;
  survey.copy_of = std::string(kNotSurveyed);
  auto held = hold_hub_for(folder, command, HubUse::keeps, &survey);
  if (!held) return held;
  if (auto why = still_unsettled(folder))
    return std::unexpected(ErrorChain(fmt::format(
        "{} was not settled as a hub ({}), so nothing was asked of the images or the engine: a compose command, a "
        "pull or a container now could be another hub's.",
        folder.string(), *why)));
  if (survey.copy_of == kNotSurveyed)
    return std::unexpected(ErrorChain(fmt::format(
        "Docker could not be asked what it holds of the hub in {}, so what is this hub's could not be told from what "
        "another folder's is, and nothing was run.",
        folder.string())));
  return held;
}

void note_when_project_is_anothers(const fs::path& folder) {
  auto listed = core::list_project_containers(folder);
  if (!listed) return;
  if (auto note = core::others_in_project_note(folder, listed->others)) print_warn_line(*note);
}

std::expected<fs::path, ErrorChain> resolve_hub_by_name(const std::string& name) {
  return resolve_hub_target(name, std::nullopt);
}

std::expected<fs::path, ErrorChain> resolve_engine_target(const std::optional<std::string>& positional,
                                                          const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->kind != core::DeploymentKind::PluginEngine)
    return std::unexpected(ErrorChain(resolved->folder.string() + " is a " +
                                      std::string(core::deployment_kind_words(resolved->kind)) +
                                      ", not a plugin engine"));
  return std::move(resolved->folder);
}

std::expected<fs::path, ErrorChain> resolve_hub_and_service(const std::optional<std::string>& positional,
                                                            const std::optional<std::string>& in,
                                                            std::string_view service) {
  auto folder = resolve_hub_target(positional, in);
  if (!folder) return folder;
  auto profile = core::load_profile(*folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  if (core::any_service_has_host(profile->config, core::enabled_service_names(profile->config), service)) return folder;
  return std::unexpected(ErrorChain(fmt::format("this hub runs no service called `{}`", service)));
}

std::expected<RegisteredTarget, ErrorChain> resolve_registered_target(const std::optional<std::string>& positional,
                                                                      const std::optional<std::string>& in) {
  auto resolved = resolve_target(positional, in);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!resolved->record)
    return std::unexpected(ErrorChain(fmt::format(
        "{} is not a registered deployment, so Zimbrel will not delete it. `zimbrel list` shows what is registered.",
        resolved->folder.string())));
  return RegisteredTarget{std::move(*resolved->record), resolved->kind};
}

}  // namespace zimbrel::cli
