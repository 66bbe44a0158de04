/*
 * Backs up a hub into a new folder: its configuration files, a dump of the database, raw copies of
 * its data stores, and a manifest describing them. back_up_hub makes its checks before anything is
 * created, then lets fill_backup do the copying, and removes the folder if that fails. A
 * BackupOutcome is passed along and gathers flags, file names and warnings; the manifest is
 * written last, from what it holds by then.
 */
#include "core/backup/backup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include "core/backup/backup_child.hpp"
#include "core/backup/database_state.hpp"
#include "core/backup/dump.hpp"
#include "core/backup/manifest_contents.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/compose_target.hpp"
#include "core/engine/docker.hpp"
#include "core/restore/restore_record.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/paths_inside.hpp"
#include "core/state/profile.hpp"
#include "core/generate/freeze.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "records/backup_manifest_writer.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Brings a path to a form that can be compared. weakly_canonical resolves the links in the part
// that exists and accepts a tail that does not, which a backup folder still to be made needs. When
// a step fails, the best form reached so far is used.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).lexically_normal();
}

// Makes the last folder of `path` afresh, owner-only; its parents as needed. An existing folder of
// that name gets a sibling with a numbered suffix instead.
std::expected<fs::path, BackupError> create_fresh_folder(const fs::path& path) {
  if (auto parents = platform::create_folder(path.parent_path()); !parents) {
    return std::unexpected(BackupError{BackupError::Target{path, parents.error()}});
  }
  for (int n = 1; n <= 1000; ++n) {
    fs::path candidate = n == 1 ? path : fs::path(fmt::format("{}-{}", path.string(), n));
    // mkdir both tests and claims the name in one step, so two backups started in the same second
    // cannot share a folder. If x exists the next try is x-2, then x-3, up to x-1000.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // The process's umask can take bits away from the mode given to mkdir; chmod sets exactly
      // 0700.
      if (::chmod(candidate.c_str(), 0700) != 0) {
        return std::unexpected(BackupError{BackupError::Target{candidate, platform::last_os_error()}});
      }
      return candidate;
    }
    // Only a taken name is worth another number; any other failure, such as a missing permission,
    // would repeat for each candidate.
    if (errno != EEXIST) return std::unexpected(BackupError{BackupError::Target{candidate, platform::last_os_error()}});
  }
  return std::unexpected(BackupError{BackupError::Target{path, std::make_error_code(std::errc::file_exists)}});
}

std::string displayed(const fs::path& path) { return platform::utf8_lossy(path.string()); }

}  // namespace

// The names "postgres", "minio" and "mesh" are keys: fill_backup compares against them to choose
// special handling and to set the outcome's flags, so a renamed store must be renamed there too.
// The last field is the store's folder inside the backup.
std::vector<DataStore> hub_data_stores(const fs::path& folder, const records::HubConfig& config) {
  std::vector<DataStore> stores;
  stores.push_back({data_store_location(folder, config.db.mount, config.db.volume_name), "postgres",
                    "Copying the database files", "postgres/data"});
  stores.push_back({data_store_location(folder, config.minio.mount, config.minio.volume_name), "minio",
                    "Copying the object storage", "minio/data"});
  // The mesh state has no mount setting, so it is listed as an engine volume, and only while the
  // mesh is enabled.
  if (config.mesh && config.mesh->enabled) {
    stores.push_back({DataStoreLocation{DataStoreLocation::EngineVolume{config.mesh->volume_name}}, "mesh",
                      "Copying the mesh identity", "mesh/state"});
  }
  return stores;
}

// One store in a host folder is enough to report DeploymentFolder: with a mount for the database
// and none for minio, the answer is still the folder kind. An empty mount counts as none.
records::StorageKind backup_storage_kind(const records::HubConfig& config) {
  const bool folder = (config.db.mount && !config.db.mount->empty()) ||
                      (config.minio.mount && !config.minio.mount->empty());
  return folder ? records::StorageKind::DeploymentFolder : records::StorageKind::DockerVolumes;
}

