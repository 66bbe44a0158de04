#pragma once

// The printers that command front ends hand to operations as progress callbacks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ui.hpp"
#include "core/progress.hpp"

namespace zimbrel::cli {

using core::BackupEvent;
using core::CreationEvent;
using core::ProgressLine;
using core::RemedyEvent;
using core::RestoreEvent;
using core::UpdateEvent;

// "  " and the text dim; the kind is ignored.
void print_dim_line(ProgressLine line);
// Kind 0: "  " and the text unpainted on standard output; any other kind: print_dim_line.
void print_line_by_kind(ProgressLine line);
// For a bring-up whose answered notices the command prints once it ends: print_line_by_kind and
// print_dim_line, leaving out the lines that are those notices.
void print_start_line(ProgressLine line);
void print_dim_start_line(ProgressLine line);
// "  {}" painted dim as a whole.
void print_dim_indented_line(ProgressLine line);
// "  " and the text, unpainted.
void print_plain_line(ProgressLine line);
// A heading: a blank line, then "  " and the text bold; otherwise four spaces and the text dim.
void print_remedy_event(RemedyEvent event);
void print_backup_event(BackupEvent event);
void print_restore_event(RestoreEvent event);

// Whether a line is one progress state of a volume copy, as rsync writes them:
// "     32,768 100%   31.25MB/s    0:00:00 (xfr#1, to-chk=0/3)".
bool is_copy_progress_state(std::string_view text);

// A copy's progress states: on a terminal one line rewritten in place while the copy runs; without
// one only the last state, printed once something else is printed or the command ends.
class CopyProgressLine {
 public:
  void show(std::string_view state);
  // Ends the rewritten line, or prints the held state.
  void settle();

 private:
  std::string held_;
  bool shown_ = false;
};

// print_backup_event and print_restore_event with a copy's progress states shown on one line.
// settle() once the operation has returned.
class BackupEventPrinter {
 public:
  void operator()(BackupEvent event);
  void settle() { progress_.settle(); }

 private:
  CopyProgressLine progress_;
};

class RestoreEventPrinter {
 public:
  void operator()(RestoreEvent event);
  void settle() { progress_.settle(); }

 private:
  CopyProgressLine progress_;
};
// The update preview shows only its steps and warnings.
void print_preview_event(UpdateEvent event);
void print_update_event(UpdateEvent event);

// Whether creation narration may open the verification address in a browser: never with
// --no-open, else only when standard input and standard error are terminals.
bool browser_may_open(bool no_open);

// `hub create`: an Accepted event's flag goes into the front end's slot, then the event is printed
// by print_create_progress.
struct HubCreateEventPrinter {
  std::optional<bool>& accepted;
  bool may_open = false;
  void operator()(CreationEvent event) const;
};
inline HubCreateEventPrinter print_hub_create_event(std::optional<bool>& accepted, bool may_open) {
  return {accepted, may_open};
}

// `engine create`, `authorize` and re-authorization: the event printed by print_create_progress.
struct CreationEventPrinter {
  bool may_open = false;
  void operator()(CreationEvent event) const;
};
inline CreationEventPrinter print_creation_event(bool may_open) { return {may_open}; }

// The names of the targets not yet done, in order.
template <class Targets>
std::vector<std::string_view> names_still_awaited(const Targets& targets) {
  std::vector<std::string_view> names;
  for (const auto& target : targets) {
    if (!target.done) names.emplace_back(target.name);
  }
  return names;
}

// "Waiting for a, b…" painted dim as a progress line; nothing under --json or when all are done.
void print_awaited_name_list(const std::vector<std::string_view>& names, bool json);

template <class Targets>
void print_awaited_names(const Targets& targets, bool json) {
  if (json) return;
  print_awaited_name_list(names_still_awaited(targets), json);
}

}  // namespace zimbrel::cli
