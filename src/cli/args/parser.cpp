// The bridge to CLI11: it splits the words, finds the subcommands, options and positionals and
// collects their raw values. Everything it cannot say in our terms is checked here afterwards:
// repeated options, values given to flags, the values' kinds and parsers, conflicts, requirements,
// help and version, and arguments that only follow `--`.
#include "cli/args/parser.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "cli/help.hpp"

namespace zimbrel::cli {

namespace {

// The value CLI11 records for a flag given without one.
constexpr std::string_view kFlagMark = "~zimbrel-flag~";
// The value CLI11 records for an option given without one.
constexpr std::string_view kNoValue = "~zimbrel-no-value~";

// Ties a command definition to the CLI11 app built for it, so that the checks can get from a CLI11
// option back to its ArgDef. On a bare level the option pointers stay null, so
// chosen_path_complete must have returned true before the help and version pointers are read.
struct Level {
  const CommandDef* def = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::pair<const ArgDef*, CLI::Option*>> options;  // its own arguments, then the globals above it
  CLI::Option* help_short = nullptr;
  CLI::Option* help_long = nullptr;
  CLI::Option* version = nullptr;
  bool bare = false;  // built without its arguments: the words did not lead here
};

// Mirrors the CommandDef tree as CLI11 apps, all owned through root_, and keeps one Level for each
// app it builds. It stores addresses of the definitions, so the tree must stay in place and
// unchanged while the bridge lives.
class Bridge {
 public:
  // With `words`, only the commands that the words name get their arguments: every level above a
  // leaf takes nothing but flags, so the first word that is not a flag names the subcommand.
  Bridge(const CommandDef& top, const std::vector<std::string>* words)
      : root_(std::make_unique<CLI::App>(std::string(), std::string(top.name))) {
    if (words) {
      predicted_ = true;
      const CommandDef* def = &top;
      auto word = words->begin();
      on_path_.push_back(def);
      // For `hub -y create x`, the walk takes hub, skips -y, takes create and stops there if
      // create has no subcommands, so x is not looked up. A word that names no subcommand makes
      // def null and also ends the walk.
      while (def && !def->subcommands.empty()) {
        word = std::find_if(word, words->end(), [](const std::string& w) { return !w.starts_with("-"); });
        if (word == words->end()) break;
        def = def->find_sub(*word++);
        if (def) on_path_.push_back(def);
      }
    }
    add(top, *root_, {});
  }

  CLI::App& root() { return *root_; }
  Level& level_of(const CLI::App* app) { return levels_.at(app); }

  // Whether every command CLI11 chose was built with its arguments.
  bool chosen_path_complete() {
    // Compares the prediction with the result: a bare level on the chosen path means CLI11 went to
    // a command that the word walk did not foresee.
    for (CLI::App* app = root_.get(); app != nullptr;) {
      if (level_of(app).bare) return false;
      auto chosen = app->get_subcommands();
      app = chosen.empty() ? nullptr : chosen.front();
    }
    return true;
  }

 private:
  // Gives every name the mark as its value through CLI11's brace syntax: short 'y' and long "yes"
  // become "-y{~zimbrel-flag~},--yes{~zimbrel-flag~}". A result other than the mark therefore
  // shows that a value was written for the flag.
  static std::string flag_names(const ArgDef& a) {
    std::string names;
    if (a.short_name) names += fmt::format("-{}{{{}}},", a.short_name, kFlagMark);
    names += fmt::format("--{}{{{}}}", a.long_name, kFlagMark);
    for (auto alias : a.hidden_aliases) names += fmt::format(",--{}{{{}}}", alias, kFlagMark);
    return names;
  }

  static std::string option_names(const ArgDef& a) {
    std::string names;
    if (a.short_name) names += fmt::format("-{},", a.short_name);
    names += fmt::format("--{}", a.long_name);
    for (auto alias : a.hidden_aliases) names += fmt::format(",--{}", alias);
    return names;
  }