// The time is passed in rather than read here, so that the folder's name and the manifest's
// taken_at come from the same moment. A project named acme gives a folder starting with
// "acme-backup-".
fs::path timestamped_backup_folder(const BackupOptions& options, std::uint64_t taken_at) {
  std::string project = deployment_project(platform::utf8_lossy(options.folder.string()));
  if (project.empty()) project = "hub";
  return options.into / fmt::format("{}-backup-{}", project, format_utc_timestamp(taken_at));
}

// Both sides go through comparable, so a relative spelling or a symbolic link does not hide that
// one lies in the other.
bool path_is_inside(const fs::path& path, const fs::path& folder) {
  return lies_inside(comparable(path), comparable(folder));
}

// Returns the names of the copied files relative to `target`, with those under configs prefixed by
// "configs/". A listed file that does not exist is skipped without a word, but a copy that fails
// ends the whole call.
std::expected<std::vector<std::string>, BackupError> copy_deployment_files(const fs::path& folder,
                                                                           const fs::path& target) {
  if (auto made = platform::create_private_folder(target); !made) {
    return std::unexpected(backup_error_with_path(target, made.error()));
  }
  std::vector<std::string> names;
  for (const char* name : {"hub_config.yaml", "hub_credentials.json", "docker-compose.yaml", "docker-compose.yaml.bak",
                           "mesh.env"}) {
    std::error_code ec;
    // The overload with an error code does not throw; an absent file simply gives false.
    if (!fs::is_regular_file(folder / name, ec)) continue;
    if (auto copied = platform::copy_file_owner_only(folder / name, target / name); !copied) {
      return std::unexpected(backup_error_with_path(copied.error().path, copied.error().error));
    }
    names.emplace_back(name);
  }
  const fs::path configs = folder / "configs";
  std::error_code ec;
  if (fs::is_directory(configs, ec)) {
    if (auto made = platform::create_private_folder(target / "configs"); !made) {
      return std::unexpected(backup_error_with_path(target / "configs", made.error()));
    }
    fs::directory_iterator entries(configs, ec);
    if (ec) return std::unexpected(backup_error_with_path(configs, ec));
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return std::unexpected(backup_error_with_path(configs, ec));
      std::error_code type_error;
      // Only files directly in configs are taken; folders below it are passed over.
      if (!entries->is_regular_file(type_error)) continue;
      const std::string file = entries->path().filename().string();
      if (auto copied = platform::copy_file_owner_only(entries->path(), target / "configs" / file); !copied) {
        return std::unexpected(backup_error_with_path(copied.error().path, copied.error().error));
      }
      names.push_back("configs/" + file);
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; this
    // check tells that from a listing that was read to its end.
    if (ec) return std::unexpected(backup_error_with_path(configs, ec));
  }
  // A directory is listed in no particular order, so sorting makes the manifest's list the same
  // for the same files.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Whether no server ran at any moment of the raw copy of the database's files, from the look at
// its containers taken just before the copy and one taken now. A look that failed is the error.
std::expected<bool, BackupError> stayed_stopped_through_copy(const fs::path& folder,
                                                             const std::expected<DatabaseObservation, BackupError>& before) {
  if (!before) return std::unexpected(before.error());
  if (database_may_run(*before)) return false;
  auto after = observe_database_containers(folder);
  if (!after) return std::unexpected(after.error());
  return database_stayed_stopped(*before, *after);
}

// What the manifest and the run say of a backup taken while a restore stood unfinished.
std::string restore_cut_short_note(const RestoreUnderWay& record) {
  // An unreadable record cannot name the backup being restored, so the text names the record file
  // instead.
  if (!record.readable) {
    return fmt::format("This backup was taken while a restore of the hub was unfinished ({} that records it cannot "
                       "be read): its data may be partly the restored backup's and partly what the hub held before.",
                       kRestoreRecordFile);
  }
  return fmt::format("This backup was taken while a restore of the hub from {} was unfinished: its data may be partly "
                     "that backup's and partly what the hub held before.",
                     record.backup);
}

// Everything a backup writes into its folder, made afresh by the caller.
std::expected<void, BackupError> fill_backup(const BackupOptions& options, const records::HubConfig& config,
                                             const std::vector<DataStore>& stores, const fs::path& backup,
                                             const std::optional<records::ManifestRestore>& restore,
                                             BackupOutcome& outcome, ProgressCallback<BackupEvent> progress) {
  const fs::path& folder = options.folder;

  // Queries that need nothing the backup writes run beside it: the images' identities for the
  // manifest, and the engine names of the volumes. Each is joined where its answer is used.
  const BackupImageList images = backup_image_list(config);
  // The task owns its list of pairs, so it does not depend on this function's locals while it
  // runs. A shared inspection source is used if the options bring one; otherwise the images are
  // inspected directly.
  auto inspection = platform::spawn([pairs = backup_inspection_pairs(images), shared = options.inspections] {
    return shared != nullptr ? shared->inspect(pairs) : inspect_images_at_once(pairs);
  });
  const auto in_volume = [](const DataStore& store) {
    return std::holds_alternative<DataStoreLocation::EngineVolume>(store.location.value);
  };
  using VolumeNames = std::map<std::string, std::string>;
  platform::Task<std::expected<VolumeNames, BackupError>> volume_names_query;
  // A hub whose stores are all host folders never starts this query, which is why the loop below
  // tests valid() before it waits.
  if (std::any_of(stores.begin(), stores.end(), in_volume)) {
    volume_names_query = platform::spawn([folder] { return compose_volume_names(folder); });
  }
  VolumeNames volume_names;

  report_backup_step(progress, "deployment", "Copying the deployment's configuration");
  auto files = copy_deployment_files(folder, backup / "deployment");
  if (!files) return std::unexpected(files.error());
  outcome.deployment_files = std::move(*files);
  for (const auto& name : outcome.deployment_files) report_backup_line(progress, "deployment", name);

  // The dump comes before the raw copies because it may start a stopped database and stop it
  // again; the files are then copied after that has settled.
  auto dump = dump_database(folder, config, backup, progress);
  if (!dump) return std::unexpected(dump.error());
  outcome.dumped = !dump->no_data;
  if (dump->no_data) outcome.warnings.push_back(no_database_to_dump(*dump->no_data));

  // Whether the database's files were copied with no server running, as its containers were seen
  // around the copy itself: the dump's own start and stop say nothing of what ran after them.
  std::expected<bool, BackupError> database_files_clean = false;
  for (const auto& store : stores) {
    report_backup_step(progress, store.name, store.message);
    // The warning for an absent database was already added after the dump, so here the skip is
    // only reported as progress.
    if (store.name == "postgres" && dump->no_data) {
      progress(backup_event::Skipped{store.name, *dump->no_data});
      continue;
    }
    // The first store kept in an engine volume waits for the names, and the map then serves the
    // stores after it. A failed query ends the backup only here, where the names are really
    // needed.
    if (in_volume(store) && volume_names_query.valid()) {
      auto names = volume_names_query.get();
      if (!names) return std::unexpected(names.error());
      volume_names = std::move(*names);
    }
    auto mount = resolve_compose_volume(folder, store.location, volume_names);
    if (!mount) return std::unexpected(mount.error());
    // An empty mount means the store was never created. That is not a failure: the reason goes to
    // the progress and into the warnings, and the other stores are still copied.
    if (!*mount) {
      std::string reason;
      if (const auto* volume = std::get_if<DataStoreLocation::EngineVolume>(&store.location.value)) {
        reason = fmt::format("the volume `{}` does not exist yet \u2014 the hub has never been started", volume->key);
      } else {
        reason = fmt::format("{} does not exist yet \u2014 nothing has been stored",
                             displayed(std::get<DataStoreLocation::HostFolder>(store.location.value).path));
      }
      progress(backup_event::Skipped{store.name, reason});
      outcome.warnings.push_back(std::move(reason));
      continue;
    }
    const fs::path target = backup / store.subfolder;
    if (auto made = platform::create_private_folder(target); !made) {
      return std::unexpected(backup_error_with_path(target, made.error()));
    }
    const StoreMount target_mount{StoreMount::Kind::Folder, platform::canonical_path_text(target)};
    const CopyRules rules{true, false, true, read_hub_mark(folder), folder};
    const bool database_files = store.name == "postgres";
    // For stores other than the database this value is a placeholder that nothing reads. For the
    // database the look is taken directly before the copy, since a server started between the two
    // would otherwise go unseen.
    std::expected<DatabaseObservation, BackupError> before = DatabaseObservation{};
    if (database_files) before = observe_database_containers(folder);
    if (auto copied = copy_volume(**mount, target_mount, store.name, progress, rules); !copied) {
      return std::unexpected(copied.error());
    }
    if (database_files) {
      // The second look follows the copy at once, before the remaining stores, so that a later
      // start of the database is less likely to be blamed on this copy.
      database_files_clean = stayed_stopped_through_copy(folder, before);
      outcome.postgres_copied = true;
    }
    if (store.name == "minio") outcome.minio_copied = true;
    if (store.name == "mesh") outcome.mesh_copied = true;
  }
  if (!dump->was_running && !dump->no_data) {
    outcome.warnings.emplace_back("The database was started for the dump and stopped again afterwards.");
  }
  // The first operand tests that there is an answer, the second reads it; testing only the first
  // would take an answer of false for a stopped server.
  if (outcome.postgres_copied && !(database_files_clean && *database_files_clean)) {
    if (!database_files_clean) {
      // Not knowing is treated like a running server, because files copied under a live database
      // may not fit together.
      outcome.warnings.push_back(fmt::format("Whether the database ran while its files were copied could not be told "
                                             "({}); the copy counts as taken from a running server.",
                                             database_files_clean.error().message()));
    } else if (!dump->was_running) {
      outcome.warnings.emplace_back(
          "Something started the database again after the dump had stopped it, before or while its files were "
          "copied.");
    }
    // Holds for each of the cases above, so the particular cause comes first and this advice
    // follows it.
    outcome.warnings.emplace_back("postgres/data was copied from a running server; use postgres/dump.sql to restore.");
  }

  report_backup_step(progress, "manifest", "Writing the manifest");
  // The inspection started at the top is joined only now, so its time overlaps with the dump and
  // the copies.
  const std::vector<ImageIdentity> identities = inspection.get();
  records::BackupManifest manifest;
  manifest.format = 1;
  manifest.zimbrel_version = ZIMBREL_VERSION;
  manifest.taken_at = outcome.taken_at;
  manifest.storage = outcome.storage;
  // Credentials that cannot be loaded do not stop the backup; the manifest just goes without the
  // identifier.
  if (auto credentials = load_hub_credentials(folder)) manifest.hub.identifier = credentials->identifier;
  manifest.hub.coord_server = config.coord_server;
  manifest.hub.project = deployment_project(platform::utf8_lossy(folder.string()));
  // Where the hub is, whatever folder the command was run from.
  manifest.hub.path = platform::canonical_path_text(folder);
  manifest.hub.id = read_hub_mark(folder);
  manifest.services = build_manifest_services(images.services, identities, config);
  manifest.infrastructure = build_manifest_images(images.infrastructure, identities);
  manifest.postgres = {config.db.postgres_user, dump->server_version};
  // The warnings are copied into the manifest at this point; one added later would reach the
  // caller but not the file.
  manifest.contents = {outcome.dumped,           outcome.postgres_copied, outcome.minio_copied,
                       outcome.mesh_copied,      outcome.deployment_files, outcome.warnings};
  manifest.restore_cut_short = restore;
  const fs::path manifest_path = backup / "manifest.json";
  // Written after all the data and atomically, so a folder holding a manifest.json has its copies
  // in place and never half a manifest.
  if (auto written = platform::write_file_atomic(manifest_path, records::write_backup_manifest_json(manifest),
                                                 platform::FileAccess::OwnerOnly);
      !written) {
    return std::unexpected(backup_error_with_path(manifest_path, written.error()));
  }
  report_backup_line(progress, "manifest",
                     fmt::format("{} services, {} infrastructure images", manifest.services.size(),
                                 manifest.infrastructure.size()));
  return {};
}

}  // namespace

