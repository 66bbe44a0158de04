/*
 * Holds the parsed values of one command by argument id and hands each out once, typed. The take
 * functions for values go through find, which compares the requested kind with the argument's
 * definition; they then move the value out and erase the entry, so a second take of the same id
 * yields nothing. Definitions are kept as pointers, so the CommandDef tree must outlive the
 * matches. The subcommand's matches are owned by their parent and leave it the same way.
 */
#include "cli/args/matches.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace zimbrel::cli {

namespace {

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Path: return "path";
    case ArgKind::U16: return "u16";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::Usize: return "usize";
    case ArgKind::Flag: return "flag";
  }
  return "?";
}

}  // namespace

ReadError ReadError::missing_argument(std::string_view id) {
  return ReadError{Kind::MissingRequiredArgument,
                   fmt::format("the following required argument was not provided: {}", id)};
}

void ArgMatches::set(const ArgDef& def, std::vector<std::string> values) {
  // A second set for the same id replaces the first; the parser relies on this to turn a top-level
  // global flag from "false" to "true".
  values_[std::string(def.id)] = Values{&def, std::move(values)};
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<ArgMatches>(std::move(matches));
}

bool ArgMatches::contains(std::string_view id) const { return values_.find(id) != values_.end(); }

ArgMatches::Values* ArgMatches::find(std::string_view id, ArgKind kind) {
  auto it = values_.find(id);
  if (it == values_.end()) {
    // Not given: the definition still decides which kind may be asked for.
    const ArgDef* def = command_ ? command_->find_arg(id) : nullptr;
    // Without a command, or for an id the command does not define, no kind can be compared and the
    // argument simply reads as absent.
    if (def && def->kind != kind) {
      throw std::logic_error(fmt::format("the argument `{}` is a {}, read as a {}", id, kind_name(def->kind),
                                         kind_name(kind)));
    }
    return nullptr;
  }
  if (it->second.def->kind != kind) {
    throw std::logic_error(fmt::format("the argument `{}` is a {}, read as a {}", id, kind_name(it->second.def->kind),
                                       kind_name(kind)));
  }
  return &it->second;
}

std::optional<std::string> ArgMatches::take_text(std::string_view id) {
  auto* v = find(id, ArgKind::Text);
  if (!v || v->values.empty()) return std::nullopt;
  std::string out = std::move(v->values.front());
  values_.erase(values_.find(id));
  return out;
}

std::optional<std::filesystem::path> ArgMatches::take_path(std::string_view id) {
  auto* v = find(id, ArgKind::Path);
  if (!v || v->values.empty()) return std::nullopt;
  std::filesystem::path out(std::move(v->values.front()));
  values_.erase(values_.find(id));
  return out;
}

std::optional<bool> ArgMatches::take_flag(std::string_view id) {
  auto* v = find(id, ArgKind::Flag);
  if (!v || v->values.empty()) return std::nullopt;
  bool out = v->values.front() == "true";
  values_.erase(values_.find(id));
  return out;
}

std::optional<std::uint64_t> ArgMatches::take_number(std::string_view id, ArgKind kind) {
  auto* v = find(id, kind);
  if (!v || v->values.empty()) return std::nullopt;
  std::string_view text = v->values.front();
  // check_number lets a Usize value such as "+8" through with its sign, but std::from_chars
  // accepts no plus, so the sign is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw std::logic_error(fmt::format("the argument `{}` holds `{}`, which is not a number", id, text));
  }
  // `text` views the stored string, so the entry may only be erased after its last use.
  values_.erase(values_.find(id));
  return out;
}

std::vector<std::string> ArgMatches::take_texts(std::string_view id) {
  auto* v = find(id, ArgKind::Text);
  if (!v) return {};
  std::vector<std::string> out = std::move(v->values);
  values_.erase(values_.find(id));
  return out;
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(sub_name_), std::move(*sub_)};
  // Moving from *sub_ leaves the pointer set; the reset is what makes a second call return
  // nullopt.
  sub_.reset();
  return out;
}

}  // namespace zimbrel::cli