  static CLI::Option* add_arg(CLI::App& app, const ArgDef& a) {
    CLI::Option* opt = nullptr;
    if (a.positional) {
      opt = app.add_option(std::string(a.id));
      // A negative count tells CLI11 to take an unlimited number of values.
      if (a.repeatable) opt->expected(-1);
    } else if (a.kind == ArgKind::Flag) {
      opt = app.add_flag(flag_names(a));
    } else {
      opt = app.add_option(option_names(a));
      opt->expected(0, 1);  // so that a missing value is seen here, not thrown
      opt->default_str(std::string(kNoValue));
    }
    // Keeps every occurrence, so that check_level and check_global_repeats can count repeats and
    // word the error themselves.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return opt;
  }

  void add(const CommandDef& def, CLI::App& app, std::vector<const ArgDef*> globals) {
    Level level;
    level.def = &def;
    level.app = &app;
    // Called without a name, this removes CLI11's built-in help flag, which would end the parse
    // with an exception. The -h and --help added below are ordinary flags that are merely counted.
    app.set_help_flag();
    // Unknown words then stay in remaining() instead of raising a CLI11 error, and check_level
    // reports them.
    app.allow_extras();
    if (!def.subcommands.empty()) app.require_subcommand(0, 1);
    // A command off the predicted path is still registered under its name, so CLI11 can choose it
    // and the mismatch can be noticed, but its arguments and children are not built.
    if (predicted_ && std::find(on_path_.begin(), on_path_.end(), &def) == on_path_.end()) {
      level.bare = true;
      levels_.emplace(&app, std::move(level));
      return;
    }
    // Copied before this command's own globals join the list: they are already added by the loop
    // below and would otherwise be added twice at this level. The children receive the full list.
    std::vector<const ArgDef*> inherited = globals;
    for (const auto& a : def.args) {
      if (a.last) continue;  // only what follows `--`, which never reaches CLI11
      level.options.emplace_back(&a, add_arg(app, a));
      if (a.global) globals.push_back(&a);
    }
    for (const auto* g : inherited) level.options.emplace_back(g, add_arg(app, *g));
    level.help_short = app.add_flag(fmt::format("-h{{{}}}", kFlagMark));
    level.help_long = app.add_flag(fmt::format("--help{{{}}}", kFlagMark));
    if (!def.version.empty()) level.version = app.add_flag(fmt::format("-V{{{}}},--version{{{}}}", kFlagMark, kFlagMark));
    for (const auto& sub : def.subcommands) {
      CLI::App* child = app.add_subcommand(std::string(sub.name));
      for (auto alias : sub.hidden_aliases) child->alias(std::string(alias));
      add(sub, *child, globals);
    }
    levels_.emplace(&app, std::move(level));
  }

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, Level> levels_;
  bool predicted_ = false;
  std::vector<const CommandDef*> on_path_;
};

// Decodes each sequence and refuses bad continuation bytes, overlong forms, surrogates and code
// points above U+10FFFF. The bytes C3 A9 give n = 2 and cp = (0x03 << 6) | 0x29 = 0xE9, which
// passes; C0 80 decodes to 0, which is below 0x80 and so overlong for two bytes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A zero n means the byte cannot start a sequence; i + n beyond the size means the text ends
    // in the middle of one. Testing this first keeps the inner loop within the string.
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The value's refusal message, or nothing when the kind accepts it.
std::optional<std::string> check_number(std::string_view text, ArgKind kind) {
  // U64 and Usize share the 64-bit limit, so for them a value that is too large shows up as
  // overflow in from_chars, not in the comparison with max.
  std::uint64_t max = kind == ArgKind::U16   ? std::numeric_limits<std::uint16_t>::max()
                      : kind == ArgKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                             : std::numeric_limits<std::uint64_t>::max();
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  // Only a machine-word count takes a leading "+"; the other unsigned values refuse any sign.
  if (kind == ArgKind::Usize && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow here means beyond 64 bits. As a U16, 70000 parses and is refused by the comparison
  // with max below, while a number of twenty-one nines is refused here; both give the same range
  // message.
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    if (kind == ArgKind::U16 || kind == ArgKind::U32) return fmt::format("{} is not in 0..={}", text, max);
    return "number too large to fit in target type";
  }
  if (value > max) return fmt::format("{} is not in 0..={}", text, max);
  return std::nullopt;
}

// Turns a finished CLI11 parse into matches or a ParseExit. The first problem found ends run(), so
// the order of its steps decides which message the user sees. The bridge and the words are held by
// reference and must outlive the checker, and run() appends to path_, so it is meant for one call.
class Checker {
 public:
  Checker(Bridge& bridge, const std::vector<std::string>& args, std::vector<std::string> trailing)
      : bridge_(bridge), args_(args), trailing_(std::move(trailing)) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it->starts_with("--")) {
        // For `--yes=no`, eq is 5, so the pair is ("yes", "no"); `--yes=` gives ("yes", "").
        // check_level uses these pairs to refuse values attached to flags.
        auto eq = it->find('=');
        if (eq != std::string::npos) attached_.emplace_back(it->substr(2, eq - 2), it->substr(eq + 1));
      }
    }
  }

  std::variant<ArgMatches, ParseExit> run() {
    std::vector<Level*> chain;
    for (CLI::App* app = &bridge_.root(); app != nullptr;) {
      Level& level = bridge_.level_of(app);
      chain.push_back(&level);
      auto chosen = app->get_subcommands();
      app = chosen.empty() ? nullptr : chosen.front();
    }
    for (const auto* level : chain) path_.push_back(level->def);

    // Help and version answer before anything is checked.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // The outermost level that asks is answered, and --help beats -h on the same level. The path
      // is cut there: with -h on the second of three levels, i is 1 and the help covers the first
      // two commands.
      const Level& level = *chain[i];
      if (level.help_short->count() > 0 || level.help_long->count() > 0) {
        bool long_form = level.help_long->count() > 0;
        return ParseExit{0, true, render_help(CommandPath(path_.data(), i + 1), long_form)};
      }
      if (level.version && level.version->count() > 0) {
        return ParseExit{0, true, fmt::format("{} {}\n", level.def->name, level.def->version)};
      }
    }
    // A lone `--` leaves both lists empty too, so it gets the same short help as no words at all.
    if (args_.empty() && trailing_.empty()) return ParseExit{2, false, render_help(CommandPath(path_.data(), 1), false)};

    // CLI11 takes "++" as the end of a subcommand's words and drops it; here it is just a word.
    if (chain.size() > 1 && std::find(args_.begin(), args_.end(), "++") != args_.end()) {
      return usage_error("unexpected argument '++' found", chain.size());
    }

    // One map for each level, keyed by the definition's address. An entry means that the user
    // wrote the argument, so defaults must stay out of it: the conflict and requirement checks
    // test for presence alone.
    std::vector<std::map<const ArgDef*, std::vector<std::string>>> given(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (auto err = check_level(*chain[i], i, given[i])) return *err;
    }
    if (auto err = check_global_repeats(chain)) return *err;

    // A group without its subcommand.
    const Level& last = *chain.back();
    if (!last.def->subcommands.empty()) {
      auto upto = CommandPath(path_.data(), chain.size());
      // With nothing written at this level the answer is its help; with a flag but no subcommand
      // it is an error that lists the visible choices.
      if (given.back().empty()) return ParseExit{2, false, render_help(upto, false)};
      std::string names;
      for (const auto& s : last.def->subcommands) {
        if (s.hidden) continue;
        if (!names.empty()) names += ", ";
        names += s.name;
      }
      return usage_error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                     path_text(chain.size()), names),
                         chain.size());
    }

    // Runs after every level's values have been checked, so a malformed value is reported before a
    // conflict or a missing argument.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (auto err = check_relations(*chain[i], i, given[i])) return *err;
    }

    // Build the matches from the deepest command up.
    std::optional<ArgMatches> below;
    std::string below_name;
    // Counts an unsigned index down through 0: three levels give 2, 1, 0. Each pass wraps the
    // matches from the pass before it, and the chain always holds the root, so `below` is set when
    // the loop ends. The name stored is the command's own, even if an alias was typed.
    for (std::size_t i = chain.size(); i-- > 0;) {
      ArgMatches m(chain[i]->def);
      for (const auto& a : chain[i]->def->args) fill(m, a, given[i]);
      if (i == 0) {
        // The globals given further down count for the top command.
        for (const auto& a : chain[0]->def->args) {
          // fill has recorded "false" if the flag was absent at the top itself, and set overwrites
          // that. Lower commands get no entry for a global they inherit, because fill goes through
          // their own args only.
          if (!a.global) continue;
          bool anywhere = false;
          for (const auto& g : given) anywhere = anywhere || g.contains(&a);
          if (anywhere) m.set(a, {"true"});
        }
      }
      if (below) m.set_subcommand(below_name, std::move(*below));
      below_name = std::string(chain[i]->def->name);
      below = std::move(m);
    }
    return std::move(*below);
  }

 private:
  std::string path_text(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      if (!out.empty()) out += ' ';
      out += path_[i]->name;
    }
    return out;
  }

  ParseExit usage_error(const std::string& message, std::size_t depth) const {
    return ParseExit{2, false, render_usage_error(message, CommandPath(path_.data(), depth))};
  }

  // Reports leftover words, assigns the words after `--`, then checks the values of each argument
  // written at this level and stores them in `given`. Returns nullopt when the level is in order.
  std::optional<ParseExit> check_level(const Level& level, std::size_t index,
                                       std::map<const ArgDef*, std::vector<std::string>>& given) {
    const std::size_t depth = index + 1;
    // True when no subcommand was chosen here, which includes a group given alone. Only that
    // deepest level may claim the words after `--`.
    const bool is_leaf = level.app->get_subcommands().empty();
    for (const auto& word : level.app->remaining()) {
      bool chose_sub = !level.app->get_subcommands().empty();
      // A plain word left over where a subcommand could still have been chosen is taken as an
      // unknown subcommand; one that starts with a dash, or is left on a command without
      // subcommands, is an unexpected argument. Only the first leftover is reported.
      if (!level.def->subcommands.empty() && !chose_sub && !word.starts_with("-")) {
        return usage_error(fmt::format("unrecognized subcommand '{}'", word), depth);
      }
      return usage_error(fmt::format("unexpected argument '{}' found", word), depth);
    }

    // The words after `--` fill the positionals left open, in order, on the command that was chosen;
    // a command with a positional that takes only what follows `--` gives it every one of them.
    std::map<const ArgDef*, std::vector<std::string>> trailing;
    const auto last = std::find_if(level.def->args.begin(), level.def->args.end(),
                                   [](const ArgDef& a) { return a.positional && a.last; });
    if (is_leaf && !trailing_.empty() && last != level.def->args.end()) {
      trailing[&*last] = trailing_;
    } else if (is_leaf && !trailing_.empty()) {
      std::size_t next = 0;
      for (const auto& a : level.def->args) {
        // Positionals already filled before `--` are passed over. With two single positionals and
        // then a repeatable one open, the words 1 2 3 4 give take = 1, 1 and 4 - 2 = 2, so the
        // last receives 3 and 4. Without the repeatable one, 3 is reported as unexpected.
        if (!a.positional || next == trailing_.size()) continue;
        auto cli = std::find_if(level.options.begin(), level.options.end(), [&](const auto& p) { return p.first == &a; });
        if (cli != level.options.end() && cli->second->count() > 0) continue;
        std::size_t take = a.repeatable ? trailing_.size() - next : 1;
        trailing[&a].assign(trailing_.begin() + static_cast<std::ptrdiff_t>(next),
                            trailing_.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;
      }
      if (next < trailing_.size()) return usage_error(fmt::format("unexpected argument '{}' found", trailing_[next]), depth);
    }

    std::vector<std::pair<const ArgDef*, std::vector<std::string>>> raw;
    for (const auto& [def, opt] : level.options) {
      if (opt->count() > 0) raw.emplace_back(def, opt->results());
    }
    for (const auto& a : level.def->args) {
      if (auto it = trailing.find(&a); it != trailing.end()) {
        auto existing = std::find_if(raw.begin(), raw.end(), [&](const auto& p) { return p.first == &a; });
        if (existing == raw.end()) {
          raw.emplace_back(&a, it->second);
        } else {
          existing->second.insert(existing->second.end(), it->second.begin(), it->second.end());
        }
      }
    }

    for (const auto& [def, results] : raw) {
      const ArgDef& a = *def;
      if (a.kind == ArgKind::Flag) {
        // Globals are let through here because check_global_repeats counts them over all levels
        // together.
        if (results.size() > 1 && !a.global) {
          return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)), depth);
        }
        for (const auto& r : results) {
          if (r != kFlagMark) return flag_value_error(a, r, depth);
        }
        // Looks at the words themselves, so `--yes=` is refused even when the results hold only
        // the mark.
        for (const auto& [name, value] : attached_) {
          if (name == a.long_name ||
              std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) != a.hidden_aliases.end()) {
            return flag_value_error(a, value, depth);
          }
        }
        given[def] = std::vector<std::string>(results.size(), "true");
        continue;
      }
      // Positionals are exempt because add_arg gives the no-value mark to options only; there the
      // same text would be an ordinary value.
      if (!a.positional && std::find(results.begin(), results.end(), kNoValue) != results.end()) {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg_display(a)), depth);
      }
      if (!a.positional && !a.repeatable && results.size() > 1) {
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)), depth);
      }
      std::vector<std::string> values;
      for (const auto& raw : results) {
        std::vector<std::string> pieces;
        // Splitting keeps empty pieces: "a,,b" at ',' gives "a", "" and "b", and "a," gives "a"
        // and "". Each piece is then checked alone, so one bad piece refuses the whole argument.
        if (a.delimiter) {
          std::string_view rest = raw;
          while (true) {
            auto cut = rest.find(a.delimiter);
            pieces.emplace_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
          }
        } else {
          pieces.push_back(raw);
        }
        for (auto& piece : pieces) {
          auto checked = check_value(a, std::move(piece), depth);
          if (!checked) return checked.error();
          values.push_back(std::move(*checked));
        }
      }
      given[def] = std::move(values);
    }
    return std::nullopt;
  }

  ParseExit flag_value_error(const ArgDef& a, std::string_view value, std::size_t depth) const {
    return usage_error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", value, a.long_name),
                       depth);
  }

  // Returns the value to store, and the kind decides which checks apply. Paths keep any bytes but
  // may not be empty, numbers stay text until take_number converts them, and only text values
  // reach the argument's parser, whose result replaces what was typed.
  std::expected<std::string, ParseExit> check_value(const ArgDef& a, std::string value, std::size_t depth) const {
    auto invalid = [&](const std::string& why) {
      return std::unexpected(
          usage_error(fmt::format("invalid value '{}' for '{}': {}", value, arg_display(a), why), depth));
    };
    if (a.kind == ArgKind::Path) {
      if (value.empty()) {
        return std::unexpected(
            usage_error(fmt::format("a value is required for '{}' but none was supplied", arg_display(a)), depth));
      }
      return value;
    }
    // Comes after the path branch, since paths may hold any bytes, and before the messages that
    // quote the value, so those quote valid text.
    if (!valid_utf8(value)) {
      return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments", depth));
    }
    if (a.kind == ArgKind::U16 || a.kind == ArgKind::U32 || a.kind == ArgKind::U64 || a.kind == ArgKind::Usize) {
      if (auto why = check_number(value, a.kind)) return invalid(*why);
      return value;
    }
    if (a.parser) {
      auto parsed = a.parser(value);
      if (!parsed) return invalid(parsed.error());
      return std::move(*parsed);
    }
    return value;
  }

  // A global flag may be given at one level only, once.
  std::optional<ParseExit> check_global_repeats(const std::vector<Level*>& chain) const {
    std::map<const ArgDef*, std::size_t> seen;
    for (const auto* level : chain) {
      for (const auto& [def, opt] : level->options) {
        // A global has a separate CLI11 option on its defining level and on each built level
        // below, so the uses are summed by definition: once before and once after the subcommand
        // is 1 + 1 = 2 and is refused.
        if (def->global) seen[def] += opt->results().size();
      }
    }
    for (const auto& [def, n] : seen) {
      if (n > 1) {
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(*def)),
                           chain.size());
      }
    }
    return std::nullopt;
  }

  std::optional<ParseExit> check_relations(const Level& level, std::size_t index,
                                           const std::map<const ArgDef*, std::vector<std::string>>& given) const {
    const std::size_t depth = index + 1;
    const CommandDef& def = *level.def;
    // An id this command does not define counts as absent. A misspelt id in `conflicts` therefore
    // never triggers, while one in `required_unless` makes its argument required every time.
    auto present = [&](std::string_view id) {
      const ArgDef* a = def.find_arg(id);
      return a && given.contains(a);
    };
    for (const auto& a : def.args) {
      if (!given.contains(&a)) continue;
      // Naming the conflict on one side is enough, because every argument given is visited:
      // "in_deployment" lists "target", so the pair is found although "target" lists nothing.
      for (auto other : a.conflicts) {
        if (present(other)) {
          const ArgDef* b = def.find_arg(other);
          return usage_error(
              fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a), arg_display(*b)), depth);
        }
      }
    }
    std::vector<std::string> missing;
    for (const auto& a : def.args) {
      if (given.contains(&a)) continue;
      // A default does not satisfy a requirement, since `given` holds only what was written. All
      // missing arguments are gathered so that one message names them together.
      bool needed = a.required || (!a.required_unless.empty() && !present(a.required_unless));
      if (needed) {
        ArgDef shown = a;
        shown.required = true;  // listed as what must be given
        missing.push_back(arg_display(shown));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += "\n  " + m;
      return usage_error(fmt::format("the following required arguments were not provided:{}", list), depth);
    }
    return std::nullopt;
  }

  // Records every flag, so a flag can be read whether or not it was typed, while an option with
  // neither value nor default gets no entry. A default is stored as it stands, without check_value
  // or splitting, so it must already suit its kind; take_number throws on one that is not a
  // number.
  static void fill(ArgMatches& m, const ArgDef& a, const std::map<const ArgDef*, std::vector<std::string>>& given) {
    auto it = given.find(&a);
    if (a.kind == ArgKind::Flag) {
      m.set(a, {it != given.end() ? "true" : "false"});
    } else if (it != given.end()) {
      m.set(a, it->second);
    } else if (a.default_value) {
      m.set(a, {std::string(*a.default_value)});
    }
  }

  Bridge& bridge_;
  const std::vector<std::string>& args_;
  std::vector<std::string> trailing_;
  std::vector<std::pair<std::string, std::string>> attached_;
  std::vector<const CommandDef*> path_;
};

}  // namespace