std::expected<BackupOutcome, BackupError> back_up_hub(const BackupOptions& options,
                                                      ProgressCallback<BackupEvent> progress) {
  const fs::path& folder = options.folder;
  // A folder that is no hub gets its own error, apart from a hub whose profile exists but cannot
  // be loaded.
  if (!has_hub_profile(folder)) return std::unexpected(BackupError{BackupError::NotAHub{folder}});
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(BackupError{BackupError::Profile{profile.error()}});
  const records::HubConfig& config = profile->config;

  BackupOutcome outcome;
  outcome.storage = backup_storage_kind(config);
  const auto since_epoch = platform::system_clock().now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; 0 is used instead.
  outcome.taken_at = since_epoch.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  const fs::path planned = timestamped_backup_folder(options, outcome.taken_at);
  const std::vector<DataStore> stores = hub_data_stores(folder, config);
  // A backup placed inside a store's own folder would be copied into itself while that store is
  // read. Engine volumes have no host path here to compare. The check stays valid if the name
  // later gains a suffix such as -2, since the parent folder is the same.
  for (const auto& store : stores) {
    const auto* host = std::get_if<DataStoreLocation::HostFolder>(&store.location.value);
    if (host && path_is_inside(planned, host->path)) {
      return std::unexpected(BackupError{BackupError::TargetInsideData{}});
    }
  }

  // A restore that was cut short has left data that may be partly its backup's: the backup says so.
  // One that ended with the data whole and only keeps copies says nothing of this backup's data.
  std::optional<records::ManifestRestore> restore;
  if (const auto record = restore_under_way(folder); record && restore_left_unfinished(*record)) {
    // An unreadable record yields a restore entry with no backup name and no safety copies, so the
    // manifest still shows that a restore was unfinished.
    restore = records::ManifestRestore{record->readable ? std::optional<std::string>(record->backup) : std::nullopt,
                                       record->readable ? record->safety_copies : std::vector<std::string>{}};
    outcome.warnings.push_back(restore_cut_short_note(*record));
  }

  auto created = create_fresh_folder(planned);
  if (!created) return std::unexpected(created.error());
  // From here on the created path is used, not the planned one, as it may carry a numbered suffix.
  const fs::path backup = *created;
  outcome.folder = displayed(backup);
  outcome.manifest = displayed(backup / "manifest.json");

  // A backup that fails leaves nothing that could pass for one: its folder goes, or the error names
  // it. One stopped by a signal loses its folder too, before the process ends.
  platform::FolderRemovalOnSignal unfinished(backup);
  if (auto filled = fill_backup(options, config, stores, backup, restore, outcome, progress); !filled) {
    // The error carries both the cause and the result of the removal, so the user can be told of a
    // folder that stayed behind. The cause sits behind a pointer because a BackupError cannot hold
    // another one by value.
    const std::error_code removal = unfinished.remove();
    return std::unexpected(BackupError{
        BackupError::Unfinished{backup, removal, std::make_shared<const BackupError>(std::move(filled.error()))}});
  }
  // Called only once the manifest is written; until then the guard still counts the folder as one
  // to remove.
  unfinished.keep();
  return outcome;
}

}  // namespace zimbrel::core
