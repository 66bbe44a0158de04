/*
 * Turns a diagnosed engine state into an ordered list of remedies, and also works out how to start
 * an engine, where a program lies and how a report reads as plain text. remedies_for picks one
 * list function per state; those choose by brand, kind and platform among small builders, which
 * all end in new_remedy, and the first remedy of the list is then marked primary. What depends on
 * the machine comes in through HostTools, filled by host_tools, and through EngineSearch, whose
 * `env` is dereferenced unchecked and so must be set. describe_engine_report reads a finished
 * report and prints the first of its remedies.
 */
#include "core/engine/remedy.hpp"

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace pages = remedy_pages;

namespace {

// Shared by each remedy built with update_remedy. The versions are prose only: nothing in this
// file compares against them, so a changed minimum also has to be changed where compose_too_old
// and api_too_old decide.
constexpr std::string_view too_old_body =
    "Zimbrel needs Compose 2.20 or newer and Engine API 1.41 or newer. What is installed is older than that.";
// The text offered for copying. The one-click step in rancher_desktop carries
// RemedyKind::WingetRancherDesktop instead of this string, so the two have to be kept in step by
// hand.
constexpr std::string_view winget_rancher_command =
    "winget install -e --id SUSE.RancherDesktop --accept-package-agreements --accept-source-agreements";

// Joins a relative Windows path onto a base folder.
std::string join_windows(std::string_view base, std::string_view relative) {
  std::string joined(base);
  // A base ending in either slash gets no second separator, and an empty base gets none at all,
  // which leaves the result relative. "C:\Program Files" and "Docker\a.exe" give "C:\Program
  // Files\Docker\a.exe".
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined.push_back('\\');
  joined += relative;
  return joined;
}

// An unset `is_file` counts as "no such file"; calling the empty std::function would throw
// instead.
bool exists(const EngineSearch& search, const std::string& path) { return search.is_file && search.is_file(path); }

Remedy update_remedy(std::string title, std::vector<RemedyStep> steps) {
  return new_remedy(std::move(title), std::string(too_old_body), std::move(steps));
}

Remedy update_docker_desktop() {
  return update_remedy("Update Docker Desktop",
                       {open_url_step("Docker Desktop release notes", pages::docker_desktop_release_notes)});
}
// Serves both the Colima and the native brand on macOS. One command upgrades the VM, the command
// line and Compose together, because the too-old state does not tell this function which of them
// lags behind.
Remedy update_with_homebrew() {
  return update_remedy("Update with Homebrew", {copy_command_step("Upgrade", "brew upgrade colima docker docker-compose"),
                                                open_url_step("Colima", pages::colima_installation)});
}
Remedy update_orbstack() { return update_remedy("Update OrbStack", {open_url_step("OrbStack", pages::orbstack_download)}); }
Remedy update_rancher_desktop() {
  return update_remedy("Update Rancher Desktop", {open_url_step("Rancher Desktop", pages::rancher_desktop_home)});
}
// The docker-ce packages come from Docker's own repository, so these commands suit an engine
// installed from there; the link covers other setups. With `&&` the install does not run when
// refreshing the package lists failed.
Remedy update_docker_engine() {
  return update_remedy(
      "Update Docker Engine",
      {copy_command_step("Debian and Ubuntu",
                         "sudo apt-get update && sudo apt-get install -y docker-ce docker-ce-cli docker-compose-plugin"),
       copy_command_step("Fedora", "sudo dnf upgrade -y docker-ce docker-ce-cli docker-compose-plugin"),
       open_url_step("Installing a current engine", pages::docker_engine_install)});
}
Remedy update_your_engine() {
  return update_remedy("Update your engine", {open_url_step("Installing Compose", pages::compose_install)});
}

// Chosen by engine kind before the platform is looked at, which is why one remedy lists Linux,
// macOS and Windows commands side by side.
Remedy compose_for_podman() {
  return new_remedy("Compose for Podman",
                    "Podman answers `compose` by handing it to `podman-compose` or Docker's plugin, and neither is "
                    "installed.",
                    {copy_command_step("Debian and Ubuntu", "sudo apt-get install -y podman-compose"),
                     copy_command_step("Fedora", "sudo dnf install -y podman-compose"),
                     copy_command_step("macOS and Windows, with pip", "pip install podman-compose"),
                     open_url_step("Podman and Compose", pages::podman_compose_manual)});
}
// Both branches show the command that installer_command_line gives for the same RemedyKind the
// one-click step carries, so the copied text follows that table when it changes. Without Homebrew
// the one-click step is left out and the command alone remains.
Remedy compose_plugin_homebrew(const HostTools& tools) {
  const std::string command(installer_command_line(RemedyKind::BrewComposePlugin));
  std::vector<RemedyStep> steps;
  if (tools.brew) {
    steps.push_back(RunInstaller{"Install the compose plugin with Homebrew", RemedyKind::BrewComposePlugin});
    steps.push_back(copy_command_step("Or run it yourself", command));
  } else {
    steps.push_back(copy_command_step("Install and link the plugin", command));
  }
  return new_remedy("The Compose plugin",
                    "Your `docker` command line is there, but the `compose` plugin is not beside it. Homebrew ships it "
                    "as `docker-compose`; it then has to be linked where the CLI looks for plugins.",
                    std::move(steps));
}
Remedy update_the_app_instead() {
  return new_remedy("Update the app instead",
                    "Docker Desktop, OrbStack and Rancher Desktop all bundle Compose — a current version of whichever "
                    "you use brings it back.",
                    {open_url_step("Installing Compose", pages::compose_install)});
}
// No step here changes the setting; the user has to do it in Rancher Desktop, so the instructions
// sit in the body and the link only supports them.
Remedy rancher_runtime() {
  return new_remedy("Rancher Desktop's container runtime",
                    "Rancher Desktop only provides `docker compose` when its container runtime is set to dockerd "
                    "(moby). Open its Preferences, choose dockerd under Container Engine, and let it restart.",
                    {open_url_step("Rancher Desktop preferences", pages::rancher_engine_preferences)});
}
// Names several apps because it also serves brands that were not recognised: on Windows everything
// but Podman and Rancher Desktop ends up here.
Remedy update_the_app() {
  return new_remedy("Update the app",
                    "Rancher Desktop, Docker Desktop and Podman Desktop all bundle Compose with the `docker` command "
                    "line; a current version brings it back.",
                    {open_url_step("Installing Compose", pages::compose_install)});
}
Remedy compose_plugin_package() {
  return new_remedy("The Compose plugin",
                    "Your `docker` command line is there, but the `compose` plugin is a separate package.",
                    {copy_command_step("Debian and Ubuntu", "sudo apt-get install -y docker-compose-plugin"),
                     copy_command_step("Fedora", "sudo dnf install -y docker-compose-plugin"),
                     copy_command_step("Arch", "sudo pacman -S docker-compose"),
                     open_url_step("Installing Compose", pages::compose_install)});
}

// Takes no search, so the start step is offered unconditionally. The copied command is the same
// `colima start` that engine_start_command returns for this target.
Remedy start_colima() {
  return new_remedy("Start Colima",
                    "The command line is there, but Colima's VM is not running. Starting it brings the daemon up; this "
                    "takes a few seconds.",
                    {StartEngine{"Start Colima", StartTarget::colima}, copy_command_step("Or in a terminal", "colima start")});
}
Remedy start_rancher_windows(const EngineSearch& search) {
  std::vector<RemedyStep> steps;
  // The start step appears only when the executable was found under one of the two Windows install
  // folders. The notes below are added either way, so the remedy still has steps when it was not.
  if (engine_start_command(StartTarget::rancher_desktop, HostPlatform::windows, search))
    steps.push_back(StartEngine{"Start Rancher Desktop", StartTarget::rancher_desktop});
  steps.push_back(Note{
      "The first start sets up its WSL distribution and takes a few minutes. When it asks, choose dockerd (moby) as "
      "the container engine — Kubernetes can stay off. This page turns green by itself once the engine answers."});
  steps.push_back(Note{
      "If Rancher Desktop says WSL is missing or needs an update, or it never gets past starting, restart Windows: a "
      "fresh WSL install only works after a restart."});
  return new_remedy("Start Rancher Desktop",
                    "Rancher Desktop is installed, but its engine is not answering yet. Open it and wait until it "
                    "reports the engine is up.",
                    std::move(steps));
}
// Starting fails when no machine was ever created, and nothing here checks for that, so the note
// gives the one-time `init` as well.
Remedy start_podman_machine() {
  return new_remedy("Start the Podman machine",
                    "Podman on a desktop OS runs inside a machine that has to be started first.",
                    {StartEngine{"Start the Podman machine", StartTarget::podman_machine},
                     copy_command_step("Or in a terminal", "podman machine start"),
                     Note{"If no machine exists yet: `podman machine init` once, then start it."}});
}
// The two commands enable different sockets: the first belongs to the user's own systemd instance
// and needs no sudo, the second to the whole system. `--now` starts the socket at once besides
// enabling it for later.
Remedy start_podman_service() {
  return new_remedy("Start the Podman service",
                    "Zimbrel talks to Podman over its API socket, which is served by a systemd unit.",
                    {copy_command_step("Start it for your user", "systemctl --user enable --now podman.socket"),
                     copy_command_step("Or system-wide", "sudo systemctl enable --now podman.socket")});
}
// A socket the user may not open can look the same from outside as a daemon that is down. The
// steps therefore cover both causes, first starting the daemon, then membership of the docker
// group.
Remedy start_the_daemon() {
  return new_remedy("Start the daemon", "The `docker` command line is there, but nothing is answering at the socket.",
                    {copy_command_step("Start it, and again on boot", "sudo systemctl enable --now docker"),
                     Note{"If it is already running but this still fails, your user is probably not in the docker "
                          "group."},
                     copy_command_step("Let your user use it without sudo", "sudo usermod -aG docker \"$USER\""),
                     open_url_step("The post-install steps", pages::docker_engine_postinstall)});
}
// The fallback when the brand is unknown. Outside Linux there is no command that fits every app,
// so the remedy has no steps and the body alone carries the advice.
Remedy start_the_engine(HostPlatform platform) {
  std::vector<RemedyStep> steps;
  if (platform == HostPlatform::linux)
    steps.push_back(copy_command_step("If it is a plain daemon", "sudo systemctl enable --now docker"));
  return new_remedy("Start the engine",
                    "The command line is there, but its daemon is not answering. Start whichever app provides Docker "
                    "on this machine and check again.",
                    std::move(steps));
}

// In the command below, curl's `-f` turns an HTTP error into a failed exit, so the `&&` chain
// stops before an error page could be shown or run. Leaving the pager normally lets the chain go
// on to the install.
Remedy docker_engine() {
  // The install script is downloaded first and shown before it runs as root.
  const std::string script_command = fmt::format(
      "curl -fsSL -o get-docker.sh {} && less get-docker.sh && sudo sh get-docker.sh", pages::docker_install_script);
  return new_remedy(
      "Docker Engine",
      "The engine itself, straight from your distribution or Docker's repository. No desktop app, no VM — containers "
      "run on this kernel.",
      {copy_command_step("Install Docker Engine and Compose", script_command),
       copy_command_step("Let your user use it without sudo", "sudo usermod -aG docker \"$USER\""),
       Note{"Log out and back in after adding yourself to the docker group, then check again. Zimbrel runs `docker` as "
            "you, so it has to be allowed to reach the daemon without sudo."},
       open_url_step("Install from your distribution's packages instead", pages::docker_engine_install),
       open_url_step("The post-install steps", pages::docker_engine_postinstall)});
}
Remedy podman() {
  return new_remedy("Podman",
                    "Daemonless and rootless by default. Zimbrel drives it through the same commands; `podman-docker` "
                    "provides the `docker` name and `podman-compose` the Compose subcommand.",
                    {copy_command_step("Debian and Ubuntu", "sudo apt-get install -y podman podman-docker podman-compose"),
                     copy_command_step("Fedora", "sudo dnf install -y podman podman-docker podman-compose"),
                     Note{"Compose support is a step behind Docker's; if a stack misbehaves under Podman, Docker Engine "
                          "is the safer choice."}});
}
// With Homebrew present this is a one-click install plus the same command to copy. Without it the
// steps form a sequence: Homebrew has to be installed before the Colima command can work, so that
// command comes last.
Remedy colima(const HostTools& tools) {
  const std::string command(installer_command_line(RemedyKind::BrewColima));
  std::vector<RemedyStep> steps;
  if (tools.brew) {
    steps.push_back(RunInstaller{"Install Colima with Homebrew", RemedyKind::BrewColima});
    steps.push_back(copy_command_step("Or run it yourself", command));
  } else {
    // The promise holds because host_tools looks for brew anew when it is called: once it is
    // found, `tools.brew` is set and the branch above replaces these steps.
    steps.push_back(Note{"Colima installs through Homebrew, which is not on this machine yet. Install Homebrew first, "
                         "then check again and this becomes one click."});
    steps.push_back(copy_command_step(
        "Install Homebrew", fmt::format("/bin/bash -c \"$(curl -fsSL {})\"", pages::homebrew_install_script)));
    steps.push_back(open_url_step("About Homebrew", pages::homebrew_home));
    steps.push_back(copy_command_step("Then install Colima", command));
  }
  return new_remedy("Colima",
                    "Open source, and the lightest way to run Docker on a Mac: a small Linux VM with a real `docker` "
                    "command line and Compose. Nothing runs until you start it, and it stops when you tell it to.",
                    std::move(steps));
}
Remedy orbstack() {
  return new_remedy("OrbStack", "A fast, polished alternative. Free for personal use; a licence is needed for commercial use.",
                    {open_url_step("Download OrbStack", pages::orbstack_download)});
}
// Shared by the macOS and Windows remedies, which differ only in their steps: Windows adds a
// winget command before the download link.
constexpr std::string_view podman_desktop_body =
    "Open source, from Red Hat. Zimbrel drives Podman the same way it drives Docker, though Compose support is a step "
    "behind.";
Remedy podman_desktop_macos() {
  return new_remedy("Podman Desktop", std::string(podman_desktop_body),
                    {open_url_step("Download Podman Desktop", pages::podman_desktop_download)});
}
Remedy docker_desktop() {
  return new_remedy("Docker Desktop",
                    "Docker's own app. It works, but it is not open source and larger organisations need a paid "
                    "subscription to use it.",
                    {open_url_step("Download Docker Desktop", pages::docker_desktop_download)});
}
Remedy finish_rancher_setup() {
  return new_remedy("Finish setting up Rancher Desktop",
                    "Rancher Desktop is installed, but its `docker` command line is not in place yet. Start it once and "
                    "let it finish its first-run setup; this page picks it up by itself.",
                    {StartEngine{"Start Rancher Desktop", StartTarget::rancher_desktop},
                     Note{"When it asks, choose dockerd (moby) as the container engine — Kubernetes can stay off."},
                     Note{"If it says WSL is missing or needs a restart, or it was just installed and nothing happens, "
                          "restart Windows and open Zimbrel again."}});
}
// The winget command is shown whether or not winget was found; only its label changes. When winget
// was found, the one-click step comes first and the command becomes "Or run it yourself";
// otherwise it is labelled "Install with winget".
Remedy rancher_desktop(const HostTools& tools) {
  std::vector<RemedyStep> steps;
  if (tools.winget) steps.push_back(RunInstaller{"Install Rancher Desktop with winget", RemedyKind::WingetRancherDesktop});
  steps.push_back(
      copy_command_step(tools.winget ? "Or run it yourself" : "Install with winget", std::string(winget_rancher_command)));
  steps.push_back(open_url_step("Download Rancher Desktop", pages::rancher_desktop_home));
  steps.push_back(Note{
      "Rancher Desktop runs on WSL 2. If Windows has to enable it first, the installer will say so, and a restart may "
      "be needed before the engine can start. When it first opens, choose the dockerd (moby) container runtime — "
      "Kubernetes can stay off."});
  steps.push_back(open_url_step("About WSL 2", pages::wsl_install));
  return new_remedy("Rancher Desktop", "Open source, from SUSE, and gives a real `docker` command line with Compose on Windows.",
                    std::move(steps));
}
Remedy podman_desktop_windows() {
  return new_remedy("Podman Desktop", std::string(podman_desktop_body),
                    {copy_command_step("Install with winget", "winget install -e --id RedHat.Podman-Desktop"),
                     open_url_step("Download Podman Desktop", pages::podman_desktop_download)});
}

// Gives exactly one remedy on every path. The platform matters most for engines without an app of
// their own: Colima gets the Homebrew upgrade on macOS, the docker-ce packages on Linux and the
// general Compose link elsewhere.
std::vector<Remedy> too_old_remedies(EngineBrand brand, HostPlatform platform) {
  // macOS goes first because a native engine is taken to come from Homebrew there. Each brand
  // listed returns, so the switch further down is reached from macOS only by a value not named
  // here.
  if (platform == HostPlatform::macos) {
    switch (brand) {
      case EngineBrand::docker_desktop: return {update_docker_desktop()};
      case EngineBrand::colima:
      case EngineBrand::native: return {update_with_homebrew()};
      case EngineBrand::orb_stack: return {update_orbstack()};
      case EngineBrand::rancher_desktop: return {update_rancher_desktop()};
      case EngineBrand::podman_desktop:
      case EngineBrand::unknown: return {update_your_engine()};
    }
  }
  // The desktop apps update the same way on any platform, so they are settled before the platform
  // is asked.
  switch (brand) {
    case EngineBrand::docker_desktop: return {update_docker_desktop()};
    case EngineBrand::orb_stack: return {update_orbstack()};
    case EngineBrand::rancher_desktop: return {update_rancher_desktop()};
    default: break;
  }
  if (platform == HostPlatform::linux) return {update_docker_engine()};
  return {update_your_engine()};
}

std::vector<Remedy> no_compose_remedies(EngineBrand brand, EngineKind kind, HostPlatform platform,
                                        const HostTools& tools) {
  // Must stay ahead of the platform switch: the remedies below speak of Docker's `compose` plugin
  // for the `docker` command line and would mislead a Podman user.
  if (kind == EngineKind::podman) return {compose_for_podman()};
  switch (platform) {
    // The order counts, since remedies_for marks the first entry primary: linking the Homebrew
    // plugin is the main advice, updating a desktop app the alternative.
    case HostPlatform::macos: return {compose_plugin_homebrew(tools), update_the_app_instead()};
    case HostPlatform::windows:
      // Rancher Desktop gets its own answer because a missing Compose there can be a matter of the
      // chosen container runtime, which an update would not change.
      if (brand == EngineBrand::rancher_desktop) return {rancher_runtime()};
      return {update_the_app()};
    case HostPlatform::linux:
    case HostPlatform::other: break;
  }
  // Linux and other platforms both leave the switch and arrive here.
  return {compose_plugin_package()};
}

// The brand decides, because what has to be started is the app or VM behind the command line. The
// kind matters only for a native engine: Podman gets its socket unit, anything else the docker
// daemon.
std::vector<Remedy> no_daemon_remedies(EngineBrand brand, EngineKind kind, HostPlatform platform,
                                       const EngineSearch& search) {
  switch (brand) {
    case EngineBrand::docker_desktop:
      return {start_app_remedy(platform, StartTarget::docker_desktop,
                               "Docker Desktop is installed but not running. Open it and wait for the whale to settle.",
                               search)};
    case EngineBrand::colima: return {start_colima()};
    case EngineBrand::orb_stack:
      return {start_app_remedy(platform, StartTarget::orb_stack,
                               "OrbStack is installed but not running. Open it; the daemon comes up in a moment.", search)};
    case EngineBrand::rancher_desktop:
      // Windows has its own builder for the WSL notes; elsewhere the general app remedy with a
      // single start step is enough.
      if (platform == HostPlatform::windows) return {start_rancher_windows(search)};
      return {start_app_remedy(platform, StartTarget::rancher_desktop,
                               "Rancher Desktop is installed but not running. Open it and wait until it reports the "
                               "engine is up.",
                               search)};
    case EngineBrand::podman_desktop: return {start_podman_machine()};
    case EngineBrand::native:
      if (kind == EngineKind::podman) return {start_podman_service()};
      return {start_the_daemon()};
    case EngineBrand::unknown: return {start_the_engine(platform)};
  }
  // Reached only by a brand value outside the cases above; it gets the same answer as an unknown
  // brand.
  return {start_the_engine(platform)};
}

// List order is order of preference, as the first entry becomes primary: Colima on macOS, Rancher
// Desktop on Windows, Docker Engine on Linux and other platforms.
std::vector<Remedy> missing_remedies(HostPlatform platform, const HostTools& tools) {
  switch (platform) {
    case HostPlatform::macos: return {colima(tools), orbstack(), podman_desktop_macos(), docker_desktop()};
    case HostPlatform::windows:
      // An installed Rancher Desktop whose `docker` command is not there yet replaces the whole
      // list, so that nobody is told to install a second engine while the first only needs its
      // first run.
      if (tools.rancher_desktop_installed) return {finish_rancher_setup()};
      return {rancher_desktop(tools), podman_desktop_windows(), docker_desktop()};
    case HostPlatform::linux:
    case HostPlatform::other: break;
  }
  return {docker_engine(), podman()};
}

}  // namespace

