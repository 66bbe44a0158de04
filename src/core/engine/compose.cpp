/*
 * Builds argument lists for compose commands, runs them, and derives project names and display
 * texts from folder paths. A single run is a batch of one: run_compose_all gives each run a
 * Collector, which stores the child's lines and forwards them to the run's callback, and
 * compose_result then turns exit status and stored text into output or an error. The argument
 * builders start nothing themselves. run_engine_quiet and compose_down_with_volumes go around the
 * collectors and start one child without a callback.
 */
#include "core/engine/compose.hpp"

#include <algorithm>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Collects a compose child's output: every standard output line, and the standard error lines
// that are not blank, each with a line end.
struct Collector {
  std::string out;
  std::string err;
  // Borrowed from the run, which must outlive the streaming.
  const ComposeProgress* progress = nullptr;

  // The line is cleaned before the blank test, so one that becomes blank by cleaning is dropped
  // too. A blank standard error line reaches neither the stored text nor the callback, while blank
  // standard output lines are kept because they belong to the result.
  void take(platform::OutputStream stream, std::string_view raw) {
    ComposeOutputLine line{platform::clean_output_line(raw), stream};
    if (stream == platform::OutputStream::err) {
      if (platform::trim_ascii(line.text).empty()) return;
      err += line.text;
      err += '\n';
    } else {
      out += line.text;
      out += '\n';
    }
    // Both a null pointer and an empty function mean that nobody listens; calling an empty
    // std::function would throw.
    if (progress != nullptr && *progress) (*progress)(line);
  }
};

platform::Command compose_command(ComposeArgs args, const fs::path& folder) {
  platform::Command command = engine_command(selected_engine());
  command.args = with_plain_output(std::move(args));
  in_deployment_folder(command, folder);
  // Compose stays in the terminal's process group, so Ctrl-C reaches it as it would reach a compose
  // run by hand; cancellation through the token ends it too.
  return command;
}

// Takes the collected text out of the collector on success, so it can be called once per run. The
// label serves only the text of a passed limit.
ComposeResult compose_result(const std::expected<platform::ExitStatus, platform::ProcessError>& status,
                             Collector& collected, std::string_view label) {
  if (!status) {
    if (status.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(engine_timeout_text(label, status.error().deadline));
    return std::unexpected(status.error().text());
  }
  // Standard error is left out on success, so warnings cannot mix with output that a caller
  // parses, such as the JSON of "ps".
  if (status->success()) return std::move(collected.out);
  // Standard error goes last, whatever order the lines arrived in, so the engine's complaint ends
  // the text.
  return std::unexpected(collected.out + collected.err);
}

// Both separators count on every platform, so a backslash in a POSIX folder name splits it as
// well.
bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Trailing separators go first: "/srv/My-Hub/" gives "My-Hub". A path of separators alone gives an
// empty name, and one without separators is returned whole.
std::string_view last_name(std::string_view path) {
  while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = path.size(); i-- > 0;)
    if (is_path_separator(path[i])) {
      cut = i;
      break;
    }
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Decodes one UTF-8 character; invalid bytes count as one character each.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The index must be inside the text. The lead byte gives the length and its low bits start the
  // value; each further byte adds six bits. For the bytes C4 B0 the length is 2, the start is 4,
  // and 4 * 64 + 0x30 is 0x130.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is taken as its lead byte alone, so nothing past the
  // end is read.
  if (i + length > text.size()) length = 1;
  char32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return cp;
}

}  // namespace

ComposeArgs with_plain_output(ComposeArgs args) {
  // These are options of compose itself, so they must stand before the subcommand: "compose up -d"
  // becomes "compose --ansi never --progress plain up -d". A list that does not begin with
  // "compose" passes unchanged.
  if (!args.empty() && args.front() == "compose")
    args.insert(args.begin() + 1, {"--ansi", "never", "--progress", "plain"});
  return args;
}

ComposeResult run_compose(ComposeArgs args, const fs::path& folder, const ComposeProgress& progress,
                          std::stop_token stop, ComposeLimit limit) {
  // A batch of one keeps limits, notices and error texts the same for single and parallel runs.
  std::vector<ComposeRun> runs;
  runs.push_back(ComposeRun{std::move(args), folder, progress, limit});
  auto results = run_compose_all(std::move(runs), std::move(stop));
  return std::move(results.front());
}

