/*
 * Turns the events of long operations into lines on the terminal: each printer picks an indent, a
 * colour or a mark by the kind of event and hands the text to the ui helpers. The backup and
 * restore event printers also keep state, a CopyProgressLine. A kind 0 line that parses as a
 * copy's progress goes to its show(); any other event settles that line first and then goes to the
 * stateless printer. Whoever owns such a printer has to call settle() after the last event,
 * because no destructor does it.
 */
#include "cli/progress_view.hpp"

#include "cli/create_narration.hpp"
#include "platform/process_text.hpp"
#include "platform/terminal.hpp"

#include <type_traits>
#include <variant>

namespace zimbrel::cli {
namespace {

void dim_indented(std::string_view text) { print_line(paint(kDim, "  " + std::string(text))); }

}  // namespace

void print_dim_line(ProgressLine line) { print_line("  " + paint(kDim, line.text)); }

void print_line_by_kind(ProgressLine line) {
  if (line.kind == 0) {
    (void)print_stdout_line("  " + line.text);  // a failed write still fails the command as it ends
    return;
  }
  print_dim_line(std::move(line));
}

void print_start_line(ProgressLine line) {
  if (!line.notice) print_line_by_kind(std::move(line));
}

void print_dim_start_line(ProgressLine line) {
  if (!line.notice) print_dim_line(std::move(line));
}

void print_dim_indented_line(ProgressLine line) { dim_indented(line.text); }

void print_plain_line(ProgressLine line) { print_line("  " + line.text); }

void print_remedy_event(RemedyEvent event) {
  if (event.heading) {
    print_line();
    print_line("  " + paint(kBold, event.text));
    return;
  }
  print_line("    " + paint(kDim, event.text));
}

void print_backup_event(BackupEvent event) {
  namespace e = core::backup_event;
  std::visit(
      [](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, e::Step>) {
          print_line();
          print_line("  " + ev.text);
        } else if constexpr (std::is_same_v<E, e::Line>) {
          dim_indented(ev.text);
        } else {
          // Every alternative other than Step and Line lands here, so a new one with a text would
          // be printed as skipped until it gets a branch of its own.
          print_warn_line("skipped \u2014 " + ev.text);
        }
      },
      event);
}

void print_restore_event(RestoreEvent event) {
  namespace e = core::restore_event;
  std::visit(
      [](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        // Lines and details carry what the backup's files and the containers said.
        if constexpr (std::is_same_v<E, e::Step>) {
          print_line();
          print_line("  " + ev.text);
        } else if constexpr (std::is_same_v<E, e::Line>) {
          dim_indented(platform::printable_text(ev.text));
        } else if constexpr (std::is_same_v<E, e::Skipped>) {
          print_warn_line("skipped \u2014 " + platform::printable_text(ev.text));
        } else {
          // Service and detail are joined first, so that one printable_text call covers both.
          auto text = platform::printable_text(ev.service + ": " + ev.detail);
          if (ev.ok) {
            print_ok_line(text);
          } else {
            print_fail_line(text);
          }
        }
      },
      event);
}

bool is_copy_progress_state(std::string_view text) {
  std::size_t i = 0;
  // Checks the bound itself, so a look-ahead such as i + 2 past the end is simply not a digit.
  const auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  const auto spaces = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i > from;
  };
  // Takes a run of digits and the characters in `also`, which has to begin with a digit: ",5"
  // fails, while "1,,2" passes because grouping is not checked. The cursor moves even on failure,
  // so callers give up at once.
  const auto number = [&](std::string_view also) {
    const std::size_t from = i;
    while (i < text.size() && (digit(i) || also.find(text[i]) != std::string_view::npos)) ++i;
    return i > from && digit(from);
  };
  const auto unit = [&] {
    if (i < text.size() && std::string_view("kKMGTP").find(text[i]) != std::string_view::npos) ++i;
  };
  spaces();
  // Bytes copied, with thousands separators or a unit.
  if (!number(",.")) return false;
  unit();
  if (!spaces()) return false;
  // Percent done.
  const std::size_t percent = i;
  // The percentage is one to three digits with no separators.
  if (!number("") || i - percent > 3 || i >= text.size() || text[i] != '%') return false;
  ++i;
  if (!spaces()) return false;
  // Rate.
  if (!number(".")) return false;
  unit();
  // substr throws only for a start beyond the end, and the cursor stops at text.size() at the
  // latest, so a text that is cut off here just compares unequal.
  if (text.substr(i, 3) != "B/s") return false;
  i += 3;
  if (!spaces()) return false;
  // Time: H:MM:SS.
  if (!number("")) return false;
  for (int part = 0; part < 2; ++part) {
    // Each round takes a colon and exactly two digits; the hours before them may have any length.
    if (i >= text.size() || text[i] != ':' || !digit(i + 1) || !digit(i + 2)) return false;
    i += 3;
  }
  if (i == text.size()) return true;
  spaces();
  // After the time only a bracketed tail is accepted, and what stands between the brackets is not
  // checked. Trailing spaces alone answer false.
  return text.substr(i, 1) == "(" && text.back() == ')';
}