// `primary` starts false and is set by remedies_for, so a remedy built on its own, for instance
// through start_app_remedy, is not primary.
Remedy new_remedy(std::string title, std::string body, std::vector<RemedyStep> steps) {
  return Remedy{std::move(title), std::move(body), std::move(steps), false};
}

RemedyStep open_url_step(std::string label, std::string_view url) { return OpenUrl{std::move(label), std::string(url)}; }

RemedyStep copy_command_step(std::string label, std::string command) {
  return CopyCommand{std::move(label), std::move(command)};
}

// A ready engine gives an empty list. `tools` is read only for a missing engine or missing
// Compose, and `search` only for a daemon that does not answer, so the other states work without
// looking at the machine.
std::vector<Remedy> remedies_for(EngineState state, EngineBrand brand, EngineKind kind, HostPlatform platform,
                                 const HostTools& tools, const EngineSearch& search) {
  std::vector<Remedy> list;
  switch (state) {
    case EngineState::ready: break;
    case EngineState::too_old: list = too_old_remedies(brand, platform); break;
    case EngineState::no_compose: list = no_compose_remedies(brand, kind, platform, tools); break;
    case EngineState::no_daemon: list = no_daemon_remedies(brand, kind, platform, search); break;
    case EngineState::missing: list = missing_remedies(platform, tools); break;
  }
  // Written for each entry, not just the first, so exactly one remedy of a non-empty list is
  // primary.
  for (std::size_t i = 0; i < list.size(); ++i) list[i].primary = i == 0;
  return list;
}