std::vector<ComposeResult> run_compose_all(std::vector<ComposeRun> runs, std::stop_token stop) {
  // Sized once and never grown, because the streaming callbacks below hold pointers to its
  // elements.
  std::vector<Collector> collectors(runs.size());
  std::vector<std::string> labels;
  std::vector<std::string> told;
  std::vector<platform::StreamedRun> streamed;
  streamed.reserve(runs.size());
  // Zero lets the first limit replace it. Limits of 5 and 20 minutes give 20 for the whole batch.
  // A run without a limit empties the value, and it stays empty for later runs, so the bounded
  // ones then have no deadline either.
  std::optional<std::chrono::milliseconds> longest = std::chrono::milliseconds::zero();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The label and the limit are read from the arguments here, before those are moved into the
    // command below.
    labels.push_back(engine_command_label(runs[i].args));
    const auto limit = runs[i].limit.value_or(engine_limit_for(runs[i].args));
    if (limit == no_engine_limit)
      longest.reset();
    else if (longest)
      longest = std::max(*longest, limit);
    // Runs of one kind at once (pulls of each image) are announced once.
    std::string notice = engine_limit_notice(labels.back(), limit);
    if (limit != no_engine_limit && limit_is_long(limit) && runs[i].progress &&
        std::find(told.begin(), told.end(), notice) == told.end()) {
      // The notice goes straight to the callback and not through the collector, so it never
      // becomes part of the run's result.
      runs[i].progress(ComposeOutputLine{notice, platform::OutputStream::err, true});
      told.push_back(std::move(notice));
    }
    // The callback stays in the vector of runs, which lives until this function returns, so the
    // pointer holds through the streaming.
    collectors[i].progress = &runs[i].progress;
    auto* collector = &collectors[i];
    platform::Command command = compose_command(std::move(runs[i].args), runs[i].folder);
    // A bounded run leads its own process group, so that a passed limit or a cancellation ends
    // compose's children too. A user's own run in the foreground stays in the terminal's group,
    // where Ctrl-C reaches it as it would reach a compose run by hand.
    command.own_process_group = limit != no_engine_limit;
    streamed.push_back(platform::StreamedRun{
        std::move(command),
        [collector](platform::OutputStream stream, std::string_view line) { collector->take(stream, line); }});
  }
  auto statuses = platform::run_streamed_all(std::move(streamed), platform::Limits{longest, std::move(stop)});
  std::vector<ComposeResult> results;
  results.reserve(runs.size());
  for (std::size_t i = 0; i < statuses.size(); ++i)
    results.push_back(compose_result(statuses[i], collectors[i], labels[i]));
  return results;
}

std::string compose_failure_text(std::span<const std::string> args, std::string_view failure) {
  // This view points into the failure text, so its end shows where the trailing white space
  // starts. For "a", a line end, " b" and two line ends it covers 4 of 6 characters, and the last
  // 2 are cut below.
  const std::string_view said = platform::trim_ascii(failure);
  if (said.find('\n') == std::string_view::npos) return std::string(said);
  // The lines keep their own indent; only the line ends after the last go.
  failure.remove_suffix(failure.size() - (said.data() + said.size() - failure.data()));
  return engine_command_label(args) + " failed:\n" + std::string(failure);
}

// A child that could not start, one that ran too long and one that exited non-zero all give false,
// so a caller that must tell them apart needs another runner.
bool run_engine_quiet(const fs::path& folder, const std::vector<std::string>& fixed_args, const std::string& one_more) {
  platform::Command command = engine_command(selected_engine());
  command.args = fixed_args;
  command.arg(one_more);
  in_deployment_folder(command, folder);
  auto output = run_engine_bounded(std::move(command));
  return output && output->status.success();
}

ComposeArgs compose_up_args() { return {"compose", "up", "-d"}; }
// Without "--no-deps" compose would also start the services this one depends on.
ComposeArgs compose_up_service_args(const std::string& service) {
  return {"compose", "up", "-d", "--no-deps", service};
}
ComposeArgs compose_down_args() { return {"compose", "down"}; }
// Unlike a plain "down", this deletes the project's volumes and the data in them.
ComposeArgs compose_down_volumes_args() { return {"compose", "down", "--volumes"}; }
ComposeArgs compose_pull_args() { return {"compose", "pull"}; }
ComposeArgs compose_pull_service_args(const std::string& service) { return {"compose", "pull", service}; }
ComposeArgs compose_stop_args() { return {"compose", "stop"}; }
ComposeArgs compose_ps_json_args() { return {"compose", "ps", "--format", "json"}; }

// The service goes last, after the options; without one, compose shows the logs of all services.
// With "--follow" the command does not end by itself while containers run, so it needs a caller
// that can stop it.
ComposeArgs compose_logs_args(const std::optional<std::string>& service, std::uint32_t lines, bool follow) {
  ComposeArgs args{"compose", "logs", "--tail", std::to_string(lines)};
  if (follow) args.emplace_back("--follow");
  if (service) args.push_back(*service);
  return args;
}

ComposeArgs compose_logs_default_args(const std::optional<std::string>& service, std::uint32_t lines) {
  return compose_logs_args(service, lines, false);
}

SuperuserInvocation compose_superuser_args(const std::string& service, const std::string& user,
                                           const std::string& password, const std::optional<std::string>& email,
                                           const std::vector<std::string>& command) {
  SuperuserInvocation invocation;
  invocation.args = {"compose", "exec", "-T"};
  // "-e" with a bare name makes compose take the value from its own environment. Each name
  // therefore has to be in both lists, and the caller must put the pairs into the child's
  // environment. The name is copied into the arguments before it is moved into the pair.
  const auto pass = [&](std::string name, const std::string& value) {
    invocation.args.emplace_back("-e");
    invocation.args.push_back(name);
    invocation.env.emplace_back(std::move(name), value);
  };
  pass("DJANGO_SUPERUSER_USERNAME", user);
  pass("DJANGO_SUPERUSER_PASSWORD", password);
  // Always passed: a user model that requires an e-mail address fails without one.
  pass("DJANGO_SUPERUSER_EMAIL", email.value_or(""));
  // Options must come before the service; everything after it is the command inside the container.
  invocation.args.push_back(service);
  invocation.args.insert(invocation.args.end(), command.begin(), command.end());
  return invocation;
}

