/*
 * Picks the container engine, Docker or Podman, that the process runs, remembers the pick, and
 * builds the commands that call it. A choice comes from the shared slot when it holds one, a hub's
 * own engine first; otherwise a search reads ZIMBREL_ENGINE, then tries Docker, then Podman, and
 * the result is stored for later callers. The search reaches the machine through the environment,
 * file test and version query in an EngineSearch. Command builders start from the chosen program,
 * put its folder on the child's PATH, and for a deployment also set the working folder and compose
 * options. Arguments must be in place before the steps that read them.
 */
#include "core/engine/engine.hpp"

#include <fmt/format.h>

#include "core/engine/compose_target.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/environment_names.hpp"
#include "platform/process_text.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// The one shared state of engine selection. `mutex` guards choice, hub and poisoned and is held
// just for short copies; `search` is taken first when both are needed, so taking them in the other
// order could deadlock.
struct EngineSlot {
  std::mutex mutex;
  std::mutex search;  // held through a search, so that one runs at a time
  std::optional<EngineChoice> choice;
  std::optional<HubEngine> hub;  // a hub's own engine, which wins over the choice
  bool poisoned = false;  // a copy failed while the lock was held: the slot is bypassed from then on
};

// The static is created on the first call, and the language makes that creation thread-safe.
EngineSlot& slot() {
  static EngineSlot s;
  return s;
}

char separator_of(HostFlavor flavor) { return flavor == HostFlavor::windows ? ';' : ':'; }

// A backslash is an ordinary character in a Unix file name, so it separates only under the Windows
// flavour.
bool is_separator(char c, HostFlavor flavor) { return c == '/' || (flavor == HostFlavor::windows && c == '\\'); }

// A path's components for comparison: empty and "." components make no difference.
std::vector<std::string> path_components(std::string_view path, HostFlavor flavor) {
  // "/usr//bin/./" and "/usr/bin" both give "/", "usr", "bin". A ".." is kept as a component and
  // is not resolved, and letter case counts.
  std::vector<std::string> parts;
  std::string current;
  bool rooted = !path.empty() && is_separator(path.front(), flavor);
  for (char c : path) {
    if (is_separator(c, flavor)) {
      if (!current.empty() && current != ".") parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty() && current != ".") parts.push_back(current);
  // The root marker keeps "/usr/bin" from comparing equal to the relative "usr/bin".
  if (rooted) parts.insert(parts.begin(), "/");
  return parts;
}

// The folder part of a program text; empty for a bare name.
std::string parent_folder(std::string_view program, HostFlavor flavor) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = program.size(); i-- > 0;)
    if (is_separator(program[i], flavor)) {
      cut = i;
      break;
    }
  if (cut == std::string_view::npos) return {};
  // For "/docker" the cut is at 0; returning the separator itself keeps the root folder distinct
  // from the empty text that means a bare name.
  if (cut == 0) return std::string(program.substr(0, 1));
  return std::string(program.substr(0, cut));
}

// Windows splits PATH at ";" outside double quotes, which group and are removed.
std::vector<std::string> split_windows_path(std::string_view value) {
  // The text `"C:\a;b";D:\c` gives `C:\a;b` and `D:\c`. Empty entries are kept, so an empty value
  // gives one empty entry, and a quote left open runs to the end of the value.
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

// Gives nothing when an entry cannot be written so that it reads back as the same entry: a double
// quote on Windows, or a colon on Unix, where PATH has no quoting. The caller then leaves PATH as
// it is.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries, HostFlavor flavor) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i > 0) joined.push_back(separator_of(flavor));
    if (flavor == HostFlavor::windows) {
      if (entry.find('"') != std::string::npos) return std::nullopt;
      if (entry.find(';') != std::string::npos) {
        // Quotes keep the semicolon inside one entry, the reverse of what split_windows_path does.
        joined += '"' + entry + '"';
        continue;
      }
    } else if (entry.find(':') != std::string::npos) {
      return std::nullopt;
    }
    joined += entry;
  }
  return joined;
}

