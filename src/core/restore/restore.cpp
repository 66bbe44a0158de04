/*
 * Replaces the database, the object storage or both of a stopped hub with the contents of a
 * backup, then starts the hub and judges the result. Control runs through `restore_hub`, which
 * keeps two accounts as it goes: the outcome returned to the caller, and a record on disk that a
 * later run reads after an interruption. The record is saved before each risky step and again
 * after it, so the order of saves and data changes matters. Volumes holding replaced data are
 * dropped only when the health verdicts, the replay and the record agree that the data is whole.
 */
#include "core/restore/restore.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/backup/backup_child.hpp"
#include "core/backup/database_wait.hpp"
#include "core/backup/dump.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/engine/compose_target.hpp"
#include "core/restore/dump_replay.hpp"
#include "core/restore/restore_record.hpp"
#include "core/bringup/bringup.hpp"
#include "core/bringup/health.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/compose_file.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/profile.hpp"
#include "core/generate/freeze.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Init containers run once and exit, so one that happens to be running does not show that the hub
// itself was up.
bool is_init_container(const std::string& service) { return service == "minio_init" || service.ends_with("_init"); }

bool is_link(const fs::path& path) {
  // `lstat` looks at the entry itself and does not follow it. A path that cannot be examined
  // counts as no link; in `copy_backup_into_store` such a source then fails when it is made
  // canonical.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

RestoreError from_backup(BackupError error) { return RestoreError{RestoreError::Backup{std::move(error)}}; }

// The error, with where the replaced data is kept when copies of it were made.
RestoreError keeping(RestoreError error, const std::vector<std::string>& copies) {
  // Without copies the error passes through unchanged, so its message does not speak of kept data
  // that does not exist.
  if (copies.empty()) return error;
  return RestoreError{RestoreError::Kept{std::make_shared<const RestoreError>(std::move(error)), copies}};
}

// Makes the named volume, carrying the hub's mark when it has one.
std::expected<void, RestoreError> create_marked_volume(const fs::path& folder, const std::string& volume,
                                                       const std::optional<std::string>& hub_id) {
  std::vector<std::string> args{"volume", "create"};
  // The label options have to stand before the volume name, which is the positional argument of
  // `docker volume create`.
  for (std::string& option : hub_object_label_options(hub_id, folder)) args.push_back(std::move(option));
  args.push_back(volume);
  auto made = run_with_deadline(engine_in_folder(folder, std::move(args)), inspect_deadline());
  // Two failures are told apart: the command gave no result at all, or it ran and the engine
  // refused, in which case its own output goes into the message.
  if (!made) return std::unexpected(RestoreError{RestoreError::Engine{made.error()}});
  if (!made->status.success())
    return std::unexpected(RestoreError{RestoreError::Engine{
        fmt::format("the volume {} for the copy of the replaced data could not be made: {}", volume,
                    child_failure_text(*made))}});
  return {};
}

// The record this restore starts with: what a record that stands names, narrowed to the copies the
// engine still has, without the incomplete copies an earlier restore left.
RestoreUnderWay start_restore_record(const fs::path& folder, std::string backup) {
  // An unreadable record skips the narrowing, since it names no copies, and goes on to
  // `carried_restore_record`, which then treats both parts as unfinished.
  std::optional<RestoreUnderWay> earlier = restore_under_way(folder);
  if (earlier && earlier->readable) *earlier = with_standing_copies(folder, std::move(*earlier));
  RestoreUnderWay record = carried_restore_record(earlier, std::move(backup));
  // A name leaves the list only when the engine confirms the removal. A volume that could not be
  // removed stays recorded, so the next restore tries again.
  std::erase_if(record.unfinished_copies, [&](const std::string& volume) {
    auto removed = run_engine_bounded(engine_in_folder(folder, {"volume", "rm", volume}));
    return removed && removed->status.success();
  });
  return record;
}

}  // namespace