// Fills only what the platform's remedies use: brew on macOS, winget and the Rancher Desktop flag
// on Windows. On Linux and other platforms every field keeps its default. A program that is not
// found leaves its field unset and the error text is dropped.
HostTools host_tools(HostPlatform platform, const EngineSearch& search) {
  HostTools tools;
  if (platform == HostPlatform::macos) {
    if (auto brew = find_program_or_fail("brew", search)) tools.brew = *brew;
  } else if (platform == HostPlatform::windows) {
    if (auto winget = find_program_or_fail("winget", search)) tools.winget = *winget;
    tools.rancher_desktop_installed = !rancher_desktop_folders(search).empty();
  }
  return tools;
}

Remedy start_app_remedy(HostPlatform platform, StartTarget target, std::string body, const EngineSearch& search) {
  const std::string name(start_target_display_name(target));
  std::vector<RemedyStep> steps;
  // No start step is offered where no command exists. For OrbStack on Linux engine_start_command
  // gives nothing, so the remedy keeps its title and body and has no steps.
  if (engine_start_command(target, platform, search)) steps.push_back(StartEngine{"Start " + name, target});
  return new_remedy("Start " + name, std::move(body), std::move(steps));
}

// Nothing means that this target cannot be started from here. On macOS the `open -a` command is
// returned without checking that the app is installed, while on Windows a command is returned only
// for an executable that was found. The programs are bare names, not paths.
std::optional<LaunchCommand> engine_start_command(StartTarget target, HostPlatform platform,
                                                  const EngineSearch& search) {
  switch (target) {
    case StartTarget::colima:
      if (platform == HostPlatform::macos || platform == HostPlatform::linux) return LaunchCommand{"colima", {"start"}};
      return std::nullopt;
    case StartTarget::docker_desktop:
      if (platform == HostPlatform::macos) return LaunchCommand{"open", {"-a", "Docker"}};
      // The empty first list means that the per-user folder is not searched for Docker Desktop,
      // only the one under ProgramFiles.
      if (platform == HostPlatform::windows)
        return app_launch_command({}, "Docker\\Docker\\Docker Desktop.exe", search);
      return std::nullopt;
    case StartTarget::orb_stack:
      if (platform == HostPlatform::macos) return LaunchCommand{"open", {"-a", "OrbStack"}};
      return std::nullopt;
    case StartTarget::rancher_desktop:
      if (platform == HostPlatform::macos) return LaunchCommand{"open", {"-a", "Rancher Desktop"}};
      // Rancher Desktop can be installed for one user or for the whole machine, so both places are
      // tried, the user's own first.
      if (platform == HostPlatform::windows)
        return app_launch_command({"Programs\\Rancher Desktop\\Rancher Desktop.exe"},
                                  "Rancher Desktop\\Rancher Desktop.exe", search);
      return std::nullopt;
    // Returned for every platform, unlike the targets above.
    case StartTarget::podman_machine: return LaunchCommand{"podman", {"machine", "start"}};
  }
  return std::nullopt;
}

