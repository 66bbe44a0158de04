/*
 * Turns the engine report, its remedies and their enum values into the texts and JSON that callers
 * show or send, and judges from version texts whether Compose or the engine API is too old.
 * Version checks run from the raw text through parse_version_triple, which leans on
 * parse_decimal_u64, to the two too-old tests. Serialization is nested the same way: a report
 * serializes its remedies, and a remedy its steps. The functions work on their arguments alone and
 * share no state, so they can be called in any order.
 */
#include "core/engine/engine_report.hpp"

#include <charconv>

#include "platform/process_text.hpp"

namespace zimbrel::core {

using nlohmann::json;

// The switch has no default, so a compiler can warn when a new enumerator has no text. The return
// after it serves a value outside the enumerators, which a cast could produce; the functions below
// follow the same pattern.
std::string_view state_text(EngineState state) {
  switch (state) {
    case EngineState::ready: return "ready";
    case EngineState::missing: return "missing";
    case EngineState::no_compose: return "no-compose";
    case EngineState::no_daemon: return "no-daemon";
    case EngineState::too_old: return "too-old";
  }
  return "missing";
}

std::string_view brand_text(EngineBrand brand) {
  switch (brand) {
    case EngineBrand::docker_desktop: return "docker-desktop";
    case EngineBrand::colima: return "colima";
    case EngineBrand::orb_stack: return "orb-stack";
    case EngineBrand::rancher_desktop: return "rancher-desktop";
    case EngineBrand::podman_desktop: return "podman-desktop";
    case EngineBrand::native: return "native";
    case EngineBrand::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view platform_text(HostPlatform platform) {
  switch (platform) {
    case HostPlatform::macos: return "macos";
    case HostPlatform::windows: return "windows";
    case HostPlatform::linux: return "linux";
    case HostPlatform::other: return "other";
  }
  return "other";
}

std::string_view remedy_kind_text(RemedyKind kind) {
  switch (kind) {
    case RemedyKind::BrewColima: return "brew-colima";
    case RemedyKind::BrewComposePlugin: return "brew-compose-plugin";
    case RemedyKind::WingetRancherDesktop: return "winget-rancher-desktop";
  }
  return "brew-colima";
}

// The enumerator's own spelling, for messages; the JSON form uses the dashed text from
// remedy_kind_text, so the two are not interchangeable.
std::string_view remedy_kind_name(RemedyKind kind) {
  switch (kind) {
    case RemedyKind::BrewColima: return "BrewColima";
    case RemedyKind::BrewComposePlugin: return "BrewComposePlugin";
    case RemedyKind::WingetRancherDesktop: return "WingetRancherDesktop";
  }
  return "BrewColima";
}

std::string_view start_target_text(StartTarget target) {
  switch (target) {
    case StartTarget::colima: return "colima";
    case StartTarget::docker_desktop: return "docker-desktop";
    case StartTarget::orb_stack: return "orb-stack";
    case StartTarget::rancher_desktop: return "rancher-desktop";
    case StartTarget::podman_machine: return "podman-machine";
  }
  return "colima";
}

// The Podman text carries its article so that it reads well inside a sentence, which makes these
// names unfit as keys; start_target_text gives those.
std::string_view start_target_display_name(StartTarget target) {
  switch (target) {
    case StartTarget::colima: return "Colima";
    case StartTarget::docker_desktop: return "Docker Desktop";
    case StartTarget::orb_stack: return "OrbStack";
    case StartTarget::rancher_desktop: return "Rancher Desktop";
    case StartTarget::podman_machine: return "the Podman machine";
  }
  return "Colima";
}

// The brew lines are chained with &&, so a failed step ends the chain. Homebrew's Compose binary
// is linked into ~/.docker/cli-plugins because the Docker command line looks for plugins there,
// and ln -sfn replaces an existing link, so the line can be run again. The views point at string
// literals and stay valid for the whole run.
std::string_view installer_command_line(RemedyKind kind) {
  switch (kind) {
    case RemedyKind::BrewColima:
      return "brew install colima docker docker-compose && mkdir -p ~/.docker/cli-plugins && ln -sfn "
             "\"$(brew --prefix)/opt/docker-compose/bin/docker-compose\" ~/.docker/cli-plugins/docker-compose && "
             "colima start";
    case RemedyKind::BrewComposePlugin:
      return "brew install docker-compose && mkdir -p ~/.docker/cli-plugins && ln -sfn "
             "\"$(brew --prefix)/opt/docker-compose/bin/docker-compose\" ~/.docker/cli-plugins/docker-compose";
    case RemedyKind::WingetRancherDesktop:
      return "winget install -e --id SUSE.RancherDesktop --accept-package-agreements --accept-source-agreements";
  }
  // No installer stands behind an unknown value, so the answer is empty instead of some other
  // installer's command.
  return {};
}

HostPlatform current_platform() {
#if defined(_WIN32)
  return HostPlatform::windows;
#elif defined(__APPLE__)
  return HostPlatform::macos;
#elif defined(__linux__)
  return HostPlatform::linux;
#else
  return HostPlatform::other;
#endif
}

bool is_runnable_step(const RemedyStep& step) {
  return std::holds_alternative<RunInstaller>(step) || std::holds_alternative<StartEngine>(step);
}

// One leading "+" is dropped, so "+20" reads as 20, while "+" alone and "++20" give nothing.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Signs, spaces and letters are refused wherever they stand: "12a" is no number, rather than 12.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits, such as 18446744073709551616, is reported by from_chars as out of range
  // and gives nothing instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = platform::trim_ascii(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The suffix has to go before the split at dots: in "2.29.7-desktop.1" the third part would
  // otherwise be "7-desktop", which is unreadable and would count as patch 0. With no such
  // character found, the whole text stays.
  text = text.substr(0, text.find_first_of(" (-"));
  std::vector<std::string_view> parts;
  // A part is pushed before the end is tested, so even an empty text yields one empty part and
  // parts[0] below exists.
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  auto major = parse_decimal_u64(parts[0]);
  if (!major) return std::nullopt;
  VersionTriple triple{*major, 0, 0};
  // Minor and patch are read independently: "2.x.5" becomes 2.0.5. Parts after the third are
  // ignored.
  if (parts.size() > 1) triple.minor = parse_decimal_u64(parts[1]).value_or(0);
  if (parts.size() > 2) triple.patch = parse_decimal_u64(parts[2]).value_or(0);
  return triple;
}

bool compose_too_old(const EngineReport& report) {
  if (!report.compose_version) return false;
  auto v = parse_version_triple(*report.compose_version);
  // 2.19.9 is too old and 2.20.0 is not; 1.29 already fails on its major, and the patch plays no
  // part.
  return v && (v->major < 2 || (v->major == 2 && v->minor < 20));
}

bool api_too_old(const EngineReport& report) {
  if (!report.api_version) return false;
  auto v = parse_version_triple(*report.api_version);
  // 1.40 is too old, 1.41 is not, and any major from 2 up passes whatever its minor.
  return v && (v->major == 0 || (v->major == 1 && v->minor <= 40));
}

namespace {

// Both arms are made json so that the conditional has one type; an absent value becomes null,
// which keeps its key in the output.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json serialize_remedy_step(const RemedyStep& step) {
  return std::visit(
      [](const auto& s) -> json {
        using T = std::decay_t<decltype(s)>;
        json out = json::object();
        if constexpr (std::is_same_v<T, OpenUrl>) {
          out["kind"] = "open-url";
          out["label"] = s.label;
          out["url"] = s.url;
        } else if constexpr (std::is_same_v<T, CopyCommand>) {
          out["kind"] = "copy-command";
          out["label"] = s.label;
          out["command"] = s.command;
        } else if constexpr (std::is_same_v<T, RunInstaller>) {
          out["kind"] = "run-installer";
          out["label"] = s.label;
          out["installer"] = remedy_kind_text(s.installer);
        } else if constexpr (std::is_same_v<T, StartEngine>) {
          out["kind"] = "start-engine";
          out["label"] = s.label;
          out["target"] = start_target_text(s.target);
        } else {
          // Note is the alternative left over. A new kind of step would land here too, and would
          // fail to compile unless it has a text member, so give it its own branch above.
          out["kind"] = "note";
          out["text"] = s.text;
        }
        return out;
      },
      step);
}

json serialize_remedy(const Remedy& remedy) {
  // Started as an array so that a remedy without steps prints [] and not null.
  json steps = json::array();
  for (const auto& step : remedy.steps) steps.push_back(serialize_remedy_step(step));
  json out = json::object();
  out["title"] = remedy.title;
  out["body"] = remedy.body;
  out["steps"] = std::move(steps);
  out["primary"] = remedy.primary;
  return out;
}

// The same keys are written whatever the probe found, with null for absent values, so a reader can
// rely on their presence.
json serialize_engine_report(const EngineReport& report) {
  json remedies = json::array();
  for (const auto& remedy : report.remedies) remedies.push_back(serialize_remedy(remedy));
  json out = json::object();
  out["cli"] = report.cli;
  out["cli_version"] = optional_text(report.cli_version);
  out["compose"] = report.compose;
  out["compose_version"] = optional_text(report.compose_version);
  out["daemon"] = report.daemon;
  out["api_version"] = optional_text(report.api_version);
  out["memory"] = report.memory ? json(*report.memory) : json(nullptr);
  out["error"] = optional_text(report.error);
  out["engine"] = report.engine ? json(engine_program_name(*report.engine)) : json(nullptr);
  out["brand"] = brand_text(report.brand);
  out["platform"] = platform_text(report.platform);
  out["state"] = state_text(report.state);
  out["remedies"] = std::move(remedies);
  return out;
}

// Uses the same two key names as the full report, so a reader can treat both alike.
json serialize_engine_cli(bool found, const std::optional<std::string>& version) {
  json out = json::object();
  out["cli"] = found;
  out["cli_version"] = optional_text(version);
  return out;
}

}  // namespace zimbrel::core
