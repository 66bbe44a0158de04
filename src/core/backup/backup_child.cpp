/*
 * Runs engine commands for the backup and restore, and copies one data store into another with
 * rsync in a throwaway container. copy_volume has copy_volume_args build the container's
 * arguments, names the container and hands the command to run_backup_child. That function sorts
 * the output into one StreamCollection per stream, reports new pieces as progress events and
 * returns both texts with the exit status. A non-zero exit comes back as a finished child, so the
 * caller has to judge it, as copy_volume does.
 */
#include "core/backup/backup_child.hpp"

#include "core/bringup/hub_ownership.hpp"
#include "core/state/hub_mark.hpp"

#include <fmt/format.h>

#include "core/engine/engine_limits.hpp"
#include "core/backup/leftover_runs.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

// Text is valid when the lossy conversion leaves it unchanged.
bool valid_utf8(std::string_view text) { return platform::utf8_lossy(text) == text; }

// A UTF-8 character takes one to four bytes, so tails of those lengths are tried until a space
// character fills one exactly. For U+3000, stored as E3 80 80, the tails of one and two bytes fail
// and the third removes all three bytes.
std::string_view trim_end(std::string_view text) {
  // Trailing white space: cut the last white-space character while there is one.
  for (;;) {
    bool cut = false;
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      const std::string_view tail = text.substr(text.size() - back);
      if (platform::unicode_space_at(tail) == back) {
        text.remove_suffix(back);
        cut = true;
        break;
      }
    }
    if (!cut) return text;
  }
}

// Text and lines grow together; run_backup_child relies on the length of lines to find what a call
// has added.
void keep(StreamCollection& collection, std::string_view piece) {
  collection.text.append(piece);
  collection.text.push_back('\n');
  collection.lines.emplace_back(piece);
}

// The bytes of the regular files under a folder, links not followed; nothing when it cannot be read.
std::optional<std::uintmax_t> folder_bytes(const std::filesystem::path& folder) {
  // An entry whose size cannot be read is skipped, while an error in walking the tree discards the
  // whole sum. The two error codes are kept apart for that reason.
  std::error_code ec;
  std::uintmax_t total = 0;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    if (it->is_symlink(entry) || !it->is_regular_file(entry)) continue;
    const auto size = it->file_size(entry);
    if (!entry) total += size;
  }
  if (ec) return std::nullopt;
  return total;
}

}  // namespace

// Once a bad line has set ended, later lines of this stream are dropped too, even valid ones.
void collect_copy_stdout_line(StreamCollection& collection, std::string_view line) {
  if (collection.ended) return;
  if (!valid_utf8(line)) {
    collection.ended = true;
    return;
  }
  // For example, "10%\r 20%  \r" keeps "10%" and " 20%": leading space stays, and the empty piece
  // after the last carriage return is skipped.
  std::size_t start = 0;
  for (;;) {
    const std::size_t cr = line.find('\r', start);
    const std::string_view piece = trim_end(line.substr(start, cr == std::string_view::npos ? line.npos : cr - start));
    if (!platform::trim_unicode(piece).empty()) keep(collection, piece);
    if (cr == std::string_view::npos) return;
    start = cr + 1;
  }
}

// Unlike standard output, the line is kept whole, with its carriage returns and trailing white
// space; trimming serves only the blank test.
void collect_copy_stderr_line(StreamCollection& collection, std::string_view line) {
  if (collection.ended) return;
  if (!valid_utf8(line)) {
    collection.ended = true;
    return;
  }
  if (platform::trim_unicode(line).empty()) return;
  keep(collection, line);
}

std::expected<ChildOutput, BackupError> run_backup_child(platform::Command command, std::string_view label,
                                                         ProgressCallback<BackupEvent> progress,
                                                         std::optional<std::chrono::milliseconds> limit) {
  // With null input the child cannot wait for an answer, and its own process group lets a kill at
  // the deadline reach the processes it started.
  command.in = platform::Stdio::null;
  command.own_process_group = true;
  // The label and the limit are both taken from the arguments here, before the command is moved
  // into the run below.
  const std::string engine = engine_command_label(command.args);
  const auto deadline = limit.value_or(engine_limit_for(command.args));
  if (limit_is_long(deadline))
    progress(backup_event::Line{std::string(label), engine_limit_notice(engine, deadline), 1});
  StreamCollection out;
  StreamCollection err;
  // Each kept piece is reported as it arrives: a copy's progress states while the copy runs.
  const auto sink = [&](platform::OutputStream stream, std::string_view line) {
    const bool is_out = stream == platform::OutputStream::out;
    StreamCollection& collection = is_out ? out : err;
    // One line can add no piece, one or several, so the count before the call marks where the new
    // ones begin.
    const std::size_t before = collection.lines.size();
    if (is_out) {
      collect_copy_stdout_line(collection, line);
    } else {
      collect_copy_stderr_line(collection, line);
    }
    for (std::size_t i = before; i < collection.lines.size(); ++i) {
      progress(backup_event::Line{std::string(label), collection.lines[i], static_cast<std::uint8_t>(is_out ? 0 : 1)});
    }
  };
  // The sink holds references to out and err, which are moved into the result only after the run
  // has returned.
  auto status = platform::run_streamed(platform::StreamedRun{std::move(command), sink, true},
                                      platform::Limits{deadline, {}});
  if (!status) return std::unexpected(engine_failure(engine, status.error()));
  return ChildOutput{std::move(out.text), *status, std::move(err.text)};
}

