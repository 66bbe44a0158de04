#pragma once

// What the engine doctor learns about this machine's container engine, the remedies it offers,
// the minimum versions, and the JSON form of all of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"

namespace zimbrel::core {

enum class EngineState { ready, missing, no_compose, no_daemon, too_old };
enum class EngineBrand { docker_desktop, colima, orb_stack, rancher_desktop, podman_desktop, native, unknown };
enum class HostPlatform { macos, windows, linux, other };
enum class RemedyKind { BrewColima, BrewComposePlugin, WingetRancherDesktop };
enum class StartTarget { colima, docker_desktop, orb_stack, rancher_desktop, podman_machine };

// The JSON texts: "no-daemon", "orb-stack", "brew-colima", "podman-machine" and so on.
std::string_view state_text(EngineState state);
std::string_view brand_text(EngineBrand brand);
std::string_view platform_text(HostPlatform platform);
std::string_view remedy_kind_text(RemedyKind kind);
std::string_view start_target_text(StartTarget target);
// How a kind is named in messages: "BrewColima", "BrewComposePlugin", "WingetRancherDesktop".
std::string_view remedy_kind_name(RemedyKind kind);
// "Colima", "Docker Desktop", "OrbStack", "Rancher Desktop", "the Podman machine".
std::string_view start_target_display_name(StartTarget target);
// The shell command line an installer stands for, as a person would type it.
std::string_view installer_command_line(RemedyKind kind);

// The platform this program is built for.
HostPlatform current_platform();

struct OpenUrl {
  std::string label;
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct CopyCommand {
  std::string label;
  std::string command;
  friend bool operator==(const CopyCommand&, const CopyCommand&) = default;
};
struct RunInstaller {
  std::string label;
  RemedyKind installer = RemedyKind::BrewColima;
  friend bool operator==(const RunInstaller&, const RunInstaller&) = default;
};
struct StartEngine {
  std::string label;
  StartTarget target = StartTarget::colima;
  friend bool operator==(const StartEngine&, const StartEngine&) = default;
};
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
using RemedyStep = std::variant<OpenUrl, CopyCommand, RunInstaller, StartEngine, Note>;

struct Remedy {
  std::string title;
  std::string body;
  std::vector<RemedyStep> steps;
  bool primary = false;
  friend bool operator==(const Remedy&, const Remedy&) = default;
};

// True when the step is one the program can carry out itself (an installer or an engine start).
bool is_runnable_step(const RemedyStep& step);

// A program of an engine that is on this machine but did not answer "--version", while no program
// of its engine did: the probe went on without it.
struct UnansweredProgram {
  std::string program;
  EngineKind kind = EngineKind::docker;
  std::string why;      // as VersionReply words it, or the failed `info`'s error
  bool daemon = false;  // `--version` answered, its daemon's `info` did not
  friend bool operator==(const UnansweredProgram&, const UnansweredProgram&) = default;
};

struct EngineReport {
  bool cli = false;
  std::optional<std::string> cli_version;
  bool compose = false;
  std::optional<std::string> compose_version;
  bool daemon = false;
  std::optional<std::string> api_version;
  std::optional<std::int64_t> memory;
  std::optional<std::string> error;
  std::optional<EngineKind> engine;
  EngineBrand brand = EngineBrand::unknown;
  HostPlatform platform = current_platform();
  EngineState state = EngineState::missing;
  std::vector<Remedy> remedies;
  std::vector<UnansweredProgram> unanswered;  // not part of the JSON form
  friend bool operator==(const EngineReport&, const EngineReport&) = default;
};

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const VersionTriple&, const VersionTriple&) = default;
};

// "v2.29.7-desktop.1" reads as 2.29.7; missing or unreadable minor and patch count as 0; no major,
// no version.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
// An unsigned decimal number of at most 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Compose below 2.20; an absent or unreadable version is not too old.
bool compose_too_old(const EngineReport& report);
// Engine API 1.40 or older; an absent or unreadable version is not too old.
bool api_too_old(const EngineReport& report);

// The JSON forms; objects print their keys in ascending byte order.
nlohmann::json serialize_remedy_step(const RemedyStep& step);
nlohmann::json serialize_remedy(const Remedy& remedy);
nlohmann::json serialize_engine_report(const EngineReport& report);
// A tool's presence and version: {"cli": found, "cli_version": version or null}.
nlohmann::json serialize_engine_cli(bool found, const std::optional<std::string>& version);

}  // namespace zimbrel::core
