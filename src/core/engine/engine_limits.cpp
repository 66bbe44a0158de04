/*
 * Turns an engine argument list into a kind of work, the kind into a time limit, and the limit
 * into the texts users read. engine_limit_for chains the first two steps, and the label functions
 * read the same subcommand as the classification, so a message names the command whose limit
 * applied. Nothing here runs a child or enforces a limit. The functions keep no state, and the
 * limits returned by engine_limit and git_limit pass through capped.
 */
#include "core/engine/engine_limits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/environment.hpp"

namespace zimbrel::core {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::uintmax_t mebibyte = std::uintmax_t{1} << 20;

// The test build lets its tests shorten every limit, so that a child that never answers is given
// up on in seconds.
milliseconds capped(milliseconds limit) {
#ifdef ZIMBREL_TEST_HOOKS
  // The cap can shorten a limit but not lengthen it: under a cap of 60 s, a 10 s limit stays 10 s.
  if (const auto cap = platform::system_environment().positive_seconds("ZIMBREL_TEST_CHILD_LIMIT_SECONDS"))
    return std::min<milliseconds>(limit, *cap);
#endif
  return limit;
}

// Partial MiB are dropped: 5.5 MiB on a base of 10 min gives 10 min 5 s.
milliseconds scaled(milliseconds base, std::uintmax_t bytes) {
  // One second per MiB: far below what a disk and the engine carry, far above nothing at all.
  const std::uintmax_t whole = bytes / mebibyte;
  // One week, 604800 s. Bounding the count before the signed cast keeps a huge byte count from
  // overflowing the duration.
  const std::uintmax_t cap = static_cast<std::uintmax_t>(std::chrono::duration_cast<seconds>(hours(24 * 7)).count());
  return base + seconds(static_cast<seconds::rep>(std::min(whole, cap)));
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The options of "compose" itself that take a value as the next argument.
bool compose_option_takes_value(std::string_view option) {
  return is_one_of(option, {"--ansi", "--progress", "-p", "--project-name", "-f", "--file", "--project-directory",
                            "--env-file", "--profile", "--parallel"});
}

// The compose subcommand: the first argument after "compose" that is neither an option nor its value.
std::string_view compose_subcommand(std::span<const std::string> args) {
  // Starts at 1 because args[0] is "compose" itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!a.starts_with('-')) return a;
    // In "compose -f a.yml up" the value a.yml must be skipped, or it would be taken for the
    // subcommand; "--file=a.yml" carries its value and skips nothing. An option missing from the
    // list above is treated as a bare flag.
    if (a.find('=') == std::string_view::npos && compose_option_takes_value(a)) ++i;
  }
  // No subcommand at all; compose_work then falls through to job, and the label stays "docker
  // compose".
  return {};
}

EngineWork compose_work(std::string_view sub) {
  if (is_one_of(sub, {"config", "ps", "ls", "version", "images", "top", "port", "logs"}))
    return EngineWork::compose_query;
  if (is_one_of(sub, {"up", "start", "restart", "create"})) return EngineWork::start;
  if (is_one_of(sub, {"stop", "down", "rm", "kill", "pause", "unpause"})) return EngineWork::stop;
  if (is_one_of(sub, {"pull", "build", "push"})) return EngineWork::pull;
  if (sub == "wait") return EngineWork::wait;
  return EngineWork::job;
}

}  // namespace

EngineWork engine_work(std::span<const std::string> args) {
  if (args.empty()) return EngineWork::query;
  const std::string_view first = args[0];
  if (first == "--version") return EngineWork::version;
  if (first == "compose") return compose_work(compose_subcommand(args));
  // An empty word stands in when there is no second argument; it matches none of the tests below,
  // so "volume" alone is a query.
  const std::string_view second = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  if (is_one_of(first, {"image", "container", "volume", "network", "context", "system"})) {
    if (is_one_of(second, {"rm", "prune"})) return EngineWork::removal;
    if (second == "pull") return EngineWork::pull;
    // Creating a volume shares the 60 s of a removal, not the 10 s of a query.
    if (first == "volume" && second == "create") return EngineWork::removal;
    return EngineWork::query;
  }
  if (is_one_of(first, {"version", "info", "ps", "inspect", "images", "tag"})) return EngineWork::query;
  if (first == "rm") return EngineWork::removal;
  if (first == "restart") return EngineWork::restart;
  if (is_one_of(first, {"stop", "kill"})) return EngineWork::stop;
  if (first == "pull") return EngineWork::pull;
  return EngineWork::job;
}

