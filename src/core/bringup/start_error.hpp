#pragma once

#include <string>
#include <variant>

namespace zimbrel::core {

// A step of bringing a deployment up. Each variant shows its message unchanged.
struct StepError {
  struct Refused {
    std::string message;
  };
  struct Compose {
    std::string message;
  };
  using Value = std::variant<Refused, Compose>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