// Joins path parts with the flavour's separator, whatever this build's own is.
fs::path join(const std::string& base, std::initializer_list<std::string_view> parts, HostFlavor flavor) {
  std::string joined = base;
  const char separator = flavor == HostFlavor::windows ? '\\' : '/';
  for (auto p : parts) {
    // A separator is added only where one is lacking, so `C:\` and `x` give `C:\x`. An empty base
    // gets none, which keeps the result relative instead of rooted.
    if (!joined.empty() && !is_separator(joined.back(), flavor)) joined.push_back(separator);
    joined += p;
  }
  return fs::path(joined);
}

std::string executable_name(std::string_view name, HostFlavor flavor) {
  return flavor == HostFlavor::windows ? std::string(name) + ".exe" : std::string(name);
}

// Whether the program is a file in a folder of PATH (an empty entry is the working folder).
bool on_search_path(std::string_view name, const EngineSearch& search) {
  const auto path = search.env->get("PATH");
  if (!path) return false;
  for (const auto& folder : platform::split_search_path(*path))
    if (search.is_file(fs::path(folder.empty() ? "." : folder) / name)) return true;
  return false;
}

// Docker is on PATH and nothing else could be chosen (no Podman, no other docker searched for):
// the choice is "docker" whether it answers "--version" or not, so it is not asked.
bool docker_alone(const EngineSearch& search) {
  // Both the file test and the environment are used below without another check, so a search
  // lacking either one is turned away here.
  if (search.flavor != HostFlavor::unix || !search.is_file || search.env == nullptr) return false;
  if (!on_search_path("docker", search) || on_search_path("podman", search)) return false;
  // A file in a candidate folder could win the search if the docker on PATH did not answer, so
  // finding one means the programs have to be asked after all.
  for (const std::string_view name : {"docker", "podman"})
    for (const auto& candidate : engine_program_candidates(name, search))
      if (search.is_file(candidate)) return false;
  return true;
}

// The order is the preference: the engine ZIMBREL_ENGINE names, then Docker, then Podman. A named
// engine that is not found does not end the search, which goes on to the usual order. When nothing
// answers, the bare "docker" is returned, so a caller gets a choice in every case and must not
// take it as proof that an engine works.
EngineChoice search_engine(const EngineSearch& search) {
  if (auto chosen = engine_from_environment(search)) return *chosen;
  if (docker_alone(search)) return EngineChoice{"docker", EngineKind::docker};
  if (auto docker = find_engine_program(EngineKind::docker, search)) return *docker;
  if (auto podman = find_engine_program(EngineKind::podman, search)) return *podman;
  return EngineChoice{"docker", EngineKind::docker};
}

}  // namespace

std::string_view engine_program_name(EngineKind kind) { return kind == EngineKind::docker ? "docker" : "podman"; }

std::string_view engine_display_name(EngineKind kind) { return kind == EngineKind::docker ? "Docker" : "Podman"; }

// Matches lower case only; engine_kind_from_environment lowers the user's text before it asks.
std::optional<EngineKind> engine_kind_named(std::string_view name) {
  if (name == "docker") return EngineKind::docker;
  if (name == "podman") return EngineKind::podman;
  return std::nullopt;
}