milliseconds engine_limit(EngineWork work, std::optional<std::uintmax_t> bytes) {
  switch (work) {
    case EngineWork::version:
    case EngineWork::query:
      return capped(seconds(10));
    case EngineWork::compose_query:
      return capped(seconds(30));
    case EngineWork::removal:
      return capped(seconds(60));
    case EngineWork::restart:
    case EngineWork::statement:
      return capped(seconds(120));
    case EngineWork::stop:
      return capped(minutes(5));
    case EngineWork::start:
    case EngineWork::wait:
      return capped(minutes(15));
    case EngineWork::pull:
    case EngineWork::job:
      return capped(minutes(30));
    case EngineWork::dump:
      return capped(hours(2));
    case EngineWork::replay:
      // An unknown size counts as 0 bytes here and gives the bare 10 min, unlike copy below, which
      // takes 2 h.
      return capped(scaled(minutes(10), bytes.value_or(0)));
    case EngineWork::copy:
      return capped(bytes ? scaled(minutes(10), *bytes) : milliseconds(hours(2)));
    case EngineWork::database_wait:
      // 3 s times 40 tries is 120 s, plus 1 min: 3 min in all.
      return capped(kDatabaseHealthInterval * kDatabaseHealthRetries + minutes(1));
  }
  return capped(minutes(30));
}

milliseconds engine_limit_for(std::span<const std::string> args) { return engine_limit(engine_work(args)); }

bool limit_is_long(milliseconds limit) { return limit >= minutes(5); }

// Follows the same grouping as engine_work: {"image", "inspect", "x"} gives "docker image
// inspect", while {"rm", "x"} gives "docker rm" without the operand.
std::string engine_command_label(std::span<const std::string> args) {
  std::string label = "docker";
  if (args.empty()) return label;
  if (args[0] == "compose") {
    label += " compose";
    if (const auto sub = compose_subcommand(args); !sub.empty()) {
      label += ' ';
      label += sub;
    }
    return label;
  }
  label += ' ';
  label += args[0];
  if (args.size() > 1 && is_one_of(args[0], {"image", "container", "volume", "network", "context", "system"})) {
    label += ' ';
    label += args[1];
  }
  return label;
}

// A larger unit is used only when it divides evenly, and minutes start at 300 s: 7200 s is "2 h",
// 5400 s is "90 min", 120 s is "120s". Fractions of a second are cut off.
std::string limit_text(milliseconds limit) {
  const auto whole = std::chrono::duration_cast<seconds>(limit).count();
  if (whole >= 3600 && whole % 3600 == 0) return fmt::format("{} h", whole / 3600);
  if (whole >= 300 && whole % 60 == 0) return fmt::format("{} min", whole / 60);
  return fmt::format("{}s", whole);
}

std::string engine_silence_text(std::string_view label, milliseconds limit) {
  return fmt::format("{} did not answer within {}", label, limit_text(limit));
}

std::string engine_timeout_text(std::string_view label, milliseconds limit) {
  return engine_silence_text(label, limit) + "; `zimbrel doctor` checks the engine";
}

std::string engine_limit_notice(std::string_view label, milliseconds limit) {
  return fmt::format("{} may take up to {}; it is stopped after that.", label, limit_text(limit));
}

milliseconds git_limit(GitWork work) {
  switch (work) {
    case GitWork::version:
      return capped(seconds(10));
    case GitWork::local:
    case GitWork::fetch:
      return capped(seconds(60));
    case GitWork::clone:
      return capped(minutes(10));
  }
  return capped(seconds(60));
}

std::string git_timeout_text(std::string_view command, milliseconds limit) {
  return fmt::format("{} did not answer within {}: the remote may be unreachable or too slow", command,
                     limit_text(limit));
}

}  // namespace zimbrel::core
