/*
 * Shapes texts into events and hands them to borrowed callbacks, which must still be alive at each
 * call. The two callable classes also act on outside state: one appends to the caller's log, the
 * other restores files on disk.
 */
#include "core/progress.hpp"

#include <fmt/format.h>

#include "core/state/generations.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

void report_start_progress(ProgressCallback<ProgressLine> progress, std::string_view text) {
  progress(ProgressLine{std::string(text), 1});
}

void report_start_notice(ProgressCallback<ProgressLine> progress, std::vector<std::string>& notices, std::string text) {
  // The event gets a copy, because the next line moves `text` away.
  progress(ProgressLine{text, 1, true});
  notices.push_back(std::move(text));
}

void report_restore_step(ProgressCallback<RestoreEvent> progress, std::string_view name, std::string_view text) {
  progress(restore_event::Step{std::string(name), std::string(text)});
}

void CollectAndForwardOutputLine::operator()(std::string_view raw) const {
  std::string line = platform::utf8_lossy(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line = platform::strip_escape_sequences(line);
  // Tested after escape removal, so a line holding only colour codes is dropped too.
  if (platform::trim_ascii(line).empty()) return;
  // The log is written first, since sending the event moves `line` out.
  log_ += line;
  log_ += '\n';
  progress_(RemedyEvent{std::move(line), 0, false});
}

void PutFilesBackAfterFailedUpdate::operator()(std::string_view message) const {
  if (!generation_) return;
  auto restored = restore_generation(folder_, *generation_);
  if (restored) {
    progress_(update_event::Warning{fmt::format("{}; this hub's files are as they were", message)});
    return;
  }
  // If the generation's folder cannot be resolved, the warning names the path where it would lie
  // under the generations root.
  auto copies = generation_folder(folder_, *generation_).value_or(generations_root(folder_) / *generation_);
  progress_(update_event::Warning{fmt::format("{}, and the files could not be put back ({}) \u2014 they are in {}",
                                              message, restored.error().message(),
                                              platform::utf8_lossy(copies.native()))});
}

}  // namespace zimbrel::core