std::optional<LaunchCommand> engine_start_command(StartTarget target, HostPlatform platform) {
  return engine_start_command(target, platform, system_engine_search());
}

// Collects the possible paths, those under LOCALAPPDATA before the one under ProgramFiles, and
// launches the first that exists. An unset variable just contributes no paths, so with both unset
// the result is nothing.
std::optional<LaunchCommand> app_launch_command(const std::vector<std::string>& under_local_app_data,
                                                std::string_view under_program_files, const EngineSearch& search) {
  std::vector<std::string> candidates;
  if (auto local = search.env->get("LOCALAPPDATA")) candidates = join_names_onto_base(*local, under_local_app_data);
  if (auto program_files = search.env->get("ProgramFiles"))
    candidates.push_back(join_windows(*program_files, under_program_files));
  // The file check uses the path as it was built; only the argument handed to explorer.exe is
  // converted to UTF-8. Explorer then opens the executable as if it had been double-clicked.
  for (const auto& candidate : candidates)
    if (exists(search, candidate)) return LaunchCommand{"explorer.exe", {platform::utf8_lossy(candidate)}};
  return std::nullopt;
}

// Tries three sources in order: names taken as they are, the search path, then the known install
// places for that program. The first hit wins, so a `docker` on PATH is preferred to one in an
// install folder.
std::expected<std::string, std::string> find_program_or_fail(std::string_view name, const EngineSearch& search) {
  // These come back without a check that the file exists, so a wrong absolute path succeeds here
  // and fails only when it is run. What counts as absolute follows the platform this is built for.
  if (name == "explorer.exe" || name == "open" || std::filesystem::path(std::string(name)).is_absolute())
    return std::string(name);
  // A name with a '/' is a path already and is not looked up on PATH. It still goes on to the
  // candidates below, as does any name when PATH is unset.
  if (name.find('/') == std::string_view::npos) {
    if (auto path = search.env->get("PATH"))
      if (auto found = platform::find_on_search_path(name, *path)) return *found;
  }
  for (const auto& candidate : engine_program_candidates(name, search))
    if (exists(search, candidate.string())) return candidate.string();
  return std::unexpected(fmt::format("`{}` was not found on this machine", name));
}

