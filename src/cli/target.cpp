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
#include "core/state/hub_lock.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

// The record of the folder as the text names it, else of its canonical form: a folder given by a
// relative or roundabout path is still the one registered under its canonical path.
// A hub's row is found by the id its folder records; a row at the path that names another hub is
// not this folder's.
const TargetRecord* record_by_path(const std::vector<TargetRecord>& registry, std::string_view path) {
  const std::optional<std::string> hub_id = core::read_hub_mark(fs::path(std::string(path)));
  if (hub_id)
    if (const TargetRecord* own = core::registry_row_of_hub(std::span(registry), *hub_id)) return own;
  const auto own = [&](const TargetRecord* record) -> const TargetRecord* {
    return record != nullptr && (!record->hub_id || record->hub_id == hub_id) ? record : nullptr;
  };
  if (const TargetRecord* record = own(core::registry_record_by_path(std::span(registry), path))) return record;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return nullptr;
  return own(core::registry_record_by_path(std::span(registry), core::strip_verbatim_prefix(canonical.string())));
}

// Whether the folder is the hub the row names: it records the row's id, and is the row's folder
// or is recorded as itself.
bool holds_rows_hub(const fs::path& folder, const TargetRecord& row) {
  if (!row.hub_id) return true;
  const auto id = core::read_hub_mark(folder);
  const auto record = core::read_hub_record(folder);
  const std::optional<std::string> recorded = record && *record ? std::optional((*record)->id) : std::nullopt;
  return (id ? *id : recorded.value_or("")) == *row.hub_id;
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

}  // namespace

std::expected<ResolvedDeployment, ErrorChain> resolve_target_in(const std::vector<TargetRecord>& registry,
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
    const TargetRecord* record = record_by_path(registry, current.string());
    return ResolvedDeployment{current, record ? std::optional(*record) : std::nullopt, *kind};
  }

  const fs::path as_path(*text);
  if (const auto kind = core::deployment_kind_of_folder(as_path)) {
    const TargetRecord* record = record_by_path(registry, *text);
    return ResolvedDeployment{as_path, record ? std::optional(*record) : std::nullopt, *kind};
  }
  if (const TargetRecord* record = record_by_name(registry, *text)) {
    fs::path folder(record->path);
    // The row's path may hold another hub now: its own folder is looked for, and another's is never
    // taken for it.
    if (core::deployment_kind_of_folder(folder) && !holds_rows_hub(folder, *record)) {
      if (auto found = core::registered_hub_folder(*record); found && *found != record->path) {
        folder = *found;
      } else {
        return std::unexpected(ErrorChain(fmt::format(
            "`{}` is registered at {}, but the folder there is another hub now, and where this one went was not "
            "found. Nothing was done. Run any zimbrel command in its folder, and its registration follows it.",
            *text, record->path)));
      }
    }
    const auto kind = core::deployment_kind_of_folder(folder);
    if (!kind)
      return std::unexpected(ErrorChain("`" + *text + "` is registered at " + record->path +
                                        ", but there is nothing there any more \xE2\x80\x94 it was moved or deleted."));
    return ResolvedDeployment{folder, *record, *kind};
  }
  std::error_code ec;
  const auto status = fs::symlink_status(as_path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(ErrorChain("no deployment called `" + *text + "`, and no folder at that path"));
  return std::unexpected(ErrorChain(*text + " does not hold a deployment"));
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
// settled now is said; a command that changes the hub refuses at its own hold.
bool settle_hub_folder(const fs::path& folder) {
  auto standing = core::folder_standing(folder);
  if (!standing || !core::needs_settling(*standing)) return false;
  auto held = core::hold_hub(folder, "zimbrel");
  if (!held) {
    print_warn_line(held.error().message());
    return false;
  }
  auto settled = core::settle_hub_identity(folder);
  if (!settled) {
    say_once(settled.error());
    return false;
  }
  for (const auto& note : settled->notes) say_once(note);
  return !settled->undecided;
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
  auto resolved = resolve_target_in(records, positional, in);
  if (resolved && resolved->kind == core::DeploymentKind::Hub) {
    // The hub's own engine answers every question about it, and it settles first.
    if (auto engine = use_recorded_engine(resolved->folder); !engine) return std::unexpected(std::move(engine.error()));
    // The registry's row may have followed the hub here: it is read again as it is now.
    if (settle_hub_folder(resolved->folder)) {
      if (auto registry = core::load_registry(); registry)
        if (const TargetRecord* record = record_by_path(registry->registry.deployments, resolved->folder.string()))
          resolved->record = *record;
    }
  }
  return resolved;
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
