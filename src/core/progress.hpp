#pragma once

// The progress events that operations send to their caller, the borrowed callbacks they are sent
// through, the builders that make events, and the adapters through which an operation nested in
// another forwards its events as the outer operation's events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zimbrel::core {

// A borrowed, type-erased reference to a callable. It does not own what it refers to: the callable
// must outlive every call, so build it from a named object, or from a temporary only as an
// argument of the call that uses it.
template <class Signature>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Callback> && std::is_invocable_r_v<R, F&, Args...>)
  Callback(F&& callable) noexcept {  // NOLINT: converts implicitly, as a callback argument should
    using Target = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<Target> || std::is_pointer_v<Target>) {
      using Pointer = std::conditional_t<std::is_pointer_v<Target>, Target, Target*>;
      storage_.function = reinterpret_cast<void (*)()>(static_cast<Pointer>(callable));
      call_ = [](const Storage& storage, Args... args) -> R {
        return std::invoke(reinterpret_cast<Pointer>(storage.function), std::forward<Args>(args)...);
      };
    } else {
      storage_.object = const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
      call_ = [](const Storage& storage, Args... args) -> R {
        return std::invoke(*static_cast<Target*>(storage.object), std::forward<Args>(args)...);
      };
    }
  }

  R operator()(Args... args) const { return call_(storage_, std::forward<Args>(args)...); }

 private:
  union Storage {
    void* object;
    void (*function)();
  };
  Storage storage_{};
  R (*call_)(const Storage&, Args...) = nullptr;
};

// An operation's event callback: the event is moved into it.
template <class Event>
using ProgressCallback = Callback<void(Event)>;

// A text callback: the caller keeps the text.
using TextCallback = Callback<void(std::string_view)>;

// One line of narration. Kind 1 is an operation's own narration, kind 0 the output of a step it
// runs (a child's lines, the database wait).
struct ProgressLine {
  std::string text;
  std::uint8_t kind = 1;
  bool notice = false;  // also among the notices the operation answers
};

// Hub creation, plugin-engine creation and re-authorization.
namespace creation {
struct CheckingEngine {};
struct BuildingProfile {};
struct AwaitingAcceptance {
  std::string verification_uri;
  std::string user_code;
  std::uint64_t expires_in = 0;  // seconds the grant lasts, as the server gave them
};
struct Waiting {
  std::chrono::duration<double> remaining;  // left for somebody to accept
  std::uint32_t pending = 0;                // pending answers so far, 1 at the first
};
struct Accepted {
  bool flag;
};
struct Wrote {
  std::string path;
};
struct CheckingOut {
  std::string service;
  std::optional<std::string> revision;
  std::optional<std::string> location;
};
struct StartingStack {};
struct Note {
  std::string text;
};
struct Finished {
  std::string folder;  // the deployment folder, as text
};
}  // namespace creation

using CreationEvent =
    std::variant<creation::CheckingEngine, creation::BuildingProfile, creation::AwaitingAcceptance, creation::Waiting,
                 creation::Accepted, creation::Wrote, creation::CheckingOut, creation::StartingStack, creation::Note,
                 creation::Finished>;

// Backup, and the steps restore shares with it.
namespace backup_event {
struct Step {
  std::string name;  // a short step key such as "dump"
  std::string text;
};
struct Line {
  std::string name;
  std::string text;
  std::uint8_t kind = 0;
};
struct Skipped {
  std::string name;
  std::string text;  // why the step was skipped
};
}  // namespace backup_event

using BackupEvent = std::variant<backup_event::Step, backup_event::Line, backup_event::Skipped>;

// Restore.
namespace restore_event {
struct Step {
  std::string name;
  std::string text;
};
struct Line {
  std::uint8_t kind = 0;
  std::string name;  // the nested step: "start", "health", or the backup step's key
  std::string text;
};
struct Skipped {
  std::string name;
  std::string text;
};
struct Verdict {
  bool ok;
  std::string service;
  std::string detail;
};
}  // namespace restore_event

using RestoreEvent = std::variant<restore_event::Step, restore_event::Line, restore_event::Skipped, restore_event::Verdict>;

// The update preview and applying an update.
namespace update_event {
struct Step {
  std::string text;  // shown with a trailing "…"
};
struct Line {
  std::string text;
  std::uint8_t kind = 0;
};
struct Warning {
  std::string text;
};
struct ServiceFailed {
  std::string service;
  std::string reason;
};
struct Updated {
  std::string service;
};
}  // namespace update_event

using UpdateEvent = std::variant<update_event::Step, update_event::Line, update_event::Warning,
                                 update_event::ServiceFailed, update_event::Updated>;

// The hub health check.
namespace health_event {
struct Progress {
  std::string text;
};
struct Verdict {
  std::string service;
  std::string detail;
  bool ok;
};
}  // namespace health_event

using HealthEvent = std::variant<health_event::Progress, health_event::Verdict>;

// Carrying out an engine remedy.
struct RemedyEvent {
  std::string text;
  std::uint8_t kind = 0;  // 1: a line the installer wrote on its standard error
  bool heading = false;  // the line that opens a step
};

// Builders.

// Sends ProgressLine {text, kind 1}.
void report_start_progress(ProgressCallback<ProgressLine> progress, std::string_view text);

// A notice of bring-up: sent as ProgressLine {text, kind 1, notice} as it arises, then kept in `notices`.
void report_start_notice(ProgressCallback<ProgressLine> progress, std::vector<std::string>& notices, std::string text);

// Sends RestoreEvent::Step {name, text}.
void report_restore_step(ProgressCallback<RestoreEvent> progress, std::string_view name, std::string_view text);