std::expected<std::string, std::string> find_program_or_fail(std::string_view name) {
  return find_program_or_fail(name, system_engine_search());
}

// Builds one sentence on the state and, unless the engine is ready, adds the first remedy. The
// checks go from command line to Compose to daemon to versions, and the first that fails names the
// problem: with both Compose and the daemon missing, only Compose is mentioned.
std::string describe_engine_report(const EngineReport& report) {
  // A report without an engine is named as Docker, so the sentences below always have a name to
  // use.
  const std::string name(engine_display_name(report.engine.value_or(EngineKind::docker)));
  std::string text;
  if (!report.cli) {
    text = "No container engine is installed. Zimbrel hands the finished deployment to Docker Compose, so one has to "
           "be on this machine.";
  } else if (!report.compose) {
    text = fmt::format("{} is installed, but `compose` is not.", name);
  } else if (!report.daemon) {
    text = fmt::format("{} is installed, but the daemon is not answering.", name);
  } else if (compose_too_old(report) || api_too_old(report)) {
    text = fmt::format("{} is installed, but too old.", name);
  } else {
    // Returns at once, so remedies in the report are not printed for a ready engine.
    return fmt::format("{} is ready.", name);
  }
  // Only the front remedy is printed, which is the primary one in a list made by remedies_for.
  // Without remedies the sentence stands alone.
  if (report.remedies.empty()) return text;
  const Remedy& first = report.remedies.front();
  text += fmt::format("\n\n{}: {}", first.title, first.body);
  // Each step starts on a new line indented by two spaces, and a command goes on the line after
  // its label, indented by four. The Colima remedy thus ends in "Start Colima.", "Or in a
  // terminal:" and, below that, "colima start".
  for (const auto& step : first.steps) {
    text += "\n  ";
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          // The visitor gets a const reference, so the type has to be decayed before is_same_v can
          // match it. The last branch takes whatever is left, today the Note; a new step type with
          // a `text` member would be printed there as plain text, and one without would not
          // compile.
          if constexpr (std::is_same_v<T, OpenUrl>) {
            text += fmt::format("{}: {}", s.label, s.url);
          } else if constexpr (std::is_same_v<T, CopyCommand>) {
            text += fmt::format("{}:\n    {}", s.label, s.command);
          } else if constexpr (std::is_same_v<T, RunInstaller>) {
            // Text cannot be clicked, so the installer's command line is printed in place of the
            // step's label.
            text += fmt::format("Install:\n    {}", installer_command_line(s.installer));
          } else if constexpr (std::is_same_v<T, StartEngine>) {
            text += s.label + ".";
          } else {
            text += s.text;
          }
        },
        step);
  }
  return text;
}

// Escape sequences are removed from the raw bytes first, so the conversion to UTF-8 sees only what
// remains.
std::string strip_ansi(std::string_view bytes) {
  return platform::utf8_lossy(platform::strip_escape_sequences(bytes));
}

}  // namespace zimbrel::core
