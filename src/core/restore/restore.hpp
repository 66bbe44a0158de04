#pragma once

// Restoring a hub's database and object storage from a backup folder. The backup is checked again
// first; the hub is stopped; the data each selected store holds now is copied aside into an engine
// volume of its own, and that copy stays until the restore has succeeded; then the dump is
// replayed (or the database files copied back) and the object storage copied back; the hub is
// started and its services asked whether they answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/restore/backup_check.hpp"
#include "core/restore/dump_replay.hpp"
#include "core/backup/data_store.hpp"
#include "core/restore/restore_error.hpp"
#include "core/restore/restore_record.hpp"
#include "core/progress.hpp"
#include "core/bringup/health.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

struct RestoreOutcome {
  std::string folder;
  std::string backup;
  std::vector<hub_health::ServiceVerdict> services;  // the database first, then the services
  std::vector<std::string> notes;
  std::uint32_t replay_errors = 0;
  std::optional<ReplayFailure> replay_failure;  // the first statement of the replay that failed
  bool raw = false;
  bool postgres = false;
  bool minio = false;
  bool healthy = false;
  bool was_stopped = false;
  std::vector<std::string> safety_copies;  // engine volumes still holding the data that was replaced
  // Parts an earlier restore left partly replaced that this one did not restore: still not whole.
  std::vector<DataPart> still_unfinished;
};

// Copies a folder of the backup into a store of the hub. The backup's folder is taken only when it
// is a real folder inside the backup, never through a link.
std::expected<void, RestoreError> copy_backup_into_store(const std::filesystem::path& folder,
                                                         const std::filesystem::path& source,
                                                         const DataStoreLocation& target, std::string_view label,
                                                         ProgressCallback<BackupEvent> progress,
                                                         VolumeNamesMemo& volume_names);

// No verdict that was asked says its service does not serve, and no statement of the replay
// failed. A verdict that could not be asked says nothing either way.
bool all_services_answer(const std::vector<hub_health::ServiceVerdict>& verdicts, std::uint32_t replay_errors);

// Every service was asked and answered, and no statement of the replay failed: only then has the
// new data been seen to work, and the copies of what it replaced may go.
bool every_check_passed(const std::vector<hub_health::ServiceVerdict>& verdicts, std::uint32_t replay_errors);

// What to tell the user about the kept copies: where they are and how to drop them.
std::string kept_copies_note(const std::vector<std::string>& volumes);

// What to tell the user about a part an earlier restore from `backup` left partly replaced ("" when
// that backup is not known), which this restore did not restore.
std::string unfinished_part_note(DataPart part, const std::string& backup);

// `checked` is the caller's check of the same request, made with nothing done to the hub since;
// without it the backup is checked here.
std::expected<RestoreOutcome, RestoreError> restore_hub(const RestoreRequest& request,
                                                        ProgressCallback<RestoreEvent> progress,
                                                        const BackupCheck* checked = nullptr);

}  // namespace zimbrel::core
