#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::cli {

// What one value of an argument is read as.
enum class ArgKind {
  Text,   // one value, valid UTF-8, taken unchanged
  Path,   // one value, any bytes; an empty value is refused
  U16,    // decimal, 0 to 65535
  U32,    // decimal, 0 to 4294967295
  U64,    // decimal, 0 to 18446744073709551615
  Usize,  // decimal of machine-word width, an optional leading "+"
  Flag,   // no value: present means true
};

// A value parser of the program's own: the value to keep (possibly normalised) or a refusal message.
using ValueParser = std::expected<std::string, std::string> (*)(std::string_view);

// One argument of a command.
struct ArgDef {
  std::string_view id;
  std::string_view long_name;   // without the dashes; empty for a positional
  char short_name = 0;
  std::string_view value_name;  // empty for a flag
  ArgKind kind = ArgKind::Text;
  bool positional = false;
  bool required = false;
  bool repeatable = false;  // an option that may recur, or a positional that takes several values
  bool last = false;        // a positional that only takes what follows `--`
  bool hidden = false;
  bool global = false;  // accepted by every command below the one that defines it
  char delimiter = 0;   // each value is split at this character
  std::optional<std::string_view> default_value;
  std::vector<std::string_view> conflicts;
  std::vector<std::string_view> hidden_aliases;  // further long names, without the dashes
  std::string_view required_unless;              // required unless this argument is present
  std::string_view help;
  std::optional<std::string_view> long_help;
  ValueParser parser = nullptr;

  ArgDef&& with_short(char c) && { short_name = c; return std::move(*this); }
  ArgDef&& with_default(std::string_view v) && { default_value = v; return std::move(*this); }
  ArgDef&& with_long_help(std::string_view v) && { long_help = v; return std::move(*this); }
  ArgDef&& with_parser(ValueParser p) && { parser = p; return std::move(*this); }
  ArgDef&& with_conflicts(std::vector<std::string_view> ids) && { conflicts = std::move(ids); return std::move(*this); }
  ArgDef&& with_alias(std::string_view name) && { hidden_aliases.push_back(name); return std::move(*this); }
  ArgDef&& with_delimiter(char c) && { delimiter = c; return std::move(*this); }
  ArgDef&& set_required() && { required = true; return std::move(*this); }
  ArgDef&& set_repeatable() && { repeatable = true; return std::move(*this); }
  ArgDef&& set_hidden() && { hidden = true; return std::move(*this); }
  ArgDef&& set_global() && { global = true; return std::move(*this); }
  ArgDef&& set_last() && { last = true; return std::move(*this); }
  ArgDef&& required_unless_present(std::string_view id) && { required_unless = id; return std::move(*this); }

  bool takes_value() const { return kind != ArgKind::Flag; }
};

ArgDef positional(std::string_view id, std::string_view value_name, ArgKind kind, std::string_view help);
ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, ArgKind kind,
              std::string_view help);
ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help);

// A named set of a command's arguments, after the record it fills. It adds no rule.
struct GroupDef {
  std::string_view id;
  std::vector<std::string_view> members;
};

// One command of the tree.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::optional<std::string_view> long_about;
  std::vector<std::string_view> hidden_aliases;
  bool subcommand_required = false;  // and given alone, it prints its help instead of running
  bool hidden = false;
  std::vector<GroupDef> groups;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  // Only the top command has these.
  std::string_view version;
  // Made only when the help is shown: the banner looks at the current folder.
  std::function<std::string()> before_help;
  std::string_view command_list;  // replaces the list of subcommands in the help
  std::string_view after_help;

  CommandDef() = default;
  CommandDef(std::string_view name_, std::string_view about_) : name(name_), about(about_) {}

  CommandDef& arg(ArgDef a) { args.push_back(std::move(a)); return *this; }
  CommandDef& group(std::string_view id, std::vector<std::string_view> members = {}) {
    groups.push_back(GroupDef{id, std::move(members)});
    return *this;
  }
  CommandDef& sub(CommandDef c) { subcommands.push_back(std::move(c)); return *this; }
  CommandDef& set_about(std::string_view about_, std::optional<std::string_view> long_about_ = std::nullopt) {
    about = about_;
    long_about = long_about_;
    return *this;
  }
  CommandDef& requires_subcommand() { subcommand_required = true; return *this; }
  CommandDef& alias(std::string_view a) { hidden_aliases.push_back(a); return *this; }

  const ArgDef* find_arg(std::string_view id) const;
  const CommandDef* find_sub(std::string_view word) const;  // by name or hidden alias
};

}  // namespace zimbrel::cli
