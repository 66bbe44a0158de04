#pragma once

// The remedies offered for an engine that cannot be used, by platform, brand and engine kind; the
// launch commands of installed engine apps; the program a remedy step runs; and the text form of
// the engine report.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_report.hpp"

namespace zimbrel::core {

// What the remedies may rely on being installed.
struct HostTools {
  std::optional<std::string> brew;
  std::optional<std::string> winget;
  bool rancher_desktop_installed = false;
  friend bool operator==(const HostTools&, const HostTools&) = default;
};

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// The pages that open-url steps open, and the two install scripts.
namespace remedy_pages {
inline constexpr std::string_view docker_desktop_release_notes = "https://docs.docker.com/desktop/release-notes/";
inline constexpr std::string_view colima_installation = "https://github.com/abiosoft/colima#installation";
inline constexpr std::string_view orbstack_download = "https://orbstack.dev/download";
inline constexpr std::string_view rancher_desktop_home = "https://rancherdesktop.io/";
inline constexpr std::string_view docker_engine_install = "https://docs.docker.com/engine/install/";
inline constexpr std::string_view docker_engine_postinstall = "https://docs.docker.com/engine/install/linux-postinstall/";
inline constexpr std::string_view compose_install = "https://docs.docker.com/compose/install/";
inline constexpr std::string_view podman_compose_manual =
    "https://docs.podman.io/en/latest/markdown/podman-compose.1.html";
inline constexpr std::string_view rancher_engine_preferences =
    "https://docs.rancherdesktop.io/ui/preferences/container-engine/general";
inline constexpr std::string_view docker_install_script = "https://get.docker.com";
inline constexpr std::string_view homebrew_install_script =
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";
inline constexpr std::string_view homebrew_home = "https://brew.sh/";
inline constexpr std::string_view podman_desktop_download = "https://podman-desktop.io/downloads";
inline constexpr std::string_view docker_desktop_download = "https://www.docker.com/products/docker-desktop/";
inline constexpr std::string_view wsl_install = "https://learn.microsoft.com/windows/wsl/install";
}  // namespace remedy_pages

Remedy new_remedy(std::string title, std::string body, std::vector<RemedyStep> steps);
RemedyStep open_url_step(std::string label, std::string_view url);
RemedyStep copy_command_step(std::string label, std::string command);

// The remedies for a verdict, the first one primary; none for ready. The search answers the
// look-ups of installed apps.
std::vector<Remedy> remedies_for(EngineState state, EngineBrand brand, EngineKind kind, HostPlatform platform,
                                 const HostTools& tools, const EngineSearch& search);

HostTools host_tools(HostPlatform platform, const EngineSearch& search);

// The remedy that opens Docker Desktop, OrbStack or Rancher Desktop.
Remedy start_app_remedy(HostPlatform platform, StartTarget target, std::string body, const EngineSearch& search);

std::optional<LaunchCommand> engine_start_command(StartTarget target, HostPlatform platform,
                                                  const EngineSearch& search);
std::optional<LaunchCommand> engine_start_command(StartTarget target, HostPlatform platform);
// `explorer.exe` on the first of the app's install paths that exists: those relative to
// LOCALAPPDATA, then the one relative to ProgramFiles.
std::optional<LaunchCommand> app_launch_command(const std::vector<std::string>& under_local_app_data,
                                                std::string_view under_program_files, const EngineSearch& search);

// The program a remedy step runs: an absolute path, "explorer.exe" and "open" unchanged, any
// other name from the search path or the known install folders.
std::expected<std::string, std::string> find_program_or_fail(std::string_view name, const EngineSearch& search);
std::expected<std::string, std::string> find_program_or_fail(std::string_view name);

// The text form of the report: its verdict and, when there are remedies, the first one.
std::string describe_engine_report(const EngineReport& report);
// The same text, under the name the command front ends use.
inline std::string describe_engine_state(const EngineReport& report) { return describe_engine_report(report); }

// The bytes without terminal escape sequences, as UTF-8 with invalid bytes replaced.
std::string strip_ansi(std::string_view bytes);

}  // namespace zimbrel::core
