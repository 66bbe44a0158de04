#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace zimbrel::core {

// The error of freezing and unfreezing a hub's services.
struct FreezeError {
  struct Message {
    std::string text;  // the profile error's message
  };
  struct NoSuchService {
    std::string name;
  };
  struct NothingFrozen {};
  struct Io {
    std::error_code error;  // writing the lock failed
  };
  using Value = std::variant<Message, NoSuchService, NothingFrozen, Io>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
