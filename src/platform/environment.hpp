#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::platform {

// The process environment, behind an interface so that tests can fix it.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nothing when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // The value when it is set and not empty.
  std::optional<std::string> non_empty(std::string_view name) const;
  // The value as a whole positive number of seconds; nothing when it is unset or anything else.
  std::optional<std::chrono::seconds> positive_seconds(std::string_view name) const;
  // The home folder the user account names, for when HOME is unset.
  virtual std::optional<std::string> account_home() const { return std::nullopt; }
};

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::optional<std::string> account_home() const override;
};

// The process's environment.
const Environment& system_environment();

// The user's home folder: HOME when set and not empty, else the account's home folder.
std::optional<std::filesystem::path> home_folder(const Environment& env);

// The per-user data folder that holds the registry of deployments: ZIMBREL_DATA_DIR when set and
// not empty (used unchanged), else $XDG_DATA_HOME/zimbrel when that is an absolute path, else
// ~/.local/share/zimbrel; nothing when no home folder can be found.
std::optional<std::filesystem::path> data_folder(const Environment& env);

}  // namespace zimbrel::platform
