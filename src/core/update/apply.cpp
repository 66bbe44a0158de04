/*
 * Carries one hub from the builds it runs to newer ones. apply_update makes a Run and passes it to
 * update_steps, which backs up, records what runs, copies the files, admits and pins images,
 * rewrites the files, migrates databases and then recreates containers. The order decides what a
 * failure leaves behind: before the copy is kept it simply returns, from there until the first
 * container is recreated it puts the old files back, and after that it returns with the new files
 * in place. A service that fails admission is held on its present image while the others go on.
 * Layout steps are written down before the files move, so a later run can finish an interrupted
 * one.
 */
#include "core/update/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "core/backup/backup.hpp"
#include "core/bringup/bringup_database.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/db_major.hpp"
#include "core/bringup/provision.hpp"
#include "core/bringup/service_set.hpp"
#include "core/bringup/readiness.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_contracts.hpp"
#include "core/contracts/collect.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/prepare_job.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/compose_job.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/lock_records.hpp"
#include "core/generate/reconcile.hpp"
#include "core/state/credentials.hpp"
#include "core/state/generations.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/pins.hpp"
#include "core/state/profile.hpp"
#include "core/generate/freeze.hpp"
#include "core/update/image_refs.hpp"
#include "core/update/releases.hpp"
#include "core/update/update_health.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionLabel = "org.opencontainers.image.version";
// Used in messages alone. The command that really runs is built from separate arguments in
// ask_running_services, so the two have to be changed together.
constexpr std::string_view kRunningQuery = "docker compose ps --status running --services";
// Closes the message of a failed migration. It says the hub is on its old files again, so
// undo_failed_migration has to run before the error is returned.
constexpr std::string_view kMigrationClosing =
    "This hub runs the builds it ran, on the files it had. What was done to the database before the failure is not "
    "undone \u2014 a migration is applied whole or not at all, the ones before it stay \u2014 and the data as it was "
    "is in the backup.";

