#include "core/progress.hpp"

#include "platform/process_text.hpp"

namespace zimbrel::core {

void report_start_progress(ProgressCallback<ProgressLine> progress, std::string_view text) {
  progress(ProgressLine{std::string(text), 1});
}

void report_restore_step(ProgressCallback<RestoreEvent> progress, std::string_view name, std::string_view text) {
  progress(restore_event::Step{std::string(name), std::string(text)});
}

void CollectAndForwardOutputLine::operator()(std::string_view raw) const {
  std::string line = platform::utf8_lossy(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line = platform::strip_escape_sequences(line);
  if (platform::trim_ascii(line).empty()) return;
  log_ += line;
  log_ += '\n';
  progress_(RemedyEvent{std::move(line), 0, false});
}

}  // namespace zimbrel::core
