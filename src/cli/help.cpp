/*
 * Renders help, usage and error texts from the command definitions and returns them as strings,
 * printing nothing. A command path runs from the program at its front to the command being shown
 * at its back, and must not be empty. render_help collects the visible arguments, turns them into
 * rows of spec and help, and lets write_rows lay them out. Error texts carry colour sequences,
 * which strip_escapes can remove when colour_wanted answers no.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace zimbrel::cli {

namespace {

constexpr std::string_view kNextLineIndent = "          ";

// Display width of UTF-8 text: code points, escape sequences not counted.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // For `\x1b[1;31m` the scan starts at `1` and stops on the final `m`; the outer loop's
    // increment then steps past it, so the sequence adds no width.
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    // UTF-8 continuation bytes are skipped, so the two bytes of "é" count as one column.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

struct Row {
  std::string spec;
  std::string help;
};

std::string join_names(CommandPath path) {
  std::string out;
  for (const auto* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// The arguments a command shows: its own, then those that commands above it make global.
std::vector<const ArgDef*> visible_args(CommandPath path) {
  // The pointers refer to the command definitions, which must outlive the list.
  std::vector<const ArgDef*> out;
  for (const auto& a : path.back()->args) {
    if (!a.hidden) out.push_back(&a);
  }
  // Stops before the last command, whose own arguments are already in; a path of one command adds
  // nothing here.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (const auto& a : path[i]->args) {
      if (a.global && !a.hidden) out.push_back(&a);
    }
  }
  return out;
}

// An inherited global argument with a long help counts too, even when the command itself has no
// long text.
bool long_help_exists(CommandPath path) {
  if (path.back()->long_about) return true;
  auto args = visible_args(path);
  return std::any_of(args.begin(), args.end(), [](const ArgDef* a) { return a->long_help.has_value(); });
}

// A required, repeatable FILE gives `<FILE>...`, an optional single one `[FILE]`.
std::string positional_spec(const ArgDef& a) {
  std::string name = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.repeatable) name += "...";
  return name;
}

std::string option_spec(const ArgDef& a) {
  // Four spaces take the place of `-x, `, so long names line up whether or not there is a short
  // one.
  std::string spec = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  spec += "--";
  spec += a.long_name;
  if (a.takes_value()) spec += fmt::format(" <{}>", a.value_name);
  return spec;
}

std::string help_text(const ArgDef& a, bool long_form) {
  std::string text(long_form && a.long_help ? *a.long_help : a.help);
  if (a.default_value && a.takes_value()) {
    if (!text.empty()) text += long_form ? "\n\n" : " ";
    text += fmt::format("[default: {}]", *a.default_value);
  }
  return text;
}

// Side by side, help starts two columns after the longest spec: with widths 6 and 10 the first row
// gets 6 spaces and the second 2. No line end follows the last row, so callers add what they need.
void write_rows(std::string& out, const std::vector<Row>& rows, bool next_line) {
  std::size_t longest = 0;
  for (const auto& r : rows) longest = std::max(longest, display_width(r.spec));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i != 0) out += next_line ? "\n\n" : "\n";
    out += "  ";
    out += r.spec;
    if (r.help.empty()) continue;
    if (next_line) {
      std::string_view rest = r.help;
      while (true) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        out += '\n';
        // Blank lines inside a help text stay empty instead of carrying the indent.
        if (!line.empty()) {
          out += kNextLineIndent;
          out += line;
        }
        // This must come before the prefix is removed: npos + 1 wraps to 0, which would remove
        // nothing and loop forever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    } else {
      out += std::string(longest - display_width(r.spec) + 2, ' ');
      out += r.help;
    }
  }
}

std::vector<Row> option_rows(CommandPath path, bool long_form, bool next_line) {
  std::vector<Row> rows;
  for (const auto* a : visible_args(path)) {
    if (!a->positional) rows.push_back({option_spec(*a), help_text(*a, next_line && long_form)});
  }
  // The hint to try the other form appears only when the two forms differ.
  const bool has_long = long_help_exists(path);
  std::string help_help = !has_long ? "Print help"
                          : long_form ? "Print help (see a summary with '-h')"
                                      : "Print help (see more with '--help')";
  rows.push_back({"-h, --help", std::move(help_help)});
  // The version row belongs to the program itself, so subcommands never show it.
  if (!path.front()->version.empty() && path.size() == 1) rows.push_back({"-V, --version", "Print version"});
  return rows;
}

std::string trimmed_with_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  text += '\n';
  return text;
}

}  // namespace

std::string arg_display(const ArgDef& arg) {
  if (arg.positional) return positional_spec(arg);
  std::string out = fmt::format("--{}", arg.long_name);
  if (arg.takes_value()) out += fmt::format(" <{}>", arg.value_name);
  return out;
}

// Required options are spelled out because [OPTIONS] would hide that they are needed. On `app
// copy`, a required `--to <DIR>` and an optional NAME give `app copy [OPTIONS] --to <DIR> [NAME]`.
std::string render_usage(CommandPath path) {
  const CommandDef& cmd = *path.back();
  std::string out = join_names(path);
  auto args = visible_args(path);
  out += " [OPTIONS]";  // -h at least
  for (const auto* a : args) {
    if (!a->positional && a->required) out += fmt::format(" {}", arg_display(*a));
  }
  for (const auto* a : args) {
    if (!a->positional) continue;
    // Such an argument takes what follows `--`, so the separator is shown with it.
    if (a->last) {
      out += fmt::format(" [-- <{}>...]", a->value_name);
    } else {
      out += fmt::format(" {}", positional_spec(*a));
    }
  }
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string render_help(CommandPath path, bool long_form) {
  const CommandDef& cmd = *path.back();
  // The roomy layout needs both the long form and some long text; otherwise `--help` looks like
  // `-h`.
  const bool next_line = long_form && long_help_exists(path);
  std::string out;
  // A command with a ready-made command list skips the about text and the generated tables of
  // commands and arguments; only its options are generated.
  if (!cmd.command_list.empty()) {
    // The top command's fixed layout.
    if (cmd.before_help) {
      if (const std::string banner = cmd.before_help(); !banner.empty()) out += banner + "\n\n";
    }
    out += "Usage: " + render_usage(path) + "\n\n";
    out += cmd.command_list;
    out += "\nOptions:\n";
    write_rows(out, option_rows(path, long_form, next_line), next_line);
    if (!cmd.after_help.empty()) {
      out += "\n\n";
      out += cmd.after_help;
    }
    return trimmed_with_line_end(std::move(out));
  }

  out += long_form && cmd.long_about ? *cmd.long_about : cmd.about;
  out += "\n\nUsage: " + render_usage(path) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  if (!commands.empty()) {
    out += "\nCommands:\n";
    write_rows(out, commands, false);
    out += '\n';
  }
  std::vector<Row> positionals;
  for (const auto* a : visible_args(path)) {
    if (a->positional) positionals.push_back({positional_spec(*a), help_text(*a, next_line)});
  }
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    write_rows(out, positionals, next_line);
    out += '\n';
  }
  out += "\nOptions:\n";
  write_rows(out, option_rows(path, long_form, next_line), next_line);
  return trimmed_with_line_end(std::move(out));
}

std::string render_usage_error(std::string_view message, CommandPath path) {
  return fmt::format("\x1b[1;31merror:\x1b[0m {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     render_usage(path));
}

std::string render_plain_error(std::string_view message) {
  return fmt::format("\x1b[1;31merror:\x1b[0m {}\n", message);
}

// The first variable that decides wins: CLICOLOR_FORCE=1 gives colour even with NO_COLOR set or
// without a terminal. Empty values decide nothing, and CLICOLOR_FORCE=0 does not force.
bool colour_wanted(bool stream_is_terminal, const platform::Environment& env) {
  if (auto force = env.get("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (auto no = env.get("NO_COLOR"); no && !no->empty()) return false;
  if (auto clicolor = env.get("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return stream_is_terminal;
}

// Uses the same scan as display_width, so both agree on what is invisible. A sequence cut off
// before its final byte drops the rest of the text; an escape byte without `[` is kept.
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace zimbrel::cli
