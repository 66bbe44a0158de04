#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace zimbrel::core {

// The error of rolling a hub back to the images and files it ran before an update.
struct RollbackError {
  struct Message {
    std::string text;  // a compose-file or profile error, as text
  };
  struct NoRecord {};
  struct NothingToRollBack {};
  struct Io {
    std::error_code error;
  };
  using Value = std::variant<Message, NoRecord, NothingToRollBack, Io>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