void CopyProgressLine::show(std::string_view state) {
  // The state comes from a container: its bracketed tail may hold anything.
  const std::string text = platform::printable_text(state);
  if (platform::stderr_is_terminal()) {
    print_progress_line(paint(kDim, text));
    shown_ = true;
    return;
  }
  held_ = text;
}

// Clears what it ends or prints, so calling it again, or with no state shown before, does nothing.
void CopyProgressLine::settle() {
  if (shown_) {
    end_progress_line();
    shown_ = false;
  }
  if (!held_.empty()) {
    dim_indented(held_);
    held_.clear();
  }
}

void BackupEventPrinter::operator()(BackupEvent event) {
  if (const auto* line = std::get_if<core::backup_event::Line>(&event); line && line->kind == 0 &&
                                                                       is_copy_progress_state(line->text)) {
    progress_.show(line->text);
    return;
  }
  // Settled before the event is printed, so that the copy's last state stands above the text that
  // follows it.
  progress_.settle();
  print_backup_event(std::move(event));
}

void RestoreEventPrinter::operator()(RestoreEvent event) {
  if (const auto* line = std::get_if<core::restore_event::Line>(&event); line && line->kind == 0 &&
                                                                        is_copy_progress_state(line->text)) {
    progress_.show(line->text);
    return;
  }
  progress_.settle();
  print_restore_event(std::move(event));
}

void print_preview_event(UpdateEvent event) {
  namespace e = core::update_event;
  if (auto* step = std::get_if<e::Step>(&event)) {
    print_line("  " + paint(kDim, "  " + step->text + "\u2026"));
  } else if (auto* warning = std::get_if<e::Warning>(&event)) {
    print_warn_line(warning->text);
  }
}

void print_update_event(UpdateEvent event) {
  namespace e = core::update_event;
  std::visit(
      [](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, e::Step>) {
          print_line("  " + ev.text + "\u2026");
        } else if constexpr (std::is_same_v<E, e::Line>) {
          dim_indented(ev.text);
        } else if constexpr (std::is_same_v<E, e::Warning>) {
          print_warn_line(ev.text);
        } else if constexpr (std::is_same_v<E, e::ServiceFailed>) {
          print_fail_line(ev.reason);
          print_line("  " + paint(kDim, "The running " + ev.service +
                                            " container was not touched \u2014 but its image was pulled, and anything "
                                            "that calls `docker compose up` directly would recreate it onto that "
                                            "image. `zimbrel up` refuses to."));
        } else {
          // Any alternative not named above ends here and is reported as updated.
          print_ok_line(ev.service + " updated");
        }
      },
      event);
}

void print_awaited_name_list(const std::vector<std::string_view>& names, bool json) {
  // Without the check for no names, an empty list would draw "Waiting for" with nothing after it.
  if (json || names.empty()) return;
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  print_progress_line(paint(kDim, "Waiting for " + joined + "\u2026"));
}

bool browser_may_open(bool no_open) { return !no_open && is_interactive(); }

void HubCreateEventPrinter::operator()(CreationEvent event) const {
  // Read before the next statement moves the event away. `accepted` is a reference, so a const
  // call can assign through it, and the caller's slot has to outlive this printer.
  if (const auto* accepted_event = std::get_if<core::creation::Accepted>(&event)) accepted = accepted_event->flag;
  print_create_progress(std::move(event), may_open);
}

void CreationEventPrinter::operator()(CreationEvent event) const { print_create_progress(std::move(event), may_open); }

}  // namespace zimbrel::cli
