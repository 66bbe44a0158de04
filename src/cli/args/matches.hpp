#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/model.hpp"

namespace zimbrel::cli {

// Why the matches could not be read into a record.
struct ReadError {
  enum class Kind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };
  Kind kind;
  std::string message;

  static ReadError missing_argument(std::string_view id);
  bool operator==(const ReadError&) const = default;
};

// What the parser accepted for one command: the values of its arguments by id (defaults filled in,
// every flag recorded) and the chosen subcommand with its own matches.
class ArgMatches {
 public:
  struct Values {
    const ArgDef* def = nullptr;
    std::vector<std::string> values;  // each already checked against the argument's kind and parser
  };

  ArgMatches() = default;
  explicit ArgMatches(const CommandDef* command) : command_(command) {}

  const CommandDef* command() const { return command_; }

  void set(const ArgDef& def, std::vector<std::string> values);
  void set_subcommand(std::string name, ArgMatches matches);

  bool contains(std::string_view id) const;

  // Each takes the value out of the matches. Asking under another kind than the argument was
  // defined with is a fault of the program.
  std::optional<std::string> take_text(std::string_view id);
  std::optional<std::filesystem::path> take_path(std::string_view id);
  std::optional<bool> take_flag(std::string_view id);
  std::optional<std::uint64_t> take_number(std::string_view id, ArgKind kind);
  std::vector<std::string> take_texts(std::string_view id);

  // The chosen subcommand (its own word, also when an alias was typed) and its matches.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

 private:
  Values* find(std::string_view id, ArgKind kind);

  const CommandDef* command_ = nullptr;
  std::map<std::string, Values, std::less<>> values_;
  std::string sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

}  // namespace zimbrel::cli