// `env` points at the platform's own environment object, which the search does not own.
EngineSearch system_engine_search() {
  EngineSearch search;
  search.env = &platform::system_environment();
#ifdef _WIN32
  search.flavor = HostFlavor::windows;
#else
  search.flavor = HostFlavor::unix;
#endif
  search.version_answer = program_version_reply;
  search.is_file = [](const fs::path& p) {
    // With the error code, a path that cannot be examined counts as no file instead of throwing
    // out of the search.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  return search;
}

EngineChoice selected_engine() { return selected_engine(system_engine_search()); }

// Looks in the slot, and searches only when it holds neither a hub's engine nor a choice. The
// answer is a copy, so the caller holds no lock while using it.
EngineChoice selected_engine(const EngineSearch& search) {
  auto& s = slot();
  const auto remembered = [&s]() -> std::optional<EngineChoice> {
    std::lock_guard lock(s.mutex);
    if (s.poisoned || (!s.choice && !s.hub)) return std::nullopt;
    try {
      // Copying the strings can throw when memory runs out; the slot is then marked poisoned, and
      // later calls search afresh instead of reading it.
      return s.hub ? s.hub->choice : *s.choice;
    } catch (...) {
      s.poisoned = true;
      throw;
    }
  };
  if (auto choice = remembered()) return *choice;
  // One search at a time: callers that come while it runs (a command's concurrent queries) take
  // its answer instead of asking every program again. The slot's own lock stays free meanwhile.
  std::lock_guard searching(s.search);
  // The second look is what lets a caller that waited for `searching` take the answer the previous
  // holder stored; without it each waiter would search again.
  if (auto choice = remembered()) return *choice;
  EngineChoice found = search_engine(search);
  // This stores nothing once the slot is poisoned, but the engine found is still returned to this
  // caller.
  remember_engine(found);
  return found;
}

// The value is trimmed and lowered, so " Podman " names Podman. Any word other than the two engine
// names counts the same as an unset variable.
std::optional<EngineKind> engine_kind_from_environment(const platform::Environment& env) {
  auto value = env.get("ZIMBREL_ENGINE");
  if (!value) return std::nullopt;
  std::string word(platform::trim_ascii(*value));
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return engine_kind_named(word);
}

std::optional<EngineChoice> engine_from_environment(const EngineSearch& search) {
  const auto kind = engine_kind_from_environment(*search.env);
  if (!kind) return std::nullopt;
  return find_engine_program(*kind, search);
}

std::optional<EngineChoice> find_engine_program(EngineKind kind, const EngineSearch& search) {
  auto program = find_program(engine_program_name(kind), search);
  if (!program) return std::nullopt;
  return EngineChoice{std::move(*program), kind};
}

// Asks the bare name first, so the program the system finds on PATH wins over the known install
// folders. The first program that answers ends the search, which use_hub_engine relies on to pair
// the answer with the program. `version_answer` and `is_file` must both be set.
std::optional<std::string> find_program(std::string_view name, const EngineSearch& search) {
  const std::string bare(name);
  if (search.version_answer(bare)) return bare;
  for (const auto& candidate : engine_program_candidates(name, search)) {
    // The file test comes first, so that no process is started for a candidate that is not there.
    if (!search.is_file(candidate)) continue;
    if (search.version_answer(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

// Lists places to look in order of preference; most are not checked for existence, which
// find_program does before it asks one. `search.env` must not be null.
std::vector<fs::path> engine_program_candidates(std::string_view name, const EngineSearch& search) {
  const auto& env = *search.env;
  const std::string exe = executable_name(name, search.flavor);
  std::vector<fs::path> candidates;
  if (search.flavor == HostFlavor::unix) {
    // Rancher Desktop puts its command-line tools in the home folder's .rd/bin.
    if (auto home = platform::home_folder(env)) candidates.push_back(join(home->string(), {".rd", "bin", exe}, search.flavor));
    return candidates;
  }
  const auto flavor = search.flavor;
  if (auto profile = env.get("USERPROFILE")) candidates.push_back(join(*profile, {".rd", "bin", exe}, flavor));
  std::vector<std::string> installs;
  for (const auto& folder : rancher_desktop_folders(search)) installs.push_back(folder.string());
  // exe_paths_in_dirs adds ".exe" itself, so it is given `name` and not `exe`, which would end in
  // "docker.exe.exe".
  for (auto& path : exe_paths_in_dirs(rancher_bin_dirs(installs), name)) candidates.emplace_back(std::move(path));
  if (auto program_files = env.get("ProgramFiles")) {
    // Both install folders are listed for either program name; a pair that does not exist, such as
    // podman.exe in Docker's folder, is dropped by the caller's file test.
    candidates.push_back(join(*program_files, {"Docker", "Docker", "resources", "bin", exe}, flavor));
    candidates.push_back(join("C:\\Program Files\\RedHat\\Podman", {exe}, flavor));
  }
  return candidates;
}

// The folder under LOCALAPPDATA comes before the one under ProgramFiles, and that order carries
// through to the candidates. An unset variable just leaves out its folder.
std::vector<fs::path> rancher_desktop_folders(const EngineSearch& search) {
  if (search.flavor != HostFlavor::windows) return {};
  const auto& env = *search.env;
  std::vector<std::string> installs;
  if (auto local = env.get("LOCALAPPDATA"))
    installs.push_back(join(*local, {"Programs", "Rancher Desktop"}, search.flavor).string());
  if (auto program_files = env.get("ProgramFiles"))
    installs.push_back(join(*program_files, {"Rancher Desktop"}, search.flavor).string());
  const std::vector<std::string> kept = keep_dirs_with_rancher_exe(installs, search);
  return {kept.begin(), kept.end()};
}

std::vector<std::string> join_names_onto_base(std::string_view base, const std::vector<std::string>& names) {
  std::vector<std::string> joined;
  for (const auto& name : names) joined.push_back(join(std::string(base), {name}, HostFlavor::windows).string());
  return joined;
}

// The doubled "resources" is part of the path: `C:\R` gives `C:\R\resources\resources\win32\bin`.
std::vector<std::string> rancher_bin_dirs(const std::vector<std::string>& install_folders) {
  std::vector<std::string> folders;
  for (const auto& folder : install_folders)
    folders.push_back(join(folder, {"resources", "resources", "win32", "bin"}, HostFlavor::windows).string());
  return folders;
}

std::vector<std::string> exe_paths_in_dirs(const std::vector<std::string>& folders, std::string_view program) {
  std::vector<std::string> paths;
  for (const auto& folder : folders)
    paths.push_back(join(folder, {executable_name(program, HostFlavor::windows)}, HostFlavor::windows).string());
  return paths;
}

// The input order is kept, and a search without a file test keeps no folder.
std::vector<std::string> keep_dirs_with_rancher_exe(const std::vector<std::string>& folders,
                                                    const EngineSearch& search) {
  std::vector<std::string> kept;
  for (const auto& folder : folders) {
    if (search.is_file && search.is_file(join(folder, {"Rancher Desktop.exe"}, HostFlavor::windows))) kept.push_back(folder);
  }
  return kept;
}

// Only looks for the file and never runs the program. A text with a folder part is tested as it
// stands; a bare name is looked up on PATH and gets its ".exe" here on Windows, so it is passed
// without one.
bool program_is_present(const std::string& program, const EngineSearch& search) {
  if (!search.is_file) return false;
  if (!parent_folder(program, search.flavor).empty()) return search.is_file(fs::path(program));
  return search.env != nullptr && on_search_path(executable_name(program, search.flavor), search);
}

// Each error text is written to follow "`docker --version` " in HubEngineError::message, which is
// why it starts with a lower-case verb and has no full stop.
VersionReply program_version_reply(const std::string& program) {
  // A program that does not answer within the limit counts as not answering: a wedged engine
  // must not hold every command at its start.
  platform::Command command(program, {"--version"});
  // This reads the command's arguments to tell what kind of work it is, so it must follow the line
  // that sets them.
  one_worker_for_a_query(command);
  command.in = platform::Stdio::null;
  command.own_process_group = true;
  platform::Limits limits{engine_limit(EngineWork::version), {}};
  // 1 << 20 bytes is 1 MiB, a sixteenth of engine_answer_limit.
  limits.max_output = std::size_t{1} << 20;
  auto output = platform::run_captured(std::move(command), limits);
  if (!output) {
    const platform::ProcessError& error = output.error();
    if (error.kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(fmt::format("did not answer within {}", limit_text(error.deadline)));
    if (error.kind == platform::ProcessError::Kind::start)
      return std::unexpected(fmt::format("could not be started: {}", error.text()));
    return std::unexpected(fmt::format("failed: {}", error.text()));
  }
  // A program that ran but exited with a failure still arrives as an output and not as an error,
  // so its status has to be checked separately.
  if (!output->status.success()) return std::unexpected(fmt::format("failed: {}", child_failure_text(*output)));
  return platform::utf8_lossy(output->out);
}

// For callers that need only the answer; the reason for a failure is dropped.
std::optional<std::string> program_version_answer(const std::string& program) {
  auto reply = program_version_reply(program);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// Replaces the choice and leaves the hub's engine alone, so a held hub still wins in
// selected_engine afterwards.
void remember_engine(const EngineChoice& choice) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  try {
    // An assignment that throws may leave the choice half written, so the slot is marked poisoned
    // before the error goes on.
    s.choice = choice;
  } catch (...) {
    s.poisoned = true;
    throw;
  }
}

// Reports the choice alone; an engine held for a hub is left to hub_engine.
std::optional<EngineChoice> remembered_engine() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.poisoned || !s.choice) return std::nullopt;
  return *s.choice;
}

// Clears both the choice and the hub's engine, so the next selected_engine searches again. A
// poisoned slot stays poisoned.
void forget_engine() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return;
  s.choice.reset();
  s.hub.reset();
}

std::string HubEngineError::message() const {
  const std::string_view made_with = engine_display_name(kind);
  if (const auto* preferred = std::get_if<Preferred>(&value))
    return fmt::format(
        "the hub in {} was made with {}, but ZIMBREL_ENGINE names {}; nothing was done. A hub runs on the engine it "
        "was made with: unset ZIMBREL_ENGINE, or set it to {}, for this hub",
        folder, made_with, engine_display_name(preferred->named), engine_program_name(kind));
  const auto& unanswered = std::get<Unanswered>(value);
  return fmt::format(
      "the hub in {} was made with {}, and `{} --version` {}; nothing was done. Its containers are {}'s, so no "
      "other engine stands in: `zimbrel doctor` checks the engine",
      folder, made_with, unanswered.program, unanswered.why, made_with);
}

// Settles the engine for a hub made with `kind`, without falling back to the other kind. An engine
// of that kind already in the slot is reused unasked; otherwise the program is searched for and
// kept as the hub's engine, which from then on wins over the general choice.
std::expected<EngineChoice, HubEngineError> use_hub_engine(EngineKind kind, const fs::path& folder,
                                                           const EngineSearch& search) {
  const auto refuse = [&](auto value) {
    return std::unexpected(HubEngineError{engine_folder_text(folder), kind, std::move(value)});
  };
  // This check comes before the slot is read, so a ZIMBREL_ENGINE naming the other kind is refused
  // even when a matching engine is already held. An unset or unknown value passes.
  if (const auto named = engine_kind_from_environment(*search.env); named && *named != kind)
    return refuse(HubEngineError::Preferred{*named});
  auto& s = slot();
  const auto keep = [&s](HubEngine held) {
    std::lock_guard lock(s.mutex);
    if (s.poisoned) return;
    try {
      s.hub = std::move(held);
    } catch (...) {
      s.poisoned = true;
      throw;
    }
  };
  if (const auto settled = [&s]() -> std::optional<EngineChoice> {
        std::lock_guard lock(s.mutex);
        if (s.poisoned) return std::nullopt;
        return s.hub ? std::optional(s.hub->choice) : s.choice;
      }();
      settled && settled->kind == kind) {
    // Kept only when no hub is held, because writing again would replace a stored version answer
    // with none.
    if (!hub_engine()) keep(HubEngine{*settled, std::nullopt});
    return *settled;
  }
  std::string answer;
  std::optional<HubEngineError::Unanswered> first_failure;
  // A copy of the search whose version query also records what it hears. Its lambda refers to
  // locals of this call, so the copy must not outlive it.
  EngineSearch asking = search;
  asking.version_answer = [&](const std::string& program) {
    VersionReply reply = search.version_answer(program);
    if (reply)
      answer = *reply;
    else if (!first_failure)
      first_failure = HubEngineError::Unanswered{program, reply.error()};
    // Only the first failure is recorded. find_program asks the bare name first, so the error
    // names `docker` or `podman` and not the last install folder tried.
    return reply;
  };
  auto program = find_program(engine_program_name(kind), asking);
  if (!program)
    return refuse(first_failure.value_or(HubEngineError::Unanswered{std::string(engine_program_name(kind)), "failed"}));
  EngineChoice choice{std::move(*program), kind};
  // `answer` belongs to this program, since the search stops at the first one that replies. The
  // choice is copied here because it is also returned.
  keep(HubEngine{choice, std::move(answer)});
  return choice;
}

std::expected<EngineChoice, HubEngineError> use_hub_engine(EngineKind kind, const fs::path& folder) {
  return use_hub_engine(kind, folder, system_engine_search());
}

std::optional<HubEngine> hub_engine() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::nullopt;
  return s.hub;
}

// Gives the PATH with the program's folder in front, or nothing when PATH should stay as it is: a
// bare name, a folder already listed, or an entry that cannot be written. For
// "/home/u/.rd/bin/docker" and a PATH of "/usr/bin" the result is "/home/u/.rd/bin:/usr/bin".
std::optional<std::string> path_with_program_folder(std::string_view program, const platform::Environment& env,
                                                    HostFlavor flavor) {
  const std::string folder = parent_folder(program, flavor);
  if (folder.empty()) return std::nullopt;
  const auto current = env.get("PATH");
  std::vector<std::string> entries;
  if (current) {
    entries = flavor == HostFlavor::windows ? split_windows_path(*current) : platform::split_search_path(*current);
  } else if (flavor == HostFlavor::windows) {
    entries.emplace_back();  // an unset PATH counts as one empty entry
  }
  // Comparing components instead of text makes an entry "/opt/bin/" match the folder "/opt/bin",
  // so it is not added twice.
  const auto wanted = path_components(folder, flavor);
  for (const auto& entry : entries)
    if (path_components(entry, flavor) == wanted) return std::nullopt;
  entries.insert(entries.begin(), folder);
  return join_search_path(entries, flavor);
}

platform::Command engine_command(const EngineChoice& choice) { return blocking_engine_command(choice.program); }

platform::Command blocking_engine_command(const std::string& program) {
  platform::Command command(program);
  const auto search = system_engine_search();
  if (auto path = path_with_program_folder(program, *search.env, search.flavor)) command.set_env("PATH", *path);
  return command;
}

// Can start a search, and with it "--version" runs, when the slot holds no engine yet.
platform::Command new_engine_command() { return blocking_engine_command(selected_engine().program); }

// An existing folder gives its canonical path with links resolved, so different routes to one
// folder give the same text. A folder that cannot be resolved falls back to a normalised absolute
// path, and as a last resort to the text as given.
std::string engine_folder_text(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (!ec) return canonical.string();
  auto absolute = fs::absolute(folder, ec);
  if (ec) return folder.string();
  return absolute.lexically_normal().string();
}

platform::Command engine_in_folder(const fs::path& folder, std::vector<std::string> args) {
  platform::Command command = engine_command(selected_engine());
  // The arguments go in before in_deployment_folder, which adds the compose options only when it
  // sees "compose" as the first one.
  command.args = std::move(args);
  in_deployment_folder(command, folder);
  command.in = platform::Stdio::null;
  return command;
}

// GOMAXPROCS limits how many threads run Go code at once, and both engines' command-line tools are
// Go programs. Only queries and version checks are limited, and a value the command already has is
// kept. The arguments must be set before the call.
platform::Command& one_worker_for_a_query(platform::Command& command) {
  const EngineWork work = engine_work(command.args);
  if (work != EngineWork::query && work != EngineWork::version) return command;
  if (command.env_value("GOMAXPROCS")) return command;
  return command.set_env("GOMAXPROCS", "1");
}

platform::Command& in_deployment_folder(platform::Command& command, const fs::path& folder) {
  const std::string text = engine_folder_text(folder);
  command.cwd = text;
  // Changing the working folder does not change PWD, so without this the child would inherit the
  // parent's value and could take the wrong folder for its own.
  command.set_env("PWD", text);
  // The deployment names its project and its compose file itself; a project, file, profile or env
  // file named in the user's environment would point compose at another deployment's containers
  // and volumes.
  for (std::string& name : platform::system_environment_names())
    if (name.starts_with("COMPOSE_")) command.unset_env(std::move(name));
  // Compose reads its project and file options before the subcommand, so "compose ps" becomes
  // "compose", the options, "ps". Other commands get none. A second call on the same command would
  // insert the options again.
  if (!command.args.empty() && command.args.front() == "compose") {
    std::vector<std::string> options = compose_target_options(text);
    command.args.insert(command.args.begin() + 1, options.begin(), options.end());
  }
  return command;
}

}  // namespace zimbrel::core
