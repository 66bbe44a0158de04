#pragma once

// Which container engine's program drives the containers, chosen once per process, and the child
// commands built for it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

enum class EngineKind { docker, podman };

// "docker" or "podman".
std::string_view engine_program_name(EngineKind kind);
// "Docker" or "Podman".
std::string_view engine_display_name(EngineKind kind);
// The engine of a program name, "docker" or "podman" exactly.
std::optional<EngineKind> engine_kind_named(std::string_view name);

struct EngineChoice {
  std::string program;  // a bare name resolved through the search path, or a full path
  EngineKind kind = EngineKind::docker;
  friend bool operator==(const EngineChoice&, const EngineChoice&) = default;
};

// How paths and search paths are written: Windows (";" between PATH entries, double quotes
// grouping, ".exe" programs) or Unix (":" between entries).
enum class HostFlavor { windows, unix };

// A program's "--version" answer (its standard output) when it exits with 0; else why not, worded
// to follow the command: "did not answer within 10s", "failed: exited with exit code: 1",
// "could not be started: No such file or directory".
using VersionReply = std::expected<std::string, std::string>;

// What the program search looks at; the system one reads this machine, tests fix each part.
struct EngineSearch {
  const platform::Environment* env = nullptr;
  HostFlavor flavor = HostFlavor::unix;
  std::function<VersionReply(const std::string& program)> version_answer;
  std::function<bool(const std::filesystem::path&)> is_file;  // links followed; folders do not count
};
EngineSearch system_engine_search();

// The engine for this process: the remembered choice, else the one found (and remembered).
EngineChoice selected_engine();
EngineChoice selected_engine(const EngineSearch& search);

// The engine ZIMBREL_ENGINE names ("docker" or "podman", blanks and case ignored), found or not.
std::optional<EngineKind> engine_kind_from_environment(const platform::Environment& env);
// The engine ZIMBREL_ENGINE names when it is found.
std::optional<EngineChoice> engine_from_environment(const EngineSearch& search);
std::optional<EngineChoice> find_engine_program(EngineKind kind, const EngineSearch& search);
std::optional<std::string> find_program(std::string_view name, const EngineSearch& search);
// Full paths, in order, where a program of that name may be installed.
std::vector<std::filesystem::path> engine_program_candidates(std::string_view name, const EngineSearch& search);
// The Rancher Desktop install folders that exist.
std::vector<std::filesystem::path> rancher_desktop_folders(const EngineSearch& search);

// Windows install folders: each name joined onto the base; each Rancher Desktop install's folder
// of command-line programs; the program's ".exe" in each folder; the folders that hold
// "Rancher Desktop.exe", in order.
std::vector<std::string> join_names_onto_base(std::string_view base, const std::vector<std::string>& names);
std::vector<std::string> rancher_bin_dirs(const std::vector<std::string>& install_folders);
std::vector<std::string> exe_paths_in_dirs(const std::vector<std::string>& folders, std::string_view program);
std::vector<std::string> keep_dirs_with_rancher_exe(const std::vector<std::string>& folders,
                                                    const EngineSearch& search);
// Whether a program text names a file: a full path that is one, or a bare name found in a folder
// of PATH.
bool program_is_present(const std::string& program, const EngineSearch& search);
// What the program, run with "--version" under its limit and standard input on the null device,
// prints on standard output when it exits with 0; why not otherwise.
VersionReply program_version_reply(const std::string& program);
// The answer alone.
std::optional<std::string> program_version_answer(const std::string& program);

void remember_engine(const EngineChoice& choice);
// The engine chosen for this process so far; nothing before one is, and no engine is looked for.
std::optional<EngineChoice> remembered_engine();
// Empties the slot, a hub's engine included.
void forget_engine();

// Why the engine a hub was made with cannot drive it.
struct HubEngineError {
  // ZIMBREL_ENGINE names the other engine.
  struct Preferred {
    EngineKind named = EngineKind::docker;
  };
  // Its program did not answer "--version" (the first one asked, and why).
  struct Unanswered {
    std::string program;
    std::string why;
  };
  std::string folder;
  EngineKind kind = EngineKind::docker;  // the engine the hub was made with
  std::variant<Preferred, Unanswered> value;
  std::string message() const;
};

// The engine the hub in `folder` was made with becomes the one engine of this process: its program
// is found as the search finds it, asked "--version" once, and kept with the answer (an engine of
// that kind this process settled on before is kept as it is); selected_engine answers it from then
// on and the probe probes it alone. Another engine never stands in for it: a program that does not
// answer, or ZIMBREL_ENGINE naming the other engine, is an error and nothing is kept.
std::expected<EngineChoice, HubEngineError> use_hub_engine(EngineKind kind, const std::filesystem::path& folder,
                                                           const EngineSearch& search);
std::expected<EngineChoice, HubEngineError> use_hub_engine(EngineKind kind, const std::filesystem::path& folder);

// The hub's engine that use_hub_engine kept, with its "--version" answer.
struct HubEngine {
  EngineChoice choice;
  std::optional<std::string> version_answer;  // none when it was settled on before and not asked here
};
std::optional<HubEngine> hub_engine();

// The PATH for a child of the program: its folder first, when it has one and PATH lacks it.
std::optional<std::string> path_with_program_folder(std::string_view program, const platform::Environment& env,
                                                    HostFlavor flavor);

// A child command of the engine's program, with its folder on PATH.
platform::Command engine_command(const EngineChoice& choice);
platform::Command blocking_engine_command(const std::string& program);
// blocking_engine_command for the program of selected_engine.
platform::Command new_engine_command();

// The text under which the engine's children see a deployment folder: its canonical path, or
// the absolute path when it cannot be resolved. Compose records this text as the project's
// working folder, and containers are listed by it.
std::string engine_folder_text(const std::filesystem::path& folder);

// Runs the command in the deployment folder under that text, with PWD saying the same, so that
// compose labels the containers with the path the listing looks for even when the folder was
// reached through a symbolic link. Every COMPOSE_ variable is removed, and a compose command gets
// compose_target_options after "compose": the deployment names its own project and files.
platform::Command& in_deployment_folder(platform::Command& command, const std::filesystem::path& folder);

// The selected engine's program with these arguments in the deployment folder, standard input closed.
platform::Command engine_in_folder(const std::filesystem::path& folder, std::vector<std::string> args);

// The engines' programs are Go programs, whose runtime runs a worker thread for every CPU. A query
// (a listing, an inspection, "version", "info", "--version") makes one request and prints the
// answer; on a machine of many CPUs those workers cost it more CPU than the request does. Such a
// command runs with one (GOMAXPROCS=1) unless GOMAXPROCS is set already; any other is left alone.
platform::Command& one_worker_for_a_query(platform::Command& command);

}  // namespace zimbrel::core
