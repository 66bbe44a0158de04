// `zimbrel doctor`: what the container engine and git look like on this machine, the remedies when
// the engine cannot be used, and with --fix the first remedy that has something to run.
#include "cli/doctor.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/signals.hpp"
#include "cli/handlers.hpp"
#include "cli/progress_view.hpp"
#include "cli/ui.hpp"
#include "core/create/create_error.hpp"
#include "core/engine/engine_probe.hpp"
#include "core/engine/git.hpp"
#include "core/engine/remedy.hpp"
#include "core/engine/remedy_run.hpp"
#include "platform/process_text.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

namespace {

using core::EngineReport;
using core::Remedy;

// A report can come without an engine kind; docker then stands in, so the messages have a name to
// print.
std::string engine_name(const EngineReport& report) {
  return std::string(core::engine_display_name(report.engine.value_or(core::EngineKind::docker)));
}

// Decides both whether the `--fix` hint is printed and which remedy `--fix` picks, so the hint
// appears exactly when there is something to apply.
bool has_runnable_step(const Remedy& remedy) {
  for (const auto& step : remedy.steps)
    if (core::is_runnable_step(step)) return true;
  return false;
}

bool blank(std::string_view text) { return platform::trim_ascii(text).empty(); }

// A yes/no question, default no; a question that fails or is interrupted is a no.
bool confirmed(const std::string& question) {
  const auto answer = platform::ask_yes_no(question, false);
  return answer && *answer;
}

ErrorChain fail(std::string message) { return ErrorChain(std::move(message)); }

// Carries out one runnable step; answers whether the walk goes on, or the error that ends it.
// Printing "Cancelled." and stopping is signalled by `cancelled`.
std::expected<void, ErrorChain> carry_out_step(const core::RemedyStep& step, const platform::CancelToken& token,
                                               bool& cancelled) {
  const auto platform = core::current_platform();
  // Both branches that reach the checks below assign this, and the last branch returns early, so
  // its default value is never taken for a real outcome.
  std::expected<core::RemedyOutcome, core::RemedyError> outcome;
  if (const auto* installer = std::get_if<core::RunInstaller>(&step)) {
    auto plan = core::installer_plan(installer->installer, platform);
    if (!plan) return std::unexpected(fail(plan.error()));
    auto printer = [](core::RemedyEvent event) { print_remedy_event(std::move(event)); };
    outcome = core::apply_remedy(std::move(*plan), token.stop_token(), printer, platform);
  } else if (const auto* start = std::get_if<core::StartEngine>(&step)) {
    const std::string name(core::start_target_display_name(start->target));
    print_line(fmt::format("  Starting {}\u2026", name));
    auto launch = core::engine_start_command(start->target, platform);
    // The start command is looked up, and its program searched for, only to fail early with a
    // clear message; `apply_remedy` gets the target, not this command.
    if (!launch) return std::unexpected(fail(fmt::format("{} cannot be started from here", name)));
    if (auto program = core::find_program_or_fail(launch->program); !program)
      return std::unexpected(fail(program.error()));
    // The start's own heading is the line above; what the starter prints follows it.
    auto printer = [](core::RemedyEvent event) {
      if (!event.heading) print_remedy_event(std::move(event));
    };
    outcome = core::apply_remedy({core::StartAction{start->target}}, token.stop_token(), printer, platform);
  } else {
    // Links, commands to copy and plain text have nothing to run. They count as done, so a remedy
    // that mixes them with runnable steps is walked to its end.
    return {};
  }
  if (!outcome) return std::unexpected(fail(outcome.error().text));
  // Tested before `succeeded`, so that a run the user stopped is not reported as a failed
  // installer. The caller prints the message and ends the walk.
  if (outcome->cancelled) {
    cancelled = true;
    return {};
  }
  if (!outcome->succeeded) return std::unexpected(fail(outcome->message.value_or("the installer failed")));
  // Only a warning: the step itself succeeded, so the walk goes on to the next step and then to
  // the second probe.
  if (outcome->restart_needed) {
    print_line();
    print_warn_line("Windows has to restart before the engine can start.");
  }
  return {};
}

}  // namespace

void print_remedies(const std::vector<Remedy>& remedies) {
  for (const auto& remedy : remedies) {
    print_line();
    // A remedy that is not primary is introduced as an alternative: a title "Install X" is printed
    // as "or Install X", with the "or" dimmed.
    print_line("  " + (remedy.primary ? std::string() : paint(kDim, "or") + " ") + paint(kBold, remedy.title));
    if (!blank(remedy.body)) print_line("  " + paint(kDim, remedy.body));
    for (const auto& step : remedy.steps) {
      std::visit(
          [](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            // Resolved at compile time for each step type. A type not named here falls to the last
            // branch and must have a `text` member, or the build fails.
            if constexpr (std::is_same_v<T, core::OpenUrl>) {
              print_line("  " + s.label + ": " + paint(kDim, s.url));
            } else if constexpr (std::is_same_v<T, core::CopyCommand>) {
              print_line("  " + s.label + ":");
              print_line("      " + paint(kBold, s.command));
            } else if constexpr (std::is_same_v<T, core::RunInstaller>) {
              print_line("  " + s.label + ":");
              print_line("      " + paint(kBold, core::installer_command_line(s.installer)));
            } else if constexpr (std::is_same_v<T, core::StartEngine>) {
              print_line("  " + s.label);
            } else {
              print_line("  " + paint(kDim, s.text));
            }
          },
          step);
    }
  }
  print_line();
}

