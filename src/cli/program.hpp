#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "core/state/profile_error.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::cli {

using platform::ErrorChain;

// What a command handler answers.
using CommandResult = std::expected<void, ErrorChain>;

// A parsed command, ready to run on the worker thread; it owns what it was parsed into.
using Command = std::move_only_function<CommandResult()>;

// The command line read: an exit code to end with at once (help, version, a usage error, each
// already printed), or the command to run.
using ParsedCommandLine = std::variant<int, Command>;

// Reads the process's arguments against the command-line definition.
ParsedCommandLine parse_command_line(int argc, char** argv);

// The whole program: parse, run the command on its worker thread, report, and answer the exit code.
int main_entry(int argc, char** argv);

// Runs the command on the worker thread "zimbrel" (16 MiB stack) inside a fresh runtime and
// answers its exit code; a fault (an exception that escapes the command) answers 1 and writes
// only the fault report. When the thread cannot be started the program stops with a fault.
int run_on_worker_thread(Command command);

// Runs the command; on failure writes the error line and answers exit_code_for the error.
int run_and_report(Command& command);

// The error line: two spaces, the red mark (painted only on a terminal), a space and the error's
// messages joined by ": ". A message whose first line ends in ":" introduces what an engine or a
// job printed: its first line and the last line it quotes go on the error line, the lines before
// that come before it, dim, so that the error is the last line.
std::string error_line(const ErrorChain& error);

// 3, 2 or 4 for the creation errors that call for them, 1 for every other error.
int exit_code_for(const ErrorChain& error);

// An error with `message` on top and no causes.
ErrorChain error_from_message(std::string message);

// An error whose top message is the profile error's text.
ErrorChain error_from_profile_error(core::ProfileError error);

// The context operations: a success passes through; a failure gets the context text in front.
template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_resolving_context(std::expected<T, E> result, const std::filesystem::path& path) {
  return platform::with_context(std::move(result), "resolving " + path.string());
}

template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_creating_context(std::expected<T, E> result, const std::filesystem::path& path) {
  return platform::with_context(std::move(result), "creating " + path.string());
}

template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_hosting_name_context(std::expected<T, E> result, std::string_view service) {
  std::string context = "`";
  context.append(service).append("` cannot be hosted under the name it gives itself");
  return platform::with_context(std::move(result), std::move(context));
}

template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_opening_context(std::expected<T, E> result, const std::filesystem::path& path) {
  return platform::with_context(std::move(result), "opening " + path.string());
}

template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_path_context(std::expected<T, E> result, const std::filesystem::path& path) {
  return platform::with_context(std::move(result), path.string());
}

template <class T, platform::ChainableError E>
std::expected<T, ErrorChain> with_fixed_context(std::expected<T, E> result, std::string text) {
  return platform::with_context(std::move(result), std::move(text));
}

}  // namespace zimbrel::cli
