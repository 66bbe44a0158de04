#pragma once

// Carrying out a remedy's installer or engine start: the plan of each installer, its child
// processes with their output passed on line by line, the elevated retry on Windows, and the
// outcome.

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_report.hpp"
#include "core/progress.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

struct RunAction {
  std::string program;
  std::vector<std::string> args;
  std::string label;
  bool elevate = false;
  friend bool operator==(const RunAction&, const RunAction&) = default;
};
struct LinkCompose {
  friend bool operator==(const LinkCompose&, const LinkCompose&) = default;
};
struct StartAction {
  StartTarget target = StartTarget::colima;
  friend bool operator==(const StartAction&, const StartAction&) = default;
};
using InstallAction = std::variant<RunAction, LinkCompose, StartAction>;

struct RemedyOutcome {
  std::optional<std::string> message;
  bool succeeded = false;
  bool restart_needed = false;
  bool cancelled = false;
  friend bool operator==(const RemedyOutcome&, const RemedyOutcome&) = default;
};

// Each step's announcement (a heading) and every line an installer prints.
using RemedyProgress = ProgressCallback<RemedyEvent>;

// A run that cannot go on for a reason outside the installer's own result.
struct RemedyError {
  std::string text;
  std::string message() const { return text; }
};

// What one command answered: its exit code (none when it was cancelled or ended by a signal,
// which is then named) and every line passed on, each followed by a line break.
struct RemedyCommandResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string output;
};

// Where the runs look for programs, the user's home folder and the temporary folder.
struct RemedyMachine {
  EngineSearch search;
  std::filesystem::path temp_folder;
};
RemedyMachine system_remedy_machine();

std::expected<std::vector<InstallAction>, std::string> installer_plan(RemedyKind kind, HostPlatform platform);
std::vector<InstallAction> remedy_install_plan(RemedyKind kind);

RemedyOutcome cancelled_outcome();
bool needs_admin_rights(int exit_code, std::string_view output);

// How an installer's exit code is judged: a failed outcome, or none when it succeeded; the
// restart flag turns on where the code or the output says so.
std::optional<RemedyOutcome> judge_installer_exit(const std::string& label, const std::string& program, int code,
                                                  std::string_view output, bool elevated, bool& restart_needed);

std::expected<RemedyCommandResult, RemedyError> run_remedy_command(platform::Command command, std::stop_token stop,
                                                                   const RemedyProgress& progress);

std::expected<RemedyOutcome, RemedyError> apply_remedy(std::vector<InstallAction> plan, std::stop_token stop,
                                                       const RemedyProgress& progress, HostPlatform platform,
                                                       const RemedyMachine& machine);
std::expected<RemedyOutcome, RemedyError> apply_remedy(std::vector<InstallAction> plan, std::stop_token stop,
                                                       const RemedyProgress& progress, HostPlatform platform);

}  // namespace zimbrel::core