std::vector<Row> doctor_rows(const EngineReport& report, const core::GitVersion& git) {
  std::vector<Row> rows;
  // A part that was found but gave no version reads "installed", so "not found" is kept for what
  // is really absent. The engine's row is labelled with docker's program name when the report has
  // no kind.
  rows.emplace_back(std::string(core::engine_program_name(report.engine.value_or(core::EngineKind::docker))),
                    report.cli ? report.cli_version.value_or("installed") : "not found");
  rows.emplace_back("compose", report.compose ? report.compose_version.value_or("installed") : "not found");
  // Three outcomes: "API 1.43" when the daemon told its version, "answering" when it did not, "not
  // answering" when there is no daemon.
  rows.emplace_back("daemon", report.daemon ? (report.api_version ? "API " + *report.api_version : "answering")
                                            : "not answering");
  rows.emplace_back("git", git.installed ? git.version.value_or("installed") : "not found");
  return rows;
}

nlohmann::json doctor_document(const EngineReport& report, const core::GitVersion& git) {
  nlohmann::json document = nlohmann::json::object();
  document["engine"] = core::serialize_engine_report(report);
  document["git"] = core::serialize_engine_cli(git.installed, git.version);
  // The same test `run_doctor` uses to choose between the ready line and the remedies, so both
  // forms of the report agree.
  document["ready"] = core::engine_is_usable(report);
  return document;
}

CommandResult run_doctor(DoctorArgs args, bool json) {
  EngineReport report = core::probe_engine();
  const core::GitVersion git = core::git_version();

  // With JSON the command ends here, whatever was found: an unusable engine shows in `ready`, and
  // `--fix` has no effect.
  if (json) return print_json(doctor_document(report, git));

  print_line();
  for (const auto& unanswered : report.unanswered)
    print_warn_line(core::unanswered_program_warning(unanswered, report.engine));
  if (!report.unanswered.empty()) print_line();
  const auto rows = doctor_rows(report, git);
  print_table(rows);
  print_line();

  // Git plays no part in readiness: without it the command still succeeds and only adds a dimmed
  // note.
  if (core::engine_is_usable(report)) {
    print_ok_line(fmt::format("{} is ready.", engine_name(report)));
    if (!git.installed)
      print_line("  " + paint(kDim,
                              "git is not installed. Hubs do not need it \u2014 only a dev hub, which checks the "
                              "services' source out and mounts it into the containers, does."));
    print_line();
    return {};
  }

  print_remedies(report.remedies);
  // Without `--fix` an unusable engine ends in an error after the remedies are printed; the hint
  // comes once at most, hence the `break`.
  if (!args.fix) {
    for (const auto& remedy : report.remedies)
      if (has_runnable_step(remedy)) {
        print_line("  Run `zimbrel doctor --fix` to apply the recommended remedy.");
        print_line();
        break;
      }
    return std::unexpected(ErrorChain::from(core::CreateError{core::CreateError::Docker{core::describe_engine_state(report)}}));
  }

  // Points into `report.remedies`, so `report` must not be assigned again until the last step of
  // the chosen remedy has run. The first remedy with a runnable step wins, in the report's order.
  const Remedy* chosen = nullptr;
  for (const auto& remedy : report.remedies)
    if (has_runnable_step(remedy)) {
      chosen = &remedy;
      break;
    }
  if (!chosen)
    return std::unexpected(fail(
        "nothing here can be fixed automatically \u2014 the steps above need a terminal and, on Linux, your own sudo"));
  // With no terminal to ask on, the command refuses instead of taking silence for consent.
  // Answering no is a success, not an error.
  if (!args.yes) {
    if (!is_interactive()) return std::unexpected(fail("`--fix` installs software. Pass --yes to confirm."));
    if (!confirmed(fmt::format("Apply \u201c{}\u201d?", chosen->title))) {
      print_line();
      print_line("  Left alone.");
      print_line();
      return {};
    }
  }

  // One token serves all the steps, and it is watched only once the question has been answered.
  platform::CancelToken token;
  watch_ctrl_c(token);
  print_line();
  for (const auto& step : chosen->steps) {
    bool cancelled = false;
    // Ctrl-C ends the running step, which says so.
    if (auto done = [&] {
          // Held in a named variable so that it lives exactly as long as the step; the lambda ends
          // it before the result is examined.
          const auto interruptible = token.waiting();
          return carry_out_step(step, token, cancelled);
        }();
        !done)
      return done;
    if (cancelled) {
      print_line();
      print_line("  Cancelled.");
      print_line();
      return {};
    }
  }

  print_line();
  print_progress_line("Checking again\u2026");
  // Success is judged by a fresh probe, not by the steps having finished: an engine just installed
  // or started may not answer yet, and that ends in an error saying so.
  report = core::probe_engine();
  end_progress_line();
  if (!core::engine_is_usable(report)) {
    print_line();
    return std::unexpected(fail(fmt::format("still not ready \u2014 {}. It may need a moment, or a new terminal.",
                                            core::describe_engine_state(report))));
  }
  print_ok_line(fmt::format("{} is ready.", engine_name(report)));
  print_line();
  return {};
}

}  // namespace zimbrel::cli