std::string unfinished_part_note(DataPart part, const std::string& backup) {
  // The backup name is empty when the earlier record could not be read, so no exact command can be
  // offered.
  if (backup.empty()) {
    return fmt::format("the {} is still partly replaced by an earlier restore that did not finish: run that restore "
                       "again to make it whole",
                       data_part_words(part));
  }
  return fmt::format("the {} is still partly replaced by an earlier restore from {} that did not finish: `zimbrel "
                     "restore {}` makes it whole",
                     data_part_words(part), backup, backup);
}

// Services that were not asked are ignored, so an empty list with zero replay errors gives true.
// This decides `healthy`; dropping the copies needs the stricter `every_check_passed`.
bool all_services_answer(const std::vector<hub_health::ServiceVerdict>& verdicts, std::uint32_t replay_errors) {
  const auto failed = [](const hub_health::ServiceVerdict& v) { return v.asked && !v.serving; };
  if (std::any_of(verdicts.begin(), verdicts.end(), failed)) return false;
  return replay_errors == 0;
}

// `all_of` is true for an empty list, hence the separate test for emptiness. With one service
// serving and another not asked, `all_services_answer` gives true but this gives false, so the hub
// is reported healthy while the copies stay.
bool every_check_passed(const std::vector<hub_health::ServiceVerdict>& verdicts, std::uint32_t replay_errors) {
  const auto passed = [](const hub_health::ServiceVerdict& v) { return v.asked && v.serving; };
  return !verdicts.empty() && std::all_of(verdicts.begin(), verdicts.end(), passed) && replay_errors == 0;
}

std::string kept_copies_note(const std::vector<std::string>& volumes) {
  const char* them = volumes.size() == 1 ? "it" : "them";
  return fmt::format(
      "the data this restore replaced is kept in {}: once the hub works as it should, remove {} with `docker volume "
      "rm {}` (`zimbrel destroy` removes {} with the hub)",
      kept_volumes_text(volumes), them, fmt::join(volumes, " "), them);
}

std::expected<void, RestoreError> copy_backup_into_store(const fs::path& folder, const fs::path& source,
                                                         const DataStoreLocation& target, std::string_view label,
                                                         ProgressCallback<BackupEvent> progress,
                                                         VolumeNamesMemo& volume_names) {
  // The source must be the backup's own folder: neither it nor the folder holding it a link.
  if (is_link(source) || is_link(source.parent_path())) {
    return std::unexpected(RestoreError{RestoreError::Io{source, std::make_error_code(std::errc::too_many_symbolic_link_levels)}});
  }
  std::error_code ec;
  // The canonical path is absolute, as a folder mount needs, and making it fails when the source
  // does not exist, so a backup lacking this part stops here.
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return std::unexpected(RestoreError{RestoreError::Io{source, ec}});
  if (!fs::is_directory(canonical, ec)) {
    return std::unexpected(RestoreError{RestoreError::Io{source, std::make_error_code(std::errc::not_a_directory)}});
  }
  const StoreMount from{StoreMount::Kind::Folder, strip_verbatim_prefix(platform::utf8_lossy(canonical.string()))};
  StoreMount to;
  if (const auto* host = std::get_if<DataStoreLocation::HostFolder>(&target.value)) {
    // The folder is created first, so a store whose host folder is missing can still be filled.
    if (auto made = platform::create_folder(host->path); !made) {
      return std::unexpected(RestoreError{RestoreError::Io{host->path, made.error()}});
    }
    to = StoreMount{StoreMount::Kind::Folder, platform::canonical_path_text(host->path)};
  } else {
    // The result has two layers: an error means that the lookup failed, an empty value that it
    // worked but found no volume. Here the second is an error too, because there is nowhere to
    // copy to.
    auto resolved = resolve_compose_volume(folder, target, volume_names);
    if (!resolved) return std::unexpected(from_backup(resolved.error()));
    if (!*resolved) return std::unexpected(RestoreError{RestoreError::Engine{"the data volume does not exist"}});
    to = **resolved;
  }
  if (auto copied = copy_volume(from, to, label, progress, CopyRules{false, true, false, read_hub_mark(folder), folder}); !copied) {
    return std::unexpected(from_backup(copied.error()));
  }
  return {};
}

