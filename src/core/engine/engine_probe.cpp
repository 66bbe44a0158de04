/*
 * Finds out which engine this machine can use and in what condition it is. probe_engine picks the
 * candidates, asks their daemons for "info" until one answers, remembers the engine it settled on,
 * then collects the versions, brand and memory for the report. diagnose_engine comes last, since
 * it derives the state and the remedies from those fields. Failed queries become empty fields or
 * error texts, so a report comes back even when no engine is found. The parsing helpers work on
 * text or JSON alone and start no child.
 */
#include "core/engine/engine_probe.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/engine/docker.hpp"
#include "core/engine/remedy.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The queries without a deadline of their own still get one, so that a hung plugin cannot hold
// the command forever.
constexpr milliseconds text_query_deadline{20000};
constexpr milliseconds version_deadline{5000};
constexpr milliseconds endpoint_deadline{3000};

// Changes A to Z only, so the result does not depend on the locale and bytes of UTF-8 text pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

std::string lower_text_at(const nlohmann::json& document, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  // at() throws on a missing path, so presence is tested first. A missing or non-string value
  // reads as empty text, which matches none of the brand tests.
  if (!document.contains(at)) return {};
  const auto& value = document.at(at);
  return value.is_string() ? ascii_lower(value.get<std::string>()) : std::string();
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One probe step under its deadline. The probe is what `zimbrel doctor` shows, so a step that does
// not answer says only which engine command it was and how long it had.
std::expected<CapturedOutput, std::string> probe_run(platform::Command command, milliseconds deadline) {
  // Built before the command is moved into the run below, which leaves its arguments unusable.
  const std::string label = engine_command_label(command.args);
  auto output = run_engine_child(std::move(command), deadline);
  if (!output) {
    if (output.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(engine_silence_text(label, output.error().deadline));
    return std::unexpected(output.error().text());
  }
  return std::move(*output);
}

std::optional<std::int64_t> int64_at(const nlohmann::json& document, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!document.contains(at)) return std::nullopt;
  const auto& value = document.at(at);
  // Must come before the test for integers, which is true for unsigned numbers as well. A value
  // above the int64 maximum gives nothing instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool folder_exists(const std::filesystem::path& path) {
  // With an error code the test does not throw; a path that cannot be read counts as no folder.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Keeps the order of `kinds`; a kind whose program is not found leaves no entry, so positions need
// not match.
std::vector<EngineChoice> find_engine_programs(const std::vector<EngineKind>& kinds, const EngineSearch& search) {
  std::vector<EngineChoice> found;
  for (auto kind : kinds)
    if (auto choice = find_engine_program(kind, search)) found.push_back(std::move(*choice));
  return found;
}

// Three failures end in an error text: the child did not run or finish in time, it exited with a
// failure, or its output is not JSON.
std::expected<nlohmann::json, std::string> run_engine_json(const EngineChoice& engine,
                                                           const std::vector<std::string>& arguments,
                                                           milliseconds deadline) {
  platform::Command command = engine_command(engine);
  for (const auto& a : arguments) command.arg(a);
  auto output = probe_run(std::move(command), deadline);
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) return std::unexpected(child_failure_text(*output));
  auto document = records::parse_json_value(output->out);
  if (!document) return std::unexpected(document.error().to_string());
  return std::move(*document);
}

// Unlike run_engine_json it gives no reason: a failed run and an answer of nothing but blanks both
// come back as nothing.
std::optional<std::string> run_engine_text(const EngineChoice& engine, const std::vector<std::string>& arguments) {
  platform::Command command = engine_command(engine);
  for (const auto& a : arguments) command.arg(a);
  auto output = probe_run(std::move(command), text_query_deadline);
  if (!output || !output->status.success()) return std::nullopt;
  const std::string text(platform::trim_ascii(platform::utf8_lossy(output->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

// The order of the tests decides when several match. The product names come first, the "host"
// object, which Podman's info has and Docker's lacks, comes next, and the short "rd" in the server
// version is left until late because it is the weakest sign. An info with a name or system that
// matches none is native; one with neither is unknown.
EngineBrand brand_from_info(const nlohmann::json& info) {
  const std::string name = lower_text_at(info, "/Name");
  const std::string system = lower_text_at(info, "/OperatingSystem");
  const std::string kernel = lower_text_at(info, "/KernelVersion");
  const std::string server = lower_text_at(info, "/ServerVersion");
  if (has(system, "docker desktop")) return EngineBrand::docker_desktop;
  if (has(name, "colima") || has(system, "colima")) return EngineBrand::colima;
  if (has(name, "orbstack") || has(kernel, "orbstack")) return EngineBrand::orb_stack;
  if (has(name, "rancher") || has(system, "rancher")) return EngineBrand::rancher_desktop;
  if (info.is_object() && info.contains("host")) return EngineBrand::podman_desktop;
  if (has(server, "rd")) return EngineBrand::rancher_desktop;
  if (!name.empty() || !system.empty()) return EngineBrand::native;
  return EngineBrand::unknown;
}

EngineBrand brand_from_installation(EngineKind kind, const std::optional<std::string>& endpoint,
                                    HostPlatform platform, const EngineSearch& search) {
  if (kind == EngineKind::podman)
    return platform == HostPlatform::linux ? EngineBrand::native : EngineBrand::podman_desktop;
  // The address the command line talks to names the product that serves it.
  if (endpoint) {
    const std::string where = ascii_lower(*endpoint);
    if (has(where, "colima")) return EngineBrand::colima;
    if (has(where, "orbstack")) return EngineBrand::orb_stack;
    if (has(where, "/.rd/")) return EngineBrand::rancher_desktop;
    if (has(where, "/.docker/run/") || has(where, "/.docker/desktop/") || has(where, "dockerdesktop"))
      return EngineBrand::docker_desktop;
  }
  if (auto home = platform::home_folder(*search.env); home && folder_exists(*home / ".rd"))
    return EngineBrand::rancher_desktop;
  if (!rancher_desktop_folders(search).empty()) return EngineBrand::rancher_desktop;
  const std::string program_files = search.env->get("ProgramFiles").value_or("C:\\Program Files");
  std::string docker_folder = program_files;
  // ProgramFiles may or may not end in a separator; one is added only when it is absent, so both
  // spellings lead to the same folder.
  if (!docker_folder.empty() && docker_folder.back() != '\\' && docker_folder.back() != '/') docker_folder += '\\';
  docker_folder += "Docker\\Docker";
  if (search.flavor == HostFlavor::windows && folder_exists(docker_folder)) return EngineBrand::docker_desktop;
  // A Linux daemon that is not one of the desktop products is the distribution's own.
  if (platform == HostPlatform::linux) return EngineBrand::native;
  return EngineBrand::unknown;
}

std::optional<std::string> docker_endpoint(const EngineChoice& engine, const EngineSearch& search) {
  // DOCKER_HOST overrides the context of the docker command line, so when it is set no child is
  // run.
  if (auto host = search.env->non_empty("DOCKER_HOST")) return host;
  auto answer = run_engine_json(engine, {"context", "inspect", "--format", "{{json .Endpoints.docker.Host}}"},
                                endpoint_deadline);
  if (!answer || !answer->is_string()) return std::nullopt;
  return answer->get<std::string>();
}

// Docker reports the total at the top level, Podman under "host"; the first that holds a usable
// integer wins.
std::optional<std::int64_t> memory_from_info(const nlohmann::json& info) {
  if (auto total = int64_at(info, "/MemTotal")) return total;
  return int64_at(info, "/host/memTotal");
}

std::optional<std::string> api_version_of(const nlohmann::json& version) {
  // The server's version is preferred, as it is the side that serves the requests; the client's is
  // a fallback. Both spellings of the key are tried for each.
  for (const char* pointer : {"/Server/ApiVersion", "/Server/APIVersion", "/Client/APIVersion", "/Client/ApiVersion"}) {
    const nlohmann::json::json_pointer at(pointer);
    if (version.contains(at) && version.at(at).is_string()) return version.at(at).get<std::string>();
  }
  return std::nullopt;
}

// Returns the first word that starts with a digit, or with "v" and a digit. In "Docker version
// 24.0.7, build abc" the word "version" fails because an "e" follows its "v", and "24.0.7," comes
// back as "24.0.7". A leading "v" is kept in the result.
std::optional<std::string> version_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    std::string_view rest = word;
    if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') return std::string(word);
  }
  return std::nullopt;
}

// Splits at "-" and "." into leading numbers and a suffix: "2.20.3-desktop.1" gives 2, 20, 3 and
// "desktop-1". The suffix is joined with "-" whatever separator stood there.
std::optional<ReleaseTag> parse_release_tag(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Runs one step past the last character so that the final segment is pushed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '.') {
      segments.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  ReleaseTag tag;
  std::vector<std::string_view> suffix;
  for (auto segment : segments) {
    // Once a segment is no number, all later ones belong to the suffix, even numeric ones such as
    // the 1 in "desktop.1".
    if (suffix.empty())
      if (auto number = parse_decimal_u64(segment)) {
        tag.numbers.push_back(*number);
        continue;
      }
    suffix.push_back(segment);
  }
  // A text that does not begin with a number, such as "desktop-1", is no release tag.
  if (tag.numbers.empty()) return std::nullopt;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (i > 0) tag.suffix += '-';
    tag.suffix += suffix[i];
  }
  return tag;
}

// Holds exactly when diagnose_engine would set ready; a change to the conditions of one belongs in
// the other too.
bool engine_is_usable(const EngineReport& report) {
  return report.cli && report.compose && report.daemon && !compose_too_old(report) && !api_too_old(report);
}

// The first unmet need sets the state, in the order in which a user has to fix them: without a
// program, nothing can be said of compose or the daemon. Versions are compared only once all three
// are there.
EngineReport diagnose_engine(EngineReport report, const ProbeContext& context) {
  report.platform = context.platform;
  if (!report.cli)
    report.state = EngineState::missing;
  else if (!report.compose)
    report.state = EngineState::no_compose;
  else if (!report.daemon)
    report.state = EngineState::no_daemon;
  else if (compose_too_old(report) || api_too_old(report))
    report.state = EngineState::too_old;
  else
    report.state = EngineState::ready;
  const HostTools tools = host_tools(context.platform, context.search);
  // With no engine found, the remedies are those for Docker.
  report.remedies = remedies_for(report.state, report.brand, report.engine.value_or(EngineKind::docker),
                                 context.platform, tools, context.search);
  return report;
}

std::string unanswered_program_warning(const UnansweredProgram& program, std::optional<EngineKind> chosen) {
  std::string text =
      program.daemon
          ? fmt::format("{} is on this machine, but its daemon did not answer: {}", program.program, program.why)
          : fmt::format("{} is on this machine, but `{} --version` {}", program.program, program.program, program.why);
  // Names the replacement only when it is of another kind; a warning about the chosen kind ends
  // after the reason.
  if (chosen && *chosen != program.kind) return text + fmt::format("; {} is used instead.", engine_display_name(*chosen));
  return text + ".";
}

EngineReport probe_engine(const ProbeContext& context) {
  EngineReport report;
  // A hub's own engine is the one probed: it answered "--version" already, and no other stands in.
  const std::optional<HubEngine> held = hub_engine();
  // Drops the choice of an earlier probe, so that this one searches afresh and can settle on
  // another engine.
  if (!held) forget_engine();

  // The search runs each candidate with "--version"; its answer is the CLI's version, not asked again.
  // Each program is asked once, even when the engine ZIMBREL_ENGINE names is searched for again.
  std::map<std::string, VersionReply> replies;
  std::vector<UnansweredProgram> unanswered;
  EngineKind asking = EngineKind::docker;
  EngineSearch search = context.search;
  // Wraps the caller's search to record what it learns. It captures locals by reference, so
  // `search` must not outlive this call.
  search.version_answer = [&](const std::string& program) {
    if (const auto asked = replies.find(program); asked != replies.end()) return asked->second;
    VersionReply reply = context.search.version_answer(program);
    // A candidate that is not installed is no news; a failure is noted only for a program that is
    // really there.
    if (!reply && program_is_present(program, context.search))
      unanswered.push_back(UnansweredProgram{program, asking, reply.error()});
    replies.emplace(program, reply);
    return reply;
  };
  const auto find = [&](EngineKind kind) {
    // Set before the search, since the wrapper above files a silent program under this kind.
    asking = kind;
    return find_engine_program(kind, search);
  };
  std::vector<EngineChoice> candidates;
  if (held) {
    candidates.push_back(held->choice);
    // Puts the hub's answer where the version lookup below expects it, which saves a second
    // "--version" run.
    if (held->version_answer) replies.emplace(held->choice.program, *held->version_answer);
  } else {
    std::optional<EngineChoice> preferred;
    // If the named engine is not found, both kinds are tried after all, Docker first; `replies`
    // then answers for the programs asked already.
    if (const auto named = engine_kind_from_environment(*context.search.env)) preferred = find(*named);
    if (preferred)
      candidates.push_back(std::move(*preferred));
    else
      for (const EngineKind kind : {EngineKind::docker, EngineKind::podman})
        if (auto found = find(kind)) candidates.push_back(std::move(*found));
  }
  if (candidates.empty()) {
    // Nothing to ask further; the programs that are present but silent are still reported.
    report.unanswered = std::move(unanswered);
    return diagnose_engine(std::move(report), context);
  }

  // One budget covers all the "info" calls together instead of starting anew for each candidate.
  const auto budget_end = Clock::now() + context.info_budget;
  std::optional<nlohmann::json> info;
  std::optional<std::string> first_error;
  // The engines whose daemon did not answer before one did: named, since another is used.
  std::vector<UnansweredProgram> silent_daemons;
  // Points into `candidates`, which must not change from here on. The first candidate stays the
  // engine when no daemon answers.
  const EngineChoice* engine = &candidates.front();
  for (const auto& candidate : candidates) {
    auto left = std::chrono::duration_cast<milliseconds>(budget_end - Clock::now());
    const milliseconds floor = candidate.kind == EngineKind::podman ? context.podman_info_floor : milliseconds(1000);
    // The floor keeps a slow first engine from starving the second: if Docker used up the budget,
    // `left` is zero or negative and Podman still gets podman_info_floor. Docker's own floor is 1
    // s.
    auto answer = run_engine_json(candidate, {"info", "--format", "{{json .}}"}, std::max(left, floor));
    if (answer) {
      info = std::move(*answer);
      engine = &candidate;
      break;
    }
    silent_daemons.push_back(UnansweredProgram{candidate.program, candidate.kind, answer.error(), true});
    // The first error is kept because it belongs to the first candidate, the engine reported when
    // none answers.
    if (!first_error) first_error = std::move(answer.error());
  }
  // Silent daemons are listed as passed over only when another one answered; otherwise
  // report.error carries the reason.
  if (info) unanswered.insert(unanswered.end(), silent_daemons.begin(), silent_daemons.end());
  remember_engine(*engine);

  // Without an info document the brand is worked out from the installation; the endpoint is asked
  // for Docker only, as the Podman branch does not use it.
  report.brand = info ? brand_from_info(*info)
                      : brand_from_installation(engine->kind,
                                                engine->kind == EngineKind::docker
                                                    ? docker_endpoint(*engine, context.search)
                                                    : std::nullopt,
                                                context.platform, context.search);
  report.cli = true;
  report.engine = engine->kind;
  // A program of the engine settled on answered; the others of its engine say nothing of it.
  std::erase_if(unanswered, [engine](const UnansweredProgram& u) { return u.kind == engine->kind; });
  report.unanswered = std::move(unanswered);
  // The run in the other branch is needed when a hub's engine was settled on without its answer
  // being kept.
  if (const auto answered = replies.find(engine->program); answered != replies.end() && answered->second)
    report.cli_version = version_word(platform::trim_ascii(*answered->second));
  else if (auto answer = run_engine_text(*engine, {"--version"}))
    report.cli_version = version_word(*answer);
  // "--short" prints the bare version. If that fails, the long form is tried and the version
  // picked out of its sentence; compose counts as present when either prints something.
  if (auto answer = run_engine_text(*engine, {"compose", "version", "--short"})) {
    report.compose = true;
    report.compose_version = std::move(answer);
  } else if (auto long_answer = run_engine_text(*engine, {"compose", "version"})) {
    report.compose = true;
    report.compose_version = version_word(*long_answer);
  }
  if (info) {
    report.daemon = true;
    report.memory = memory_from_info(*info);
    // Asked only after the daemon answered "info", so a dead daemon does not cost another
    // deadline. A failure here leaves the API version empty and the daemon still counts as
    // running.
    if (auto version = run_engine_json(*engine, {"version", "--format", "{{json .}}"}, version_deadline))
      report.api_version = api_version_of(*version);
  } else {
    report.error = std::move(first_error);
  }
  return diagnose_engine(std::move(report), context);
}

EngineReport probe_engine() { return probe_engine(ProbeContext{}); }

}  // namespace zimbrel::core
