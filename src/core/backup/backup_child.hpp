#pragma once

// The one runner of the backup's and the restore's engine children, and the copy of a data store
// through a throwaway rsync container.

#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/backup/data_store.hpp"
#include "core/progress.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kRsyncImage = "instrumentisto/rsync-ssh:alpine";

// What a finished child left behind: the kept output, each piece followed by a line feed.
struct ChildOutput {
  std::string stdout_text;
  platform::ExitStatus status;
  std::string stderr_text;
};

// The kept pieces of one output stream.
struct StreamCollection {
  std::string text;
  std::vector<std::string> lines;
  bool ended = false;  // a line that is not UTF-8 ends the reading of its stream
};

// A standard-output line: split at carriage returns, each piece without trailing white space, blank
// pieces skipped.
void collect_copy_stdout_line(StreamCollection& collection, std::string_view line);
// A standard-error line as read, blank lines skipped.
void collect_copy_stderr_line(StreamCollection& collection, std::string_view line);

// Runs the prepared engine command with standard input closed and reads both streams to their end,
// reporting each kept standard-output piece (a carriage return ends one, as rsync rewrites its
// progress) and each standard-error line as a Line event under `label` as it arrives. The exit
// status is the caller's to judge. The child's process group is killed when the limit passes (by
// default the limit of its work, engine_limit_for its arguments); a long limit is told first.
std::expected<ChildOutput, BackupError> run_backup_child(platform::Command command, std::string_view label,
                                                         ProgressCallback<BackupEvent> progress,
                                                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

// How the copy treats what it carries beyond mirroring the source.
struct CopyRules {
  bool owner_only = false;   // files and folders lose every permission of group and others
  bool safe_links = false;   // links that point outside the copied tree are left out
  // The source is a running store: files that vanish while it is copied (rsync's exit code 24)
  // are no failure.
  bool source_may_change = false;
  std::optional<std::string> hub_id;  // the hub the copy is for: its container carries the hub's mark
  std::filesystem::path hub_folder{};  // and its folder, which the container names beside the mark
};

// Mirrors the source store into the target store (files the source lacks are deleted) with rsync
// in a throwaway container: the source mounted read-only at /source, the target at /target. A
// failure says rsync's last progress state and its error lines. The copy's limit scales with the
// size of a folder source; a volume's size is not known.
std::expected<void, BackupError> copy_volume(const StoreMount& source, const StoreMount& target,
                                             std::string_view label, ProgressCallback<BackupEvent> progress,
                                             CopyRules rules = {});

// The engine's arguments of that copy.
std::vector<std::string> copy_volume_args(const StoreMount& source, const StoreMount& target, CopyRules rules);

}  // namespace zimbrel::core