ComposeArgs compose_command_args(std::string_view subcommand, std::span<const std::string> args) {
  ComposeArgs list{"compose", std::string(subcommand)};
  list.insert(list.end(), args.begin(), args.end());
  return list;
}

// The container is removed when it ends and gets no terminal, and dependencies are not started.
// The extra words follow the command, so they act as its arguments.
ComposeArgs compose_run_args(const std::string& service, const std::vector<std::string>& command,
                             const std::vector<std::string>& extra) {
  ComposeArgs args{"compose", "run", "--rm", "--no-deps", "-T", service};
  args.insert(args.end(), command.begin(), command.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// "My.Hub_1" gives "myhub_1" and "_-Web" gives "web". A folder name without an ASCII letter or
// digit gives an empty string, which callers must expect.
std::string compose_project_name(std::string_view folder) {
  const std::string_view name = last_name(folder);
  std::string lowered;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = next_code_point(name, i);
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (cp == 0x0130) {
      lowered += "i";  // capital I with dot lower-cases to i and a combining dot, which is dropped
    } else if (cp == 0x212A) {
      lowered += "k";  // the Kelvin sign lower-cases to k
    }
    // Every other character lower-cases to one outside ASCII, which the name drops.
  }
  // A project name has to begin with a letter or digit, so "_" and "-" are skipped until the first
  // of those and kept afterwards.
  std::string project;
  bool started = false;
  for (char c : lowered) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!started) {
      if (!letter_or_digit) continue;
      started = true;
    }
    if (letter_or_digit || c == '_' || c == '-') project.push_back(c);
  }
  return project;
}

std::string folder_display_name(std::string_view folder) { return std::string(last_name(folder)); }

std::string strip_verbatim_prefix(std::string_view path) {
  const std::string text(path);
  // Text that is not valid UTF-8 is returned as it came, as is anything shorter than the four
  // characters of the prefix.
  if (path.size() < 4 || platform::utf8_lossy(path) != path) return text;
  if (path.starts_with("\\\\?\\UNC\\")) {
    // The prefix is 8 characters long, and the two leading backslashes are put back:
    // \\?\UNC\server\share becomes \\server\share. The classic Windows path limit is 260
    // characters with the terminator, so a plain form of 260 or more keeps its prefix.
    std::string plain = "\\\\" + std::string(path.substr(8));
    return plain.size() < 260 ? plain : text;
  }
  if (path.starts_with("\\\\?\\") && path.size() >= 6) {
    const char drive = path[4];
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    // Only a drive path has a plain form, so \\?\C:\hub becomes C:\hub, while a volume name keeps
    // its prefix.
    if (letter && path[5] == ':') {
      std::string plain(path.substr(4));
      return plain.size() < 260 ? plain : text;
    }
  }
  return text;
}

std::expected<void, std::string> compose_down_with_volumes(const fs::path& folder) {
  platform::Command command = new_engine_command();
  command.args = {"compose", "down", "--volumes", "--remove-orphans"};
  // A folder whose compose file was never written (a creation that ended after its hub or engine
  // was accepted) is taken down by its project name alone.
  in_deployment_folder(command, folder);
  auto output = run_engine_child(command, engine_limit(EngineWork::stop));
  if (!output) return std::unexpected("Could not run docker: " + engine_run_error_text(command, output.error()));
  if (output->status.success()) return {};
  // The engine's own words are the error when it printed some; a fixed sentence stands in when
  // standard error is blank, so the error is never empty.
  const std::string err = platform::utf8_lossy(output->err);
  const auto trimmed = platform::trim_ascii(err);
  if (trimmed.empty()) return std::unexpected(std::string("docker compose exited with an error."));
  return std::unexpected(std::string(trimmed));
}

bool folder_is_removable(const fs::path& folder, const std::optional<fs::path>& profile_folder) {
  const auto named = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      const auto text = part.string();
      // With these parts left out, "/srv/./hub/" and "/srv/hub" give the same list.
      if (text.empty() || text == "." || text == "/" || part == p.root_name()) continue;
      parts.push_back(text);
    }
    return parts;
  };
  // The lists have lost the leading slash, so "/home/ann" and "home/ann" look alike; comparing
  // absoluteness keeps them apart. The comparison is by text and does not look at the disk.
  const auto components = named(folder);
  if (profile_folder && named(*profile_folder) == components &&
      folder.is_absolute() == profile_folder->is_absolute())
    return false;
  // "/srv/hub" has two names and passes; "/srv" has one and the root none, so both are refused.
  return components.size() >= 2;
}

std::vector<std::string> collect_display_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& p : paths) texts.push_back(platform::utf8_lossy(p.string()));
  return texts;
}

}  // namespace zimbrel::core
