#pragma once

#include <string>
#include <variant>

namespace zimbrel::core {

// Rendering one service's configuration.
struct RenderError {
  struct Refused {
    std::string service;
    std::string said;  // what the image answered
  };
  struct Failed {
    std::string service;
    std::string said;
  };
  struct NoContract {
    std::string service;
    std::string image;
  };
  struct Write {
    std::string message;  // the failure to create a folder or write a file
  };
  // A deployable service whose image could not be asked what it is.
  struct Undescribed {
    std::string message;
  };
  // A service's overrides file that is not handed to its image (not a regular file, too large, its
  // folder a link): nothing was run.
  struct Overrides {
    std::string service;
    std::string message;  // the reading failure, naming the file
  };
  // The hub's stored login cannot be read: nothing was rendered as if it had none.
  struct Login {
    std::string message;
  };
  using Value = std::variant<Refused, Failed, NoContract, Write, Undescribed, Overrides, Login>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