// This helper and the ones below return std::unexpected rather than a plain error, so a step can
// return their result directly from a function whose success type is something else.
std::unexpected<UpdateError> command_error(std::string text) {
  return std::unexpected(UpdateError{UpdateError::Compose{std::move(text)}});
}
// A compose run that failed: what did not happen, then the engine's output it quotes.
std::unexpected<UpdateError> compose_failure(std::string_view what, const std::string& output) {
  return command_error(fmt::format("{}:\n{}", what, output));
}
// Also used for stops long before a migration, such as an unknown set of running services or a
// copy of the files that could not be kept. The Migration kind alone therefore does not tell how
// far the update got.
std::unexpected<UpdateError> stopped(std::string text) {
  return std::unexpected(UpdateError{UpdateError::Migration{std::move(text)}});
}
std::unexpected<UpdateError> profile_error(ProfileError error) {
  return std::unexpected(UpdateError{UpdateError::Profile{std::move(error)}});
}
std::unexpected<UpdateError> io_error(std::error_code error) {
  return profile_error(ProfileError{ProfileError::Io{error}});
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
// Keeps the order of first mention. The update set is built with it, so services the caller asked
// for come ahead of those added for other reasons.
void add_once(std::vector<std::string>& names, std::string name) {
  if (!contains(names, name)) names.push_back(std::move(name));
}

std::string joined(std::span<const std::string> names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Update entries, images and pins are keyed by container host, so service names are turned into
// hosts before they are compared with those.
std::vector<std::string> enabled_hosts(const records::HubConfig& config) {
  std::vector<std::string> out;
  for (const auto& name : enabled_service_names(config)) out.push_back(hub_service_by_name(config, name).host);
  return out;
}

// Each alternative of the error must have a `message` member, or this does not compile.
std::string step_error_text(const StepError& error) {
  return std::visit([](const auto& e) { return e.message; }, error.value);
}

// The update's working state, shared by its steps.
struct Run {
  // The folder and the options are references to apply_update's arguments, so a Run must not
  // outlive that call.
  const fs::path& folder;
  const UpdateOptions& options;
  ProgressCallback<UpdateEvent> progress;
  // Empty until step 4 has kept a copy of the files. put_back hands it on as the copy to restore
  // from.
  std::optional<std::string> generation;
  // Filled in as the steps succeed, not at the end, so that apply_update can still find the backup
  // folder here after a failure.
  UpdateOutcome outcome;
  // Points at a local of update_steps, so put_back may be called only while that function runs. It
  // is null until the profile has been loaded.
  const records::HubConfig* original = nullptr;  // the profile as it was before the update

  void step(std::string text) const { progress(update_event::Step{std::move(text)}); }
  void warn(std::string text) const { progress(update_event::Warning{std::move(text)}); }
  // The callback captures `this`, so it must not be kept beyond the Run. The stream is passed on
  // as a number: 1 for standard error, 0 for anything else.
  ComposeProgress lines() const {
    return [this](const ComposeOutputLine& line) {
      progress(update_event::Line{line.text, static_cast<std::uint8_t>(line.stream == platform::OutputStream::err)});
    };
  }
  ComposeResult compose(ComposeArgs args) const { return run_compose(std::move(args), folder, lines()); }
  ComposeResult job(const std::string& service, const std::vector<std::string>& command) const {
    return run_compose_job({compose_run_job_args(service, command), folder, lines()});
  }
  // The old files go back first, because the pending layout steps are then worked out again from
  // the folder and the earlier profile. Steps that are pending once more need no mark as
  // unfinished, so those marks are cleared. A failure to clear them is ignored, since the caller
  // is already returning an error.
  void put_back(std::string_view failure) const {
    put_files_back_after_failed_update(generation, folder, progress)(failure);
    if (original != nullptr) (void)clear_steps_pending_again(folder, *original);
  }
};

// Puts the files back, restarts what the migrations stopped and stops a database started for them.
void undo_failed_migration(const Run& run, std::string_view failure, std::span<const std::string> stop_list,
                           bool database_was_running) {
  run.put_back(failure);
  // `start` brings back the containers as they were created, so they return on their old builds.
  // An empty list is skipped, because `compose start` without names addresses the whole project.
  if (!stop_list.empty()) (void)run.compose(compose_command_args("start", stop_list));
  // A database that was down before the update is taken down again. One that was already running
  // is left alone, as other services may be using it.
  if (!database_was_running) {
    const std::string database[] = {"db"};
    (void)run.compose(compose_command_args("stop", database));
  }
}

// A service missing from either map counts as changed, which leads to a migration rather than to
// skipping one. The digest matters as much as the name: the same tag with a new digest is a
// different build.
bool same_pin(const PinMap& before, const PinMap& after, const std::string& name) {
  const auto a = before.find(name);
  const auto b = after.find(name);
  return a != before.end() && b != after.end() && a->second.image == b->second.image &&
         a->second.digest == b->second.digest;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> names_with_mapped_values(std::span<const UpdateEntry> entries,
                                                                          const std::map<std::string, std::string>& images) {
  std::vector<std::pair<std::string, std::string>> out;
  // A name without an image is left out silently. The result lists a service and then its
  // companions, in the order of the entries.
  const auto add = [&](const std::string& name) {
    if (const auto found = images.find(name); found != images.end()) out.emplace_back(name, found->second);
  };
  for (const auto& [name, companions] : entries) {
    add(name);
    for (const auto& companion : companions) add(companion);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> drop_excluded_services(
    std::span<const std::pair<std::string, std::string>> entries, const std::map<std::string, records::Pin>& pins,
    std::span<const std::pair<std::string, std::string>> first,
    std::span<const std::pair<std::string, std::string>> second) {
  // Compares hosts alone; the second half of a pair is ignored. That lets one list carry images
  // and the other carry the reasons for holding a service back.
  const auto listed = [](std::span<const std::pair<std::string, std::string>> list, const std::string& host) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == host; });
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) {
    // In step 10 this removes hosts that have just been pinned, hosts that were to be pinned but
    // for which no pin came back, and held hosts, so that none of them is pinned a second time
    // from another source.
    if (pins.contains(entry.first) || listed(first, entry.first) || listed(second, entry.first)) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> config_file_paths(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(fmt::format("configs/{}", name));
  return out;
}

std::vector<std::string> names_not_in_list(std::span<const std::string> names, std::span<const std::string> others) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!contains(others, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> services_on_custom_images(const records::HubConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : keep_deployable_services(config, service_entries(config))) {
    // Services for which unraisable_service_image gives nothing are left out, so an empty result
    // means there is nobody to warn about.
    if (auto pair = unraisable_service_image(config, name)) out.push_back(std::move(*pair));
  }
  return out;
}

void keep_held_images(records::HubConfig& config, const records::HubConfig& original,
                      std::span<const std::pair<std::string, std::string>> held) {
  for (const auto& [name, _] : held) {
    // Companions are looked up in the original profile, since `config` may already name the new
    // images. A held service goes back together with its companions: if one of them kept its new
    // image, the pair would run builds from two different updates.
    std::vector<std::string> names{name};
    for (auto& companion : companion_containers(original, name)) names.push_back(std::move(companion));
    for (const auto& container : hub_container_images(original)) {
      if (contains(names, container.host)) set_container_image(config, container.host, container.image);
    }
  }
}

std::expected<void, std::error_code> clear_steps_pending_again(const fs::path& folder,
                                                             const records::HubConfig& config) {
  const auto unfinished = unfinished_update_steps(folder);
  for (const auto& step : pending_layout_steps(folder, config)) {
    // Only steps that are both pending and marked are cleared. With steps 3 and 4 marked and step
    // 4 alone pending, the mark on 3 stays, because nothing else would tell the next update about
    // it.
    if (std::find(unfinished.begin(), unfinished.end(), step) == unfinished.end()) continue;
    // Stops at the first mark that cannot be cleared; those cleared before it stay cleared.
    if (auto cleared = clear_unfinished_step(folder, step.level); !cleared) return cleared;
  }
  return {};
}

RunningServices read_running_services(const std::expected<CapturedOutput, std::string>& run) {
  // An unknown answer is kept apart from an empty one. An empty set means the engine replied and
  // nothing runs; an error means nobody knows, and update_steps refuses to go on with that.
  if (!run) return std::unexpected(fmt::format("`{}` gave no answer: {}", kRunningQuery, run.error()));
  if (!run->status.success()) return std::unexpected(fmt::format("`{}` failed: {}", kRunningQuery, child_failure_text(*run)));
  std::set<std::string> running;
  const std::string text = platform::utf8_lossy(run->out);
  // `rest` is a view into `text` and shrinks as lines are taken from it, so `text` has to stay
  // alive and unchanged until the loop ends.
  std::string_view rest = text;
  while (auto line = platform::next_nonblank_line(rest)) running.emplace(platform::trim_ascii(*line));
  return running;
}

RunningServices ask_running_services(const fs::path& folder) {
  return read_running_services(
      run_engine_bounded(engine_in_folder(folder, {"compose", "ps", "--status", "running", "--services"})));
}

namespace {

std::expected<UpdateOutcome, UpdateError> update_steps(Run& run, const fs::path& folder, const UpdateOptions& options,
                                                       ProgressCallback<UpdateEvent> progress) {
  // 0. The services' settings carry the hub's login: one that cannot be read refuses before
  // anything is backed up, stopped or written.
  const auto read_trust = load_coordination_trust(folder);
  if (!read_trust) {
    return std::unexpected(UpdateError{UpdateError::Config{RenderError{RenderError::Login{read_trust.error().render_refusal()}}}});
  }
  const CoordinationTrust& trust = *read_trust;

  // 1. A frozen hub whose files must move would move every service with them.
  const auto frozen = frozen_services(folder);
  // A frozen hub with no layout step pending passes this check. Its frozen services are then held
  // back one by one in step 6, while the others may still move.
  if (!frozen.empty()) {
    auto profile = load_profile(folder);
    if (!profile) return profile_error(std::move(profile.error()));
    const auto pending = pending_layout_steps(folder, profile->config);
    if (!pending.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, _] : frozen) names.push_back(name);
      return std::unexpected(UpdateError{UpdateError::Frozen{fmt::format(
          "this hub is frozen ({}), and its files are from an earlier Zimbrel: bringing them up to date ({}) moves "
          "every service with them. Run `zimbrel unfreeze` first, then `zimbrel update`; `zimbrel freeze` holds it "
          "again afterwards. Nothing was changed.",
          joined(names), pending.front().text)}});
    }
  }

  // 2. Finish an earlier update. Its layout steps carry no commands of their own; what an
  // interrupted update left is the migration and recreation of the services, which this run does
  // again for every service. The steps stay written down until that is done (step 18), so that
  // this run too can be interrupted and finished later.
  const auto unfinished = unfinished_update_steps(folder);
  for (const auto& step : unfinished) run.step(fmt::format("Finishing an earlier update: {}", step.text));
  if (!options.resume.empty()) run.step(fmt::format("Finishing an earlier update of {}", joined(options.resume)));

  // What runs decides what the migrations stop and start again, and whether the rest of the hub is
  // brought to the rewritten files. It is asked once, before anything changes: later steps put back
  // what they changed on this answer, and none of them guesses it.
  const RunningServices asked_running = ask_running_services(folder);
  if (!asked_running) {
    return stopped(fmt::format(
        "the update was stopped before it changed anything: which of this hub's services run is not known ({}), and "
        "the update decides on that what it stops and starts again. Nothing was changed.",
        asked_running.error()));
  }
  const std::set<std::string>& ran = *asked_running;

  // 3. Back up. Until the images are fetched (step 6), each image is asked about once: the caller,
  // the backup, the record of what runs and the admission share the answers.
  ImageInspections own_inspections;
  ImageInspections& inspections = options.inspections != nullptr ? *options.inspections : own_inspections;
  if (options.backup_into) {
    run.step(fmt::format("Backing up into {} first", options.backup_into->string()));
    auto taken = back_up_hub(BackupOptions{folder, *options.backup_into, &inspections},
                             forward_backup_event_as_update(progress));
    if (!taken) return std::unexpected(UpdateError{UpdateError::Backup{std::move(taken.error())}});
    for (auto& warning : taken->warnings) run.warn(std::move(warning));
    // Stored as soon as the backup exists, so that whatever fails later can still name it.
    run.outcome.backup = taken->folder;
  }

  // 4. Record what runs and keep a copy of the files. Nothing has moved yet, so an update without
  // its way back stops here.
  // A rewrite of the compose file that a stop cut short before its lock is no edit by hand.
  (void)finish_compose_rewrite(folder);
  auto loaded = load_profile(folder);
  if (!loaded) return profile_error(std::move(loaded.error()));
  records::Profile profile = std::move(*loaded);
  // A copy, not a reference, because `profile.config` is changed in place from step 5 on. Held
  // services get their images back from it, and put_back needs it to work out the pending steps.
  const records::HubConfig original = profile.config;
  run.original = &original;
  // One time for both the lock entry and the copy of the files, so the two belonging to this
  // update carry the same moment.
  const std::uint64_t record_time = unix_time_now();
  const ImageInspector shared_inspector = [&inspections](std::span<const std::pair<std::string, std::string>> pairs) {
    return inspections.inspect(pairs);
  };
  // This has to happen before anything is pinned or written, as the entry describes the hub before
  // the update. Unlike the notes attached to it below, it is required: without it the update
  // stops.
  if (auto recorded = refresh_hub_lock(folder, profile.config, "before update", record_time, shared_inspector);
      !recorded) {
    return stopped(fmt::format(
        "could not record what this hub is running ({}) \u2014 rollback would have nothing to go back to. Nothing "
        "was changed.",
        recorded.error().message()));
  }
  // Attaches the backup to the lock's last entry, so it has to follow the refresh that has just
  // written that entry. The update goes on if this note cannot be written.
  if (run.outcome.backup) (void)set_last_entry_backup(folder, *run.outcome.backup);
  auto saved = save_generation(folder, record_time);
  if (!saved) {
    return stopped(fmt::format(
        "could not keep a copy of this hub's files ({}) \u2014 a failed update would not be able to put them back. "
        "Nothing was changed.",
        saved.error().message()));
  }
  (void)set_last_entry_files(folder, *saved);
  // From this line on put_back has a copy to restore, so the failures below that end the update
  // before anything is recreated go through it.
  run.generation = *saved;
  const fs::path generation_path = generation_folder(folder, *saved).value_or(generations_root(folder) / *saved);

  // 5. The update set and the new images in the profile.
  records::HubConfig& config = profile.config;
  // The set grows in this order: services asked for, services left from an earlier run, all hub
  // containers when files move or an earlier update is unfinished, and lastly services with a
  // chosen image move. Duplicates are dropped on the way.
  std::vector<std::string> update_set = options.services;
  for (const auto& name : options.resume) add_once(update_set, name);
  const auto pending = pending_layout_steps(folder, config);
  for (const auto& step : pending) run.step(fmt::format("Moving this hub's files: {}", step.text));
  // Rewritten files concern the whole hub, so its other containers join the set. Companions join
  // here too, and step 6 folds them into their owners again.
  if (!pending.empty() || !unfinished.empty()) {
    for (const auto& container : hub_container_images(config)) {
      if (!names_no_hub_container(config, container.host)) add_once(update_set, container.host);
    }
  }
  // Asked before step 11 writes the files, since afterwards the edits could no longer be seen. The
  // copy kept in step 4 already contains them.
  if (auto by_hand = files_changed_by_hand(folder); !by_hand.empty()) {
    run.warn(fmt::format("{} changed by hand since generated; the files are written again, and yours are kept in {}",
                         joined(by_hand), generation_path.string()));
  }
  std::vector<ImageMove> taken;
  for (const auto& move : options.moves) {
    // A frozen service's move is dropped here, so its new image never enters the profile. If the
    // service is in the update set for another reason, step 6 still reports it as held.
    if (!frozen.contains(move.service)) taken.push_back(move);
  }
  std::vector<std::pair<std::string, std::string>> image_pairs;
  for (const auto& move : taken) image_pairs.emplace_back(move.service, move.to);
  if (!pending.empty()) {
    const auto hosts = enabled_hosts(config);
    for (const auto& [host, image] : services_below_catalogue_release(config)) {
      // The image is set for disabled services as well, but only enabled ones are announced.
      if (contains(hosts, host)) run.step(fmt::format("{} follows {}", host, image));
      image_pairs.emplace_back(host, image);
    }
    for (const auto& [host, image] : services_on_custom_images(config)) {
      run.warn(fmt::format(
          "`{}` runs {}, which somebody chose and this Zimbrel was not written for \u2014 it is left on it, and "
          "whether it reads the rewritten files is not known",
          host, image));
    }
  }
  for (const auto& move : taken) add_once(update_set, move.service);
  // Changes the profile in memory. The files on disk stay as they were until step 11, which leaves
  // step 8 free to take an image back.
  for (const auto& [host, image] : image_pairs) set_container_image(config, host, image);
  if (!taken.empty()) {
    std::vector<std::string> images;
    for (const auto& move : taken) images.push_back(move.to);
    run.step(fmt::format("Profile moves to {}", joined(images)));
  }

  // 6. Admit each service.
  const HubImages hub_images = inspect_hub_images(config, &inspections);
  // A copy, because it is rebuilt after step 8 from the profile with held images restored. `pairs`
  // and `local_only` remain views of the state before that.
  std::map<std::string, std::string> images = hub_images.images;
  const auto& pairs = hub_images.pairs;
  const auto& local_only = hub_images.local_only;
  std::vector<std::pair<std::string, std::string>> held;
  std::vector<UpdateEntry> admitted;
  // Holding a service is reported at once and is not an error of the update: the loop moves on to
  // the next name. The reason is kept for the outcome, and the name keeps later steps away from
  // the service.
  const auto hold = [&](const std::string& name, std::string reason) {
    progress(update_event::ServiceFailed{name, reason});
    held.emplace_back(name, std::move(reason));
  };
  for (const auto& name : update_set) {
    // When a companion and its owner are both in the set, the owner alone becomes an entry and
    // carries the companion with it. A companion whose owner is absent is handled under its own
    // name.
    if (auto owner = companion_owner_host(config, name); owner && contains(update_set, *owner)) continue;
    // Checked before the fetch, so nothing is pulled for a service that will not move.
    if (auto notice = frozen_notice(frozen, name)) {
      hold(name, std::move(*notice));
      continue;
    }
    std::vector<std::string> companions = companion_containers(config, name);
    if (options.fetch) {
      run.step(fmt::format("Fetching {}", name));
      std::vector<std::string> containers{name};
      containers.insert(containers.end(), companions.begin(), companions.end());
      for (const auto& container : containers) {
        const auto image = images.find(container);
        if (image == images.end() || local_only.contains(container)) continue;
        // A failed pull ends the whole update, unlike the checks that merely hold one service
        // back. No container has been touched yet, so putting the files back is enough.
        if (auto pulled = run.compose({"pull", image->second}); !pulled) {
          run.put_back(fmt::format("`{}` could not be fetched", container));
          return compose_failure(fmt::format("`{}` could not be fetched", container), pulled.error());
        }
      }
    }
    const auto db_image = images.find(name);
    const PgMajorCheck major =
        check_postgres_major(folder, config, name, db_image != images.end() ? db_image->second : std::string());
    // A major version that could not be verified gives a warning and the service goes on; a known
    // mismatch holds it back.
    if (auto* unverified = std::get_if<PgMajorCheck::Unverified>(&major.value)) run.warn(unverified->text);
    if (auto* mismatch = std::get_if<PgMajorCheck::Mismatch>(&major.value)) {
      hold(name, mismatch->text);
      continue;
    }
    admitted.emplace_back(name, std::move(companions));
  }

  // 7. Versions of every container: the new image's for the admitted, the running one's otherwise.
  // The project's containers are read once here; nothing creates, recreates or removes one before
  // the pins are taken (step 10), so that reading answers every running version and build until then.
  std::map<std::string, std::string> versions;
  // Image labels are read in parallel tasks, and the project's containers are read while those
  // run. The results are collected in the last loop of this step.
  std::vector<std::pair<std::string, platform::Task<std::optional<std::string>>>> new_version_reads;
  for (const auto& [host, image] : pairs) {
    const bool moving = std::any_of(admitted.begin(), admitted.end(), [&](const auto& e) { return e.first == host; });
    if (moving) {
      // The image name is captured by copy, so the task does not depend on the loop variable.
      new_version_reads.emplace_back(
          host, platform::spawn([image] { return image_labels(image, std::string(kVersionLabel)); }));
    }
  }
  const ProjectContainers project = ProjectContainers::read(folder);
  for (const auto& [host, image] : pairs) {
    const bool moving = std::any_of(admitted.begin(), admitted.end(), [&](const auto& e) { return e.first == host; });
    if (moving) continue;
    // A container without a version gets no entry, rather than an empty text that would have to be
    // compared as a version.
    if (auto version = project.version_label(host)) versions.insert_or_assign(host, std::move(*version));
  }
  for (auto& [host, read] : new_version_reads)
    if (auto version = read.get()) versions.insert_or_assign(host, std::move(*version));

  // 8. The new contracts.
  DescribeContext describe_context = hub_describe_context(folder);
  // Receives only the contracts of services that pass the checks below, so a release that is held
  // back asks for nothing in step 9.
  DescribedServices descriptions;
  std::vector<UpdateEntry> update_list;
  for (auto& entry : admitted) {
    const auto& name = entry.first;
    std::optional<records::Description> contract;
    if (const auto image = images.find(name); image != images.end()) {
      auto asked = describe_image(image->second, describe_context);
      if (!asked) {
        run.put_back(fmt::format("`{}` could not be asked what it is", name));
        return command_error(asked.error().message());
      }
      contract = std::move(*asked);
    }
    std::optional<std::string> reason;
    // A service without a contract has nothing to check and goes straight into the update list.
    if (contract) {
      const auto running = project.version_label(name);
      // With `upgrade_from` 2.0, a service running 1.4 is held and one running 2.0 or newer
      // passes. The check is skipped when the running version is unknown or the release names no
      // lowest version.
      if (contract->upgrade_from && running && !version_at_least(*running, *contract->upgrade_from)) {
        reason = fmt::format(
            "`{}` runs {}, and the release it would move to can only be moved to from {} or newer: it has to stop at "
            "a release in between first. It was left on {}.",
            name, *running, *contract->upgrade_from, *running);
      }
      // `versions` holds the new versions of the services admitted in step 6, so two releases that
      // need each other can move in the same update. A reason found earlier is kept.
      if (auto unmet = unmet_version_requirements(*contract, versions); unmet && !reason) {
        reason = fmt::format("`{}` was not updated: {}.", name, *unmet);
      }
      // A map with this one contract, so the checks below judge this release alone and a clash can
      // be laid at its door.
      const ContractsByHost single{{name, *contract}};
      std::vector<records::ServiceName> names;
      for (const auto& service : enabled_service_names(config)) {
        if (hub_service_by_name(config, service).host == name) names.push_back(service);
      }
      // Runs even when another reason already holds the service: the lock still has to list it as
      // awaiting a key. Only the message depends on there being no earlier reason.
      if (first_service_missing_instance_key(config, names, single)) {
        Lock lock = read_lock(folder);
        // The name is added once, so repeated updates before the key exists do not lengthen the
        // list.
        if (!contains(lock.awaiting_key, name)) {
          lock.awaiting_key.push_back(name);
          (void)write_lock(folder, lock);
        }
        if (!reason) {
          reason = fmt::format(
              "`{}`'s release asks for a key of its own, and the coordination server has to vouch for a key before "
              "any other service accepts what is signed with it. That takes a re-authorization: run `zimbrel "
              "authorize`, which mints the key and sends it to be accepted, then `zimbrel update` again. It was left "
              "on the release it runs.",
              name);
        }
      }
      if (!reason) {
        if (auto clash = find_database_name_clash(config, single)) {
          reason = fmt::format("`{}` was not updated: {}.", name, clash->message());
        }
      }
    }
    if (reason) {
      hold(name, std::move(*reason));
      continue;
    }
    if (contract) descriptions.insert_or_assign(name, std::move(*contract));
    // Moved last, because `name` refers into `entry` and is needed up to the line before.
    update_list.push_back(std::move(entry));
  }
  // The list is final here: no later step holds a service back. It is copied, since steps 10 and
  // 17 still use the local one.
  run.outcome.held_back = held;

  // A held service stays on what it runs: its image goes back into the profile before anything is
  // pinned or written.
  keep_held_images(config, original, held);
  // Rebuilt so that it matches the profile with the held images restored; the pins below are taken
  // from these names.
  images.clear();
  for (const auto& container : hub_container_images(config)) images.emplace(container.host, container.image);

  // 9. What the new releases newly need.
  auto needs = reconcile_hub_config(config, descriptions);
  if (!needs) {
    run.put_back("What the new releases ask for cannot be provided");
    return stopped(fmt::format("{} Nothing was changed.", needs.error().message()));
  }
  for (const auto& [word, list] : {std::pair{"database", &needs->databases}, std::pair{"bucket", &needs->buckets},
                                   std::pair{"secret", &needs->secrets}}) {
    if (!list->empty()) run.step(fmt::format("A new release asks for a {} it did not have: {}", word, joined(*list)));
  }
  const auto to_pin = names_with_mapped_values(update_list, images);
  // Must be read before the new pins are merged into the lock. Step 14 compares it with the pins
  // read afterwards to find the services whose build changed.
  const PinMap pins_before = read_lock(folder).pins;

  // 10. Pins.
  PinMap pins = pin_images(to_pin);
  std::vector<std::pair<std::string, std::string>> others;
  for (const auto& container : container_images_to_pin(config, read_lock(folder).pins)) {
    others.emplace_back(container.host, container.image);
  }
  others = drop_excluded_services(others, pins, to_pin, held);
  const auto builds = project.builds();
  std::vector<std::pair<std::string, std::string>> build_pairs(builds.begin(), builds.end());
  std::map<std::string, ImageIdentity> build_identities;
  // Asked again rather than taken from the reading above: a pull since then may have added digests.
  for (auto& identity : inspect_images_at_once(build_pairs)) build_identities.emplace(identity.name, std::move(identity));
  PinMap other_pins = pin_images(others);
  for (const auto& [host, image] : others) {
    // For a service that is not updated, the digest comes from the build its container runs, not
    // from where the tag points now. If the tag was pulled again since the container was made,
    // pinning by tag would move the service although nobody asked for it. Without a running build
    // or a matching digest, the pin found by tag stays.
    const auto identity = build_identities.find(host);
    if (identity == build_identities.end()) continue;
    if (auto digest = repo_digest_for_image(image, identity->second.repo_digests)) {
      other_pins.insert_or_assign(host, Pin{image, std::move(*digest)});
    }
  }
  for (auto& [host, pin] : other_pins) pins.insert_or_assign(host, std::move(pin));
  // A failure here is a warning and not a stop: the update can continue with tags in the compose
  // file.
  if (auto merged = merge_pins_into_lock(folder, pins); !merged) {
    run.warn(fmt::format("could not write down the builds this hub runs ({}) \u2014 its compose file keeps naming tags",
                         merged.error().message()));
  }

  // The pending layout steps are written down as unfinished before the files move to the new
  // layout: from here on an update killed at any point leaves them for the next one to finish.
  std::vector<MarkedLayoutStep> marked;
  for (const auto& step : pending) marked.push_back(MarkedLayoutStep{step.level, {{step.text, true}}});
  if (auto recorded = record_unfinished_steps(folder, marked); !recorded) {
    run.put_back("What is still to finish could not be written down");
    return io_error(recorded.error());
  }

  // 11. Rewrite the hub's files.
  const ConfigSnapshot configs_before = list_config_files(folder);
  const auto compose_before = read_compose_text(folder);
  if (auto written = write_hub_files(folder, config); !written) {
    run.put_back("The files could not be generated");
    return profile_error(std::move(written.error()));
  }
  const DescribeImages describe = [&describe_context](std::span<const std::string> list) {
    return describe_images(list, {}, describe_context);
  };
  // Runs after write_hub_files. If a service refuses, the hub's own files are already new, so both
  // parts are undone together through put_back.
  if (auto rendered = render_service_configs(folder, config, trust, describe); !rendered) {
    run.put_back("A service would not write its config for this hub");
    return std::unexpected(UpdateError{UpdateError::Config{std::move(rendered.error())}});
  }
  const ConfigSnapshot configs_after = list_config_files(folder);
  // Collects the names from both sides, so a config that was removed is listed as well as one that
  // was added. With a and b before, and b and c after, the outcome names a, b and c. Configs are
  // listed whether or not their contents changed.
  std::set<std::string> config_names;
  for (const auto& [name, _] : configs_before) config_names.insert(name);
  for (const auto& [name, _] : configs_after) config_names.insert(name);
  const std::vector<std::string> sorted_names(config_names.begin(), config_names.end());
  run.outcome.rewritten = config_file_paths(sorted_names);
  const auto compose_after = read_compose_text(folder);
  // The compose file is listed only when its text differs or when it could be read on just one of
  // the two sides.
  if (compose_before.has_value() != compose_after.has_value() ||
      (compose_before && compose_after && *compose_before != *compose_after)) {
    run.outcome.rewritten.emplace_back(kComposeFileName);
  }
  run.outcome.moved = pending;
  if (!run.outcome.rewritten.empty()) run.step(fmt::format("Rewrote {}", joined(run.outcome.rewritten)));

  // 12. The layout steps carry no commands that must run before anything is replaced.
  // 13. Provision the new needs.
  if (!needs->empty()) {
    // Comes after the rewrite and before the migrations, so that a migration can find a database
    // its release has newly asked for. Whether the database ran before the update is passed along.
    if (auto provisioned = provision_new_needs(folder, config, *needs, forward_line_as_update(progress), ran.contains("db"));
        !provisioned) {
      run.put_back("What a new release asks for could not be created");
      return command_error(step_error_text(provisioned.error()));
    }
  }

  // 14. Migrations of the services whose build changed, while they are stopped.
  const bool running = !ran.empty();
  const PinMap pins_after = read_lock(folder).pins;
  const auto hosts = enabled_hosts(config);
  // Finishing an interrupted update, a service whose database was not prepared for the build it
  // moves to is migrated again even though its pin no longer changes.
  const Lock lock_after = read_lock(folder);
  // True only if the build recorded as prepared is the one the files now name. No record, no such
  // container or an image without an identity all give false, so in doubt the migration runs
  // again.
  const auto prepared_for_its_build = [&](const std::string& name) {
    const auto recorded = lock_after.prepared.find(name);
    if (recorded == lock_after.prepared.end()) return false;
    for (const auto& entry : images_with_pins(folder, config)) {
      if (entry.container == name) return image_identity(entry.image) == recorded->second;
    }
    return false;
  };
  std::vector<std::string> migrate;
  for (const auto& [name, _] : update_list) {
    // Entries that are not the host of an enabled service have no migration here; they are still
    // recreated in step 16.
    if (!contains(hosts, name)) continue;
    const bool resumed = !unfinished.empty() || contains(options.resume, name);
    // A pin going from build A to B is migrated. In a resumed update the pin may already read B on
    // both sides: the service is migrated if the lock records A or nothing, and skipped if it
    // records B.
    if (!same_pin(pins_before, pins_after, name) || (resumed && !prepared_for_its_build(name))) {
      migrate.push_back(name);
    }
  }
  if (!migrate.empty()) {
    std::vector<std::string> stop_list;
    for (const auto& name : migrate) {
      const auto entry = std::find_if(update_list.begin(), update_list.end(), [&](const auto& e) { return e.first == name; });
      std::vector<std::string> containers{name};
      containers.insert(containers.end(), entry->second.begin(), entry->second.end());
      for (const auto& container : containers) {
        // Only containers that were running are stopped, so the undo does not start one that was
        // down before the update.
        if (ran.contains(container)) add_once(stop_list, container);
      }
    }
    const bool database_was_running = ran.contains("db");
    if (!stop_list.empty()) {
      run.step(fmt::format("Stopping {} to migrate", joined(stop_list)));
      ComposeArgs stop = {"compose", "stop"};
      stop.insert(stop.end(), stop_list.begin(), stop_list.end());
      // Some containers may have stopped before the command failed, so the undo starts the whole
      // list again.
      if (auto stopped_ = run.compose(std::move(stop)); !stopped_) {
        undo_failed_migration(run, "A service could not be stopped", stop_list, database_was_running);
        return compose_failure(fmt::format("{} could not be stopped", joined(stop_list)), stopped_.error());
      }
    }
    if (!database_was_running) {
      // `--no-deps` keeps compose from starting anything besides the database.
      if (auto started = run.compose({"compose", "up", "-d", "--no-deps", "db"}); !started) {
        undo_failed_migration(run, "The database could not be started", stop_list, database_was_running);
        return compose_failure("the database could not be started", started.error());
      }
      // A started container does not yet mean a database that accepts connections, and the first
      // migration would fail against one that is still coming up.
      if (auto ready = wait_for_database_step(folder, config, "database", discard_step_event); !ready) {
        undo_failed_migration(run, "The database could not be started", stop_list, database_was_running);
        return command_error(ready.error().message());
      }
    }
    for (const auto& name : migrate) {
      run.step(fmt::format("Migrating {}'s database", name));
      const auto collected = collect_service_contracts(folder, config, describe);
      if (!collected) {
        undo_failed_migration(run, fmt::format("`{}` could not be asked what it is", name), stop_list,
                              database_was_running);
        return command_error(collected.error().message());
      }
      const DescribedServices& contracts = *collected;
      const auto contract = contracts.find(name);
      if (contract != contracts.end()) {
        // A service whose contract has no prepare job, or that has no contract, skips the run but
        // still gets its build written down below.
        if (auto job = prepare_job_command(contract->second)) {
          // The job runs as a one-off container from the rewritten compose file, so it uses the
          // new build while the service's own container is stopped.
          if (auto migrated = run.job(name, *job); !migrated) {
            undo_failed_migration(run, fmt::format("`{}`'s database could not be migrated", name), stop_list,
                                  database_was_running);
            return stopped(fmt::format(
                "the update was stopped before anything was replaced: the database of `{}` could not be migrated to "
                "its new release. It said:\n{}\n{}",
                name, last_twelve_lines(migrated.error()), kMigrationClosing));
          }
        }
      }
      // Written down for each service right after its own job, not once after the loop, so that a
      // stop halfway keeps the record of those already done. An image without an identity is not
      // recorded.
      for (const auto& entry : images_with_pins(folder, config)) {
        if (entry.container != name) continue;
        if (auto identity = image_identity(entry.image)) (void)record_lock_text_entry(folder, name, *identity);
      }
    }
    // Ends the run started for the migrations. It is reached only when all of them succeeded;
    // failures stop the database through undo_failed_migration.
    if (!database_was_running) (void)run.compose({"compose", "stop", "db"});
  }

  // 15. What is still to finish was written down before the files were rewritten.

  // 16. Recreate each updated service.
  std::vector<std::string> recreated;
  // From here a failure no longer puts the files back: databases may already be migrated and
  // earlier services recreated on their new builds, so old files would not fit what runs. The
  // layout steps stay marked until step 18, and the next update takes them up again.
  for (const auto& [name, companions] : update_list) {
    run.step(fmt::format("Updating {}", name));
    if (auto up = run.compose(compose_up_service_args(name)); !up)
      return compose_failure(fmt::format("`{}` could not be recreated", name), up.error());
    for (const auto& companion : companions) {
      // The rewritten compose file may not contain this companion, and asking compose for an
      // unknown service would fail the update.
      if (!compose_file_has_service(folder, companion)) continue;
      if (auto up = run.compose(compose_up_service_args(companion)); !up)
        return compose_failure(fmt::format("`{}` could not be recreated", companion), up.error());
    }
    progress(update_event::Updated{name});
    // `updated` names the services for the caller, while `recreated` also takes in their
    // companions, which step 17 must not restart a second time.
    run.outcome.updated.push_back(name);
    recreated.push_back(name);
    recreated.insert(recreated.end(), companions.begin(), companions.end());
  }

  // 17. The rest of a running hub follows the rewritten files. Held services keep the images they
  // run in the files, and are not restarted for them.
  if (!run.outcome.rewritten.empty() && running) {
    run.step("Bringing the rest of the hub to the rewritten files");
    std::vector<std::string> held_names;
    for (const auto& [name, _] : held) held_names.push_back(name);
    const auto changed = hosts_to_restart_for_files(folder, config, merged_sorted_service_names(configs_before, configs_after), {});
    // If the files concern a, b and c, a was recreated in step 16 and c is held, then b alone is
    // restarted.
    const auto restart = names_not_in_list(names_not_in_list(changed, recreated), held_names);
    if (auto applied = apply_service_set_change(folder, restart, forward_line_as_update(progress)); !applied) {
      return command_error(applied.error().message());
    }
  }

  // 18. No step carries commands that run afterwards: each is finished, and so is the earlier update.
  for (const auto* steps : {&unfinished, &pending}) {
    for (const auto& step : *steps) {
      if (auto cleared = clear_unfinished_step(folder, step.level); !cleared) return io_error(cleared.error());
    }
  }

  // 19. Record the hub "updated".
  if (!run.outcome.updated.empty() || !run.outcome.rewritten.empty()) {
    (void)refresh_hub_lock(folder, config, "updated", unix_time_now());
  }

  // 20. Do the services still answer?
  if (options.check_health && !run.outcome.updated.empty()) {
    run.step("Checking the services still answer");
    auto checked = check_updated_hub_health(folder, config, progress);
    // This error means the check itself could not be made. A service that does not answer is no
    // error: it comes back as a verdict in a successful outcome.
    if (!checked) return std::unexpected(UpdateError{UpdateError::Health{std::move(checked.error())}});
    // `health` stays empty when no check was made, so the caller can tell that from a check with
    // its verdicts.
    auto& verdicts = run.outcome.health.emplace();
    for (auto& answer : *checked) {
      verdicts.push_back(ServiceVerdict{answer.service, std::move(answer.detail), answer.serving, answer.asked});
    }
  }
  // The outcome is moved out of the Run, so after a success `run.outcome` must not be read again.
  return std::move(run.outcome);
}

}  // namespace

std::expected<UpdateOutcome, UpdateError> apply_update(const fs::path& folder, const UpdateOptions& options,
                                                       ProgressCallback<UpdateEvent> progress) {
  // The Run is made here and not inside update_steps, so that the backup it recorded is still
  // there when the steps return an error.
  Run run{folder, options, progress, std::nullopt, {}, nullptr};
  auto done = update_steps(run, folder, options, progress);
  // A failure after the backup names it, so the caller can say how to get the data back.
  if (!done) done.error().backup = run.outcome.backup;
  return done;
}

}  // namespace zimbrel::core