// "run" must stay the first argument, because copy_volume inserts the container's name right
// behind it.
std::vector<std::string> copy_volume_args(const StoreMount& source, const StoreMount& target, CopyRules rules) {
  std::vector<std::string> args{"run", "--rm"};
  // A folder without a hub id adds no label; an id without a folder adds the mark alone.
  if (rules.hub_id && !rules.hub_folder.empty()) {
    for (std::string& option : hub_object_label_options(rules.hub_id, rules.hub_folder)) args.push_back(std::move(option));
  } else if (rules.hub_id) {
    args.emplace_back("--label");
    args.push_back(hub_mark_label(*rules.hub_id));
  }
  // The entry point is replaced by rsync, so everything after the image name is an rsync argument.
  // Without incremental recursion rsync lists all files first, which lets its overall progress
  // refer to the full total.
  for (std::string arg : {std::string("--mount"), mount_option(source, "/source", true), std::string("--mount"),
                          mount_option(target, "/target", false), std::string("--entrypoint"), std::string("rsync"),
                          std::string(kRsyncImage), std::string("-a"), std::string("--delete"),
                          std::string("--info=progress2"), std::string("--no-inc-recursive")})
    args.push_back(std::move(arg));
  if (rules.owner_only) args.emplace_back("--chmod=go-rwx");
  if (rules.safe_links) args.emplace_back("--safe-links");
  // The trailing slash makes rsync copy the contents of /source; without it they would land in
  // /target/source.
  args.emplace_back("/source/");
  args.emplace_back("/target/");
  return args;
}

std::expected<void, BackupError> copy_volume(const StoreMount& source, const StoreMount& target,
                                             std::string_view label, ProgressCallback<BackupEvent> progress,
                                             CopyRules rules) {
  // Under a name of its own, so that a signal, or the next holder of the hub, can remove it.
  const std::string name = run_container_name(kCopyContainerPrefix);
  // The removal is prepared before the container starts and stays registered until this function
  // returns. It uses --force because the container may still be running.
  platform::Command removal = backup_engine_command();
  removal.args = {"rm", "--force", name};
  const platform::RemovalOnSignal remove_on_signal(std::move(removal));
  platform::Command command = backup_engine_command();
  command.args = copy_volume_args(source, target, rules);
  command.args.insert(command.args.begin() + 1, {"--name", name});
  std::optional<std::uintmax_t> bytes;
  // A volume, or a folder that could not be walked, leaves bytes empty, and the limit is then
  // asked for without a size.
  if (source.kind == StoreMount::Kind::Folder) bytes = folder_bytes(source.source);
  auto output = run_backup_child(std::move(command), label, progress, engine_limit(EngineWork::copy, bytes));
  if (!output) {
    // A copy child that cannot be run names the engine alone, not the engine command.
    BackupError failed = std::move(output.error());
    if (auto* engine = std::get_if<BackupError::Engine>(&failed.value)) engine->engine = "docker";
    return std::unexpected(std::move(failed));
  }
  if (output->status.success()) return {};
  constexpr int kSourceFilesVanished = 24;
  // Exit code 24 counts as success only if the caller said the source may change; otherwise it
  // fails like any other non-zero code.
  if (rules.source_may_change && output->status == platform::ExitStatus::exited(kSourceFilesVanished)) return {};
  // Standard output holds the progress states: the last one says how far the copy came.
  std::string_view states = platform::trim_unicode(output->stdout_text);
  // The trim above has to come first, as the kept text ends in a line feed. "10%\n55%\n" becomes
  // "10%\n55%", and the cut after the last line feed leaves "55%".
  const auto last_line = states.rfind('\n');
  if (last_line != std::string_view::npos) states.remove_prefix(last_line + 1);
  std::string message = std::string(states) + "\n" + output->stderr_text;
  return std::unexpected(
      BackupError{BackupError::Step{"rsync", std::string(platform::trim_unicode(message))}});
}

}  // namespace zimbrel::core
