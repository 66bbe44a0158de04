#pragma once

// Compose commands: their argument lists, the runners that stream their output, the project
// name derived from a folder, and the small path helpers the engine layer shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace zimbrel::core {

using ComposeArgs = std::vector<std::string>;

// One output line of a running compose command: no line end, no escape sequences, valid UTF-8.
// A notice is the runner's own line (how long a long run may take), not the child's output.
struct ComposeOutputLine {
  std::string text;
  platform::OutputStream stream = platform::OutputStream::out;
  bool notice = false;
};

// Called for every line of a compose child, from the calling thread only.
using ComposeProgress = std::function<void(const ComposeOutputLine&)>;

// Success: the collected standard output. Failure: an error text.
using ComposeResult = std::expected<std::string, std::string>;

// The options that make the compose tool print plain text, put right after a leading "compose".
ComposeArgs with_plain_output(ComposeArgs args);

// How long a compose run may take. None: the limit of its work (engine_limit_for its arguments).
// no_engine_limit: none at all, for a user's own run in the foreground, which Ctrl-C ends.
using ComposeLimit = std::optional<std::chrono::milliseconds>;
inline constexpr std::chrono::milliseconds no_engine_limit = std::chrono::milliseconds::max();

// Runs one compose command in the deployment folder and streams its lines to the callback.
// A non-zero exit fails with the collected standard output followed by the collected standard error.
// The child leads its own process group, killed when the limit passes or the token is cancelled;
// a passed limit fails with engine_timeout_text. A long limit is told to the callback first as a
// notice line.
ComposeResult run_compose(ComposeArgs args, const std::filesystem::path& folder, const ComposeProgress& progress,
                          std::stop_token stop = {}, ComposeLimit limit = std::nullopt);

// A failed compose run's text as an error: unchanged when it is one line; otherwise the command
// that failed, a colon, then the lines the engine printed, so that the error report shows them
// above the last one, the real error, and ends with it.
std::string compose_failure_text(std::span<const std::string> args, std::string_view failure);

struct ComposeRun {
  ComposeArgs args;
  std::filesystem::path folder;
  ComposeProgress progress;
  ComposeLimit limit = std::nullopt;
};

// Several compose commands at once, all under the longest of their limits; results in the order of
// the runs.
std::vector<ComposeResult> run_compose_all(std::vector<ComposeRun> runs, std::stop_token stop = {});

// Runs the engine's program with the arguments and one more, every stream discarded, under the
// limit of its work; true when it started and exited with 0 in time.
bool run_engine_quiet(const std::filesystem::path& folder, const std::vector<std::string>& fixed_args,
                      const std::string& one_more);

ComposeArgs compose_up_args();
ComposeArgs compose_up_service_args(const std::string& service);
ComposeArgs compose_down_args();
ComposeArgs compose_down_volumes_args();
ComposeArgs compose_pull_args();
ComposeArgs compose_pull_service_args(const std::string& service);
ComposeArgs compose_stop_args();
ComposeArgs compose_ps_json_args();
ComposeArgs compose_logs_args(const std::optional<std::string>& service, std::uint32_t lines, bool follow);
ComposeArgs compose_logs_default_args(const std::optional<std::string>& service, std::uint32_t lines);
// "compose exec -T" with "-e" naming DJANGO_SUPERUSER_USERNAME, DJANGO_SUPERUSER_PASSWORD and
// DJANGO_SUPERUSER_EMAIL (empty without an address), then the service and the command words. The
// values go into the engine child's own environment, so the password is never among its arguments.
struct SuperuserInvocation {
  ComposeArgs args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const SuperuserInvocation&) const = default;
};
SuperuserInvocation compose_superuser_args(const std::string& service, const std::string& user,
                                           const std::string& password, const std::optional<std::string>& email,
                                           const std::vector<std::string>& command);
// "compose", the subcommand, then each further argument.
ComposeArgs compose_command_args(std::string_view subcommand, std::span<const std::string> args);
ComposeArgs compose_run_args(const std::string& service, const std::vector<std::string>& command,
                             const std::vector<std::string>& extra);

// The project name of the deployment in that folder: the last name, lower-cased, from its first
// ASCII letter or digit on, keeping only a-z, 0-9, "_" and "-".
std::string compose_project_name(std::string_view folder);
// The folder's last name as typed.
std::string folder_display_name(std::string_view folder);
// The plain form of a verbatim Windows path ("\\?\C:\..." or "\\?\UNC\..."), when short enough.
std::string strip_verbatim_prefix(std::string_view path);

// "compose down --volumes --remove-orphans" in the folder, under the limit of a stop.
std::expected<void, std::string> compose_down_with_volumes(const std::filesystem::path& folder);

// Whether a deployment's removal may treat the folder as the deployment's own: not the profile
// folder, and at least two named components deep.
bool folder_is_removable(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& profile_folder);

// Each path's display text, in order.
std::vector<std::string> collect_display_texts(const std::vector<std::filesystem::path>& paths);

}  // namespace zimbrel::core
