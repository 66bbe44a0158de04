/*
 * Keeps variables in a map behind the Environment interface, so code under test reads what the
 * test set, not the process's real environment; a variable set to an empty string still counts as
 * set.
 */
#pragma once

// A fixed set of environment variables for tests.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.hpp"

namespace zimbrel::platform {

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::optional<std::string> get(std::string_view name) const override {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  // The transparent comparison lets get() look up a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace zimbrel::platform