std::expected<RestoreOutcome, RestoreError> restore_hub(const RestoreRequest& request,
                                                        ProgressCallback<RestoreEvent> progress,
                                                        const BackupCheck* checked) {
  const fs::path& folder = request.folder;
  // Shared backup steps report backup events; this adapter passes them on through the restore's
  // own callback.
  auto nested = forward_backup_event_as_restore(progress);

  report_restore_step(progress, "preflight", "Checking the backup against this hub");
  // Declared outside the branch because `check` may point into it for the rest of the function.
  std::expected<BackupCheck, RestoreError> own;
  if (checked == nullptr) {
    own = check_backup_against_hub(request);
    if (!own) return std::unexpected(own.error());
  }
  const BackupCheck* check = checked != nullptr ? checked : &*own;
  // Problems end the restore while the hub is still untouched; warnings are shown here and also go
  // into the outcome's notes.
  if (!check->problems.empty()) return std::unexpected(RestoreError{RestoreError::Blocked{check->problems}});
  for (const auto& warning : check->warnings) progress(restore_event::Line{0, "preflight", warning});
  // Read before the hub is stopped, so an unreadable profile does not cost a running hub its
  // uptime.
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(RestoreError{RestoreError::Profile{profile.error()}});
  const records::HubConfig& config = profile->config;

  report_restore_step(progress, "stop", "Stopping the hub");
  // The states have to be read before the stop below, after which a hub that had been running
  // would look like one that had not.
  auto containers = list_deployment_containers(folder);
  if (!containers) return std::unexpected(RestoreError{RestoreError::Engine{containers.error()}});
  const bool was_running = std::any_of(containers->begin(), containers->end(), [](const ContainerRecord& c) {
    return c.state == "running" && !(c.service && is_init_container(*c.service));
  });
  // From here on the hub is changed. Both stores must be at rest before they are copied aside or
  // overwritten.
  if (auto stopped = run_compose_step(folder, {"stop"}, "stop", nested); !stopped) {
    return std::unexpected(from_backup(stopped.error()));
  }

  report_restore_step(progress, "volumes", "Making sure the data volumes exist");
  // A database container that stopped cleanly vouches for the data it stopped on; files copied
  // beneath it are not that data. It goes with its old data, its volume stays, and the container
  // made again has never started.
  if (request.postgres && request.raw) {
    if (auto removed = run_compose_step(folder, {"rm", "--force", "--stop", "db"}, "volumes", nested); !removed) {
      return std::unexpected(from_backup(removed.error()));
    }
  }
  // Creating the containers without starting them makes compose create their named volumes as
  // well, so the stores can be resolved below even on a hub that has never run.
  std::vector<std::string> create{"up", "--no-start", "--no-deps", "db"};
  // Compose refuses a service name its file does not define, so the object storage is named only
  // when the file has it.
  if (compose_file_has_service(folder, config.minio.host)) create.push_back(config.minio.host);
  if (auto created = run_compose_step(folder, create, "volumes", nested); !created) {
    return std::unexpected(from_backup(created.error()));
  }

  RestoreOutcome outcome;
  outcome.folder = platform::utf8_lossy(folder.string());
  outcome.backup = platform::utf8_lossy(request.backup.string());
  outcome.notes = check->warnings;
  outcome.raw = request.raw;
  outcome.was_stopped = !was_running;

  // What the selected stores hold now, kept until the restore has succeeded. From the first copy
  // on, a record names every copy and every part of the data that is not whole.
  const DataStoreLocation db_store = data_store_location(folder, config.db.mount, config.db.volume_name);
  const DataStoreLocation minio_store = data_store_location(folder, config.minio.mount, config.minio.volume_name);
  // An alias into the outcome: what is pushed here is what the caller sees. It holds this
  // restore's copies alone, while `record.safety_copies` also carries those of earlier restores.
  std::vector<std::string>& copies = outcome.safety_copies;
  VolumeNamesMemo volume_names(folder);
  RestoreUnderWay record = start_restore_record(folder, outcome.backup);
  // Taken before this restore adds its own names, so that the closing note can tell the older
  // copies apart. They are reported but not removed here.
  const std::vector<std::string> earlier_copies = record.safety_copies;
  // `copies` is captured by reference, so a failed save names the copies that exist at the moment
  // of the call, and callers return its error without wrapping it again.
  const auto save = [&]() -> std::expected<void, RestoreError> {
    if (auto saved = save_restore_record(folder, record); !saved)
      return std::unexpected(keeping(RestoreError{RestoreError::Io{folder / kRestoreRecordFile, saved.error()}}, copies));
    return {};
  };
  // Written before the first copy, so an interruption at any later point finds a record on disk.
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  {
    report_restore_step(progress, "safety", "Keeping a copy of the data this restore replaces");
    const auto since_epoch = platform::system_clock().now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number:
    // -5 would become 18446744073709551611. It is raised to 0 instead.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
    const std::optional<std::string> hub_id = read_hub_mark(folder);
    std::string project = deployment_project(platform::utf8_lossy(folder.string()));
    // A volume name must begin with a letter or digit; an empty project would make it begin with
    // an underscore.
    if (project.empty()) project = "hub";
    // The database comes first, and the pointers refer to the two locations above, which outlive
    // the loop.
    std::vector<std::pair<DataPart, const DataStoreLocation*>> selected;
    if (request.postgres) selected.emplace_back(DataPart::postgres, &db_store);
    if (request.minio) selected.emplace_back(DataPart::minio, &minio_store);
    for (const auto& [part, location] : selected) {
      const std::string name(data_part_key(part));
      // Half replaced already: the copy of what was there before is the earlier restore's.
      if (record.unfinished.contains(part)) {
        progress(restore_event::Line{0, "safety", fmt::format("{} is not copied: an earlier restore left it partly "
                                                              "replaced",
                                                              name)});
        continue;
      }
      auto mount = resolve_compose_volume(folder, *location, volume_names);
      if (!mount) return std::unexpected(keeping(from_backup(mount.error()), copies));
      // No volume stands behind this store, so there is nothing to keep.
      if (!*mount) continue;
      // The time was read once, so both copies of one run share it. For project `hub` the names
      // are `hub_before_restore_<time>_postgres` and `hub_before_restore_<time>_minio`.
      std::string volume = fmt::format("{}_before_restore_{}_{}", project, format_utc_timestamp(now), name);
      // Recorded as incomplete before the volume exists. If the program stops during the copy, the
      // next run finds the name here and `start_restore_record` removes the volume.
      record.unfinished_copies.push_back(volume);
      if (auto saved = save(); !saved) return std::unexpected(saved.error());
      // Made with the hub's mark first, so that purge and destroy find the copy with the hub's own.
      auto made = create_marked_volume(folder, volume, hub_id);
      if (made) {
        if (auto copied = copy_volume(**mount, StoreMount{StoreMount::Kind::Volume, volume}, "safety", nested,
                                      CopyRules{false, false, false, hub_id, folder});
            !copied)
          made = std::unexpected(from_backup(copied.error()));
      }
      if (!made) {
        // A copy that did not finish holds nothing to go back to.
        if (auto dropped = run_engine_bounded(engine_in_folder(folder, {"volume", "rm", volume}));
            dropped && dropped->status.success()) {
          std::erase(record.unfinished_copies, volume);
          (void)save_restore_record(folder, record);
        }
        return std::unexpected(keeping(made.error(), copies));
      }
      // The name moves from the incomplete to the complete list in memory before the save, so no
      // saved record lacks it. `copies` is extended first too, so that a failing save still
      // reports this copy.
      std::erase(record.unfinished_copies, volume);
      record.safety_copies.push_back(volume);
      copies.push_back(volume);
      if (auto saved = save(); !saved) return std::unexpected(saved.error());
      progress(restore_event::Line{0, "safety", fmt::format("{} kept in the volume {}", name, volume)});
    }
  }

  if (!request.postgres) {
    progress(restore_event::Skipped{"postgres", "not selected"});
  } else {
    // The part is marked before its store is touched, so an interruption midway shows it as not
    // whole. This replaces the name of any earlier backup: from now on, this is the one to run
    // again.
    record.unfinished[DataPart::postgres] = outcome.backup;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    if (request.raw) {
      report_restore_step(progress, "postgres", "Copying the database files back");
      // The files go in while the database is stopped; it first runs on them when the whole hub is
      // started.
      if (auto copied = copy_backup_into_store(folder, request.backup / "postgres" / "data", db_store, "postgres",
                                               nested, volume_names);
          !copied) {
        return std::unexpected(keeping(copied.error(), copies));
      }
    } else {
      report_restore_step(progress, "postgres", "Replaying the database dump");
      // Only the database is started, so the other services cannot use it while its contents are
      // being replaced.
      if (auto up = run_compose_step(folder, {"up", "-d", "--no-deps", "db"}, "postgres", nested); !up) {
        return std::unexpected(keeping(from_backup(up.error()), copies));
      }
      // A started container may not accept connections yet, and a replay begun too early would
      // fail.
      if (auto ready = wait_for_database_step(folder, config, "postgres", nested); !ready) {
        return std::unexpected(keeping(from_backup(ready.error()), copies));
      }
      auto replayed = replay_dump(folder, request.backup, config, progress);
      // An error here means that the replay itself could not be carried out. Failed statements are
      // no error at this point: they come back as a count, and the restore goes on.
      if (!replayed) return std::unexpected(keeping(replayed.error(), copies));
      outcome.replay_errors = replayed->errors;
      outcome.replay_failure = std::move(replayed->first_failure);
      if (outcome.replay_errors != 0) {
        outcome.notes.push_back(
            fmt::format("psql reported {} error(s) while replaying the dump \u2014 see the log", outcome.replay_errors));
      }
      // The database goes back to rest, leaving the hub stopped until the common start below.
      if (auto stopped = run_compose_step(folder, {"stop", "db"}, "postgres", nested); !stopped) {
        return std::unexpected(keeping(from_backup(stopped.error()), copies));
      }
    }
    // Set when the step has run to its end, even if statements failed. With 3 failed statements
    // this is true, but the part stays in `record.unfinished`, so the copies are kept and a later
    // run knows that the database is not whole.
    outcome.postgres = true;
    // Statements that failed leave the database partly restored.
    if (outcome.replay_errors == 0) {
      record.unfinished.erase(DataPart::postgres);
      if (auto saved = save(); !saved) return std::unexpected(saved.error());
    }
  }

  if (request.minio) {
    // The same order as for the database: mark, save, replace, unmark, save. A failed copy returns
    // with the mark still in the record on disk.
    record.unfinished[DataPart::minio] = outcome.backup;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    report_restore_step(progress, "minio", "Copying the object storage back");
    if (auto copied = copy_backup_into_store(folder, request.backup / "minio" / "data", minio_store, "minio", nested,
                                                 volume_names);
        !copied) {
      return std::unexpected(keeping(copied.error(), copies));
    }
    outcome.minio = true;
    record.unfinished.erase(DataPart::minio);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  } else {
    progress(restore_event::Skipped{"minio", "not selected"});
  }
  // What an earlier restore left partly replaced and this one did not restore.
  for (const auto& [part, backup] : record.unfinished) {
    const bool selected = part == DataPart::postgres ? request.postgres : request.minio;
    // A selected part can still be listed here when replay statements failed; that is told by the
    // replay notes, not as a leftover of an earlier restore.
    if (selected) continue;
    outcome.still_unfinished.push_back(part);
    outcome.notes.push_back(unfinished_part_note(part, backup));
  }

  report_restore_step(progress, "start", "Starting the hub");
  auto start_lines = forward_start_line_as_restore(progress);
  // On failure the record and the copies stay in place, although the data may already be fully
  // replaced, because it has not been seen to work.
  if (auto started = start_deployment(folder, start_lines, false); !started) {
    return std::unexpected(keeping(RestoreError{RestoreError::Engine{started.error().message()}}, copies));
  }

  report_restore_step(progress, "health", "Checking that the services answer");
  auto health_events = forward_health_event_as_restore(progress);
  auto verdicts = check_hub_health(folder, config, health_events);
  // An error means that the checks could not be carried out. A service that was asked and does not
  // serve is no error: the restore returns an outcome with `healthy` false.
  if (!verdicts) return std::unexpected(keeping(RestoreError{RestoreError::Engine{verdicts.error()}}, copies));
  outcome.services = std::move(*verdicts);
  outcome.healthy = all_services_answer(outcome.services, outcome.replay_errors);

  if (outcome.replay_errors != 0) {
    outcome.notes.push_back(fmt::format("{} statement(s) failed while replaying the dump \u2014 the database is only "
                                        "partly restored, whatever the services report",
                                        outcome.replay_errors));
  }
  std::vector<std::string> silent;
  for (const auto& verdict : outcome.services) {
    if (verdict.asked && !verdict.serving) silent.push_back(verdict.name);
  }
  if (!silent.empty()) outcome.notes.push_back(fmt::format("not answering: {}", fmt::join(silent, ", ")));
  if (outcome.was_stopped) outcome.notes.emplace_back("The hub was stopped before; it has been left running.");

  // The record counts as well as the checks. If only the object storage was restored while an
  // earlier restore left the database half replaced, the services may all answer, yet the copies
  // stay.
  if (every_check_passed(outcome.services, outcome.replay_errors) && record.unfinished.empty()) {
    // Volumes that cannot be removed are gathered separately because `copies` is being iterated.
    std::vector<std::string> kept;
    for (const auto& volume : copies) {
      auto removed = run_engine_bounded(engine_in_folder(folder, {"volume", "rm", volume}));
      // A failed removal becomes a note, not an error, since the restored hub already works. The
      // name also stays in the record, so the volume is not forgotten.
      if (!removed || !removed->status.success()) {
        outcome.notes.push_back(fmt::format("the copy of the replaced data in the volume {} could not be removed", volume));
        kept.push_back(volume);
        continue;
      }
      std::erase(record.safety_copies, volume);
    }
    // The outcome now lists just the volumes that still exist; after a complete clean-up the list
    // is empty.
    copies = std::move(kept);
    // A failed save is only noted at this stage, as the data is in place. `ended` is still false
    // in this record; `end_restore_record` sets it.
    if (auto saved = save_restore_record(folder, record); !saved) {
      outcome.notes.push_back(fmt::format("{} could not be written: {}", platform::utf8_lossy((folder / kRestoreRecordFile).native()),
                                          saved.error().message()));
    }
  } else if (!copies.empty()) {
    outcome.notes.push_back(kept_copies_note(copies));
  }
  // These names were narrowed at the start to the volumes the engine still had, or left as
  // recorded if it could not be asked.
  if (!earlier_copies.empty()) {
    outcome.notes.push_back(fmt::format(
        "the data from before an earlier restore is still kept in {}: remove {} with `docker volume rm {}` once it is "
        "not needed",
        fmt::join(earlier_copies, ", "), earlier_copies.size() == 1 ? "it" : "them", fmt::join(earlier_copies, " ")));
  }
  return outcome;
}

}  // namespace zimbrel::core