// The text callback handed to database provisioning: each text becomes ProgressLine {text, kind 1}.
inline auto narrate_as_line(ProgressCallback<ProgressLine> progress) {
  return [progress](std::string_view text) { progress(ProgressLine{std::string(text), 1}); };
}

// One raw line of an installer's output: made valid UTF-8, line ends cut from the end, escape
// sequences removed; a line that is then blank is dropped, any other is appended with "\n" to the
// collected log and sent as RemedyEvent {line, kind 0, heading false}.
class CollectAndForwardOutputLine {
 public:
  CollectAndForwardOutputLine(std::string& log, ProgressCallback<RemedyEvent> progress)
      : log_(log), progress_(progress) {}
  void operator()(std::string_view raw) const;

 private:
  std::string& log_;
  ProgressCallback<RemedyEvent> progress_;
};

inline CollectAndForwardOutputLine collect_and_forward_output_line(std::string& log,
                                                                   ProgressCallback<RemedyEvent> progress) {
  return {log, progress};
}

// Called by apply_update when a step after the "before update" generation failed, with that
// failure's text: puts the generation's files back and sends a warning that says whether it could.
// Without a recorded generation it does nothing.
class PutFilesBackAfterFailedUpdate {
 public:
  PutFilesBackAfterFailedUpdate(std::optional<std::string> generation, std::filesystem::path folder,
                                ProgressCallback<UpdateEvent> progress)
      : generation_(std::move(generation)), folder_(std::move(folder)), progress_(progress) {}
  void operator()(std::string_view message) const;

 private:
  std::optional<std::string> generation_;
  std::filesystem::path folder_;
  ProgressCallback<UpdateEvent> progress_;
};

inline PutFilesBackAfterFailedUpdate put_files_back_after_failed_update(std::optional<std::string> generation,
                                                                        std::filesystem::path folder,
                                                                        ProgressCallback<UpdateEvent> progress) {
  return {std::move(generation), std::move(folder), progress};
}

// Adapters: each answers a callable for the nested operation that forwards its events to `outer`.

// A text of the image-description step, as CreationEvent::Note.
inline auto forward_as_creation_note(ProgressCallback<CreationEvent> outer) {
  return [outer](std::string text) { outer(creation::Note{std::move(text)}); };
}

// The time left while polling for acceptance, as CreationEvent::Waiting: the token poll reports
// whole seconds left and the number of pending answers so far.
struct ForwardAsCreationWait {
  ProgressCallback<CreationEvent> outer;
  void operator()(std::chrono::duration<double> remaining) const { outer(creation::Waiting{remaining}); }
  void operator()(std::uint64_t seconds_left, std::uint32_t pending) const {
    outer(creation::Waiting{std::chrono::duration<double>(static_cast<double>(seconds_left)), pending});
  }
};
inline ForwardAsCreationWait forward_as_creation_wait(ProgressCallback<CreationEvent> outer) { return {outer}; }

inline auto forward_backup_event_as_restore(ProgressCallback<RestoreEvent> outer) {
  return [outer](BackupEvent event) {
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, backup_event::Step>) {
            outer(restore_event::Step{std::move(e.name), std::move(e.text)});
          } else if constexpr (std::is_same_v<E, backup_event::Line>) {
            outer(restore_event::Line{e.kind, std::move(e.name), std::move(e.text)});
          } else {
            outer(restore_event::Skipped{std::move(e.name), std::move(e.text)});
          }
        },
        std::move(event));
  };
}

inline auto forward_start_line_as_restore(ProgressCallback<RestoreEvent> outer) {
  return [outer](ProgressLine line) { outer(restore_event::Line{line.kind, "start", std::move(line.text)}); };
}

inline auto forward_health_event_as_restore(ProgressCallback<RestoreEvent> outer) {
  return [outer](HealthEvent event) {
    if (auto* progress = std::get_if<health_event::Progress>(&event)) {
      outer(restore_event::Line{0, "health", std::move(progress->text)});
    } else {
      auto& verdict = std::get<health_event::Verdict>(event);
      outer(restore_event::Verdict{verdict.ok, std::move(verdict.service), std::move(verdict.detail)});
    }
  };
}

inline auto forward_line_as_update(ProgressCallback<UpdateEvent> outer) {
  return [outer](ProgressLine line) { outer(update_event::Line{std::move(line.text), line.kind}); };
}

// Step as Step, Line as Line, Skipped as Warning; the step name is dropped.
inline auto forward_backup_event_as_update(ProgressCallback<UpdateEvent> outer) {
  return [outer](BackupEvent event) {
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, backup_event::Step>) {
            outer(update_event::Step{std::move(e.text)});
          } else if constexpr (std::is_same_v<E, backup_event::Line>) {
            outer(update_event::Line{std::move(e.text), e.kind});
          } else {
            outer(update_event::Warning{std::move(e.text)});
          }
        },
        std::move(event));
  };
}

// Progress as a kind-0 Line; verdicts are dropped.
inline auto forward_health_progress_as_update(ProgressCallback<UpdateEvent> outer) {
  return [outer](HealthEvent event) {
    if (auto* progress = std::get_if<health_event::Progress>(&event)) {
      outer(update_event::Line{std::move(progress->text), 0});
    }
  };
}

// The Line of a nested step as a ProgressLine; Step and Skipped are dropped.
inline auto forward_step_line(ProgressCallback<ProgressLine> outer) {
  return [outer](BackupEvent event) {
    if (auto* line = std::get_if<backup_event::Line>(&event)) outer(ProgressLine{std::move(line->text), line->kind});
  };
}

// Shows nothing of a nested step.
inline void discard_step_event(BackupEvent) {}

}  // namespace zimbrel::core
