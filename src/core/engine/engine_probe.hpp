#pragma once

// Finds out which container engine this machine has and how healthy it is, judges it, and
// settles the process's engine choice on the engine that answered. Also the readers of version
// texts and release tags.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/engine/engine_report.hpp"

namespace zimbrel::core {

// What the probe looks at; the default one is this machine.
struct ProbeContext {
  EngineSearch search = system_engine_search();
  HostPlatform platform = current_platform();
  // The time every candidate's `info` query shares; each gets at least a second.
  std::chrono::milliseconds info_budget{5000};
  // Podman answers `info` itself, without a daemon, and asks the package manager which packages hold
  // its runtime and conmon: on Debian 12 that alone takes several seconds. A Podman candidate's query
  // gets at least this long.
  std::chrono::milliseconds podman_info_floor{30000};
};

EngineReport probe_engine(const ProbeContext& context);
EngineReport probe_engine();

// "docker is on this machine, but `docker --version` did not answer within 10s; Podman is used
// instead.": what the user is told of a program the probe went on without, `chosen` being the engine
// it settled on.
std::string unanswered_program_warning(const UnansweredProgram& program, std::optional<EngineKind> chosen);

EngineReport diagnose_engine(EngineReport report, const ProbeContext& context);
bool engine_is_usable(const EngineReport& report);

std::vector<EngineChoice> find_engine_programs(const std::vector<EngineKind>& kinds, const EngineSearch& search);

std::expected<nlohmann::json, std::string> run_engine_json(const EngineChoice& engine,
                                                           const std::vector<std::string>& arguments,
                                                           std::chrono::milliseconds deadline);
// The trimmed standard output of a successful run, when it is not empty.
std::optional<std::string> run_engine_text(const EngineChoice& engine, const std::vector<std::string>& arguments);

EngineBrand brand_from_info(const nlohmann::json& info);
// The brand of an engine whose daemon does not answer, from how it is installed and where its
// command line sends requests (`endpoint`: the daemon address, such as a unix socket URL).
EngineBrand brand_from_installation(EngineKind kind, const std::optional<std::string>& endpoint,
                                    HostPlatform platform, const EngineSearch& search);
// The daemon address the Docker command line uses: DOCKER_HOST, else its current context's.
std::optional<std::string> docker_endpoint(const EngineChoice& engine, const EngineSearch& search);

std::optional<std::int64_t> memory_from_info(const nlohmann::json& info);
std::optional<std::string> api_version_of(const nlohmann::json& version);

// The version in a tool's `--version` answer: the first word that, after an optional "v",
// begins with a digit; answered whole.
std::optional<std::string> version_word(std::string_view text);

struct ReleaseTag {
  std::vector<std::uint64_t> numbers;
  std::string suffix;
  friend bool operator==(const ReleaseTag&, const ReleaseTag&) = default;
};
std::optional<ReleaseTag> parse_release_tag(std::string_view text);

}  // namespace zimbrel::core