// Expects the words without the program name. The matches returned point into `top`, which must
// outlive them.
std::variant<ArgMatches, ParseExit> parse_arguments(const CommandDef& top, const std::vector<std::string>& args) {
  // Everything after the first `--` is positional: CLI11 never sees it.
  auto dashdash = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> before(args.begin(), dashdash);
  // For `a -- b -- c`, `before` is {a} and `trailing` is {b, --, c}: only the first `--`
  // separates. When there is none, dashdash is already the end and must not be advanced.
  std::vector<std::string> trailing(dashdash == args.end() ? dashdash : std::next(dashdash), args.end());
  std::vector<const CommandDef*> top_only{&top};
  // Building the whole tree in CLI11 costs more than parsing; the words say which part is needed,
  // and should CLI11 choose otherwise the whole tree is built and the words parsed again.
  for (bool whole : {false, true}) {
    Bridge bridge(top, whole ? nullptr : &before);
    // CLI11's vector form of parse takes words from the back, so they go in reversed. It also uses
    // the vector up, so each pass makes a new copy.
    std::vector<std::string> reversed(before.rbegin(), before.rend());
    try {
      bridge.root().parse(reversed);
    } catch (const CLI::Error& e) {
      return ParseExit{2, false, render_usage_error(e.what(), CommandPath(top_only.data(), 1))};
    }
    // An option value before the subcommand can mislead the prediction: in `--opt value cmd` the
    // walk looks up `value`, finds nothing and leaves cmd bare. The second pass then builds every
    // command. `trailing` is moved only on the pass that returns, so it is still whole for that
    // one.
    if (!whole && !bridge.chosen_path_complete()) continue;
    return Checker(bridge, before, std::move(trailing)).run();
  }
  return ParseExit{2, false, render_usage_error("the command line could not be read", CommandPath(top_only.data(), 1))};
}

}  // namespace zimbrel::cli
