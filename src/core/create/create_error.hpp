#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/connect/authorize_error.hpp"
#include "core/engine/git.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::core {

// The error of creating a hub or a plugin engine, of re-authorizing a hub and of applying a
// changed service set. Its variant decides the program's exit code.
struct CreateError {
  struct Docker {
    std::string state;  // the engine's state, described
  };
  struct Folder {
    std::string message;
  };
  struct Answers {
    std::string message;  // what is wrong with the creation options
  };
  struct NoMeshKey {};
  struct EngineNoMeshKey {};
  struct Authorization {
    HubAuthorizationError error;
  };
  struct AppAuthorization {
    AppAuthorizationError error;
  };
  struct Write {
    std::error_code error;
  };
  struct StartFailed {};
  struct ApplyFailed {
    std::string what;
  };
  struct Clone {
    CheckoutError error;
  };
  using Value = std::variant<Docker, Folder, Answers, NoMeshKey, EngineNoMeshKey, Authorization, AppAuthorization, Write,
                             StartFailed, ApplyFailed, Clone>;
  Value value;
  // Set when the failure came after the coordination server granted the deployment: a sentence
  // saying that the server lists it, where its login is kept and how to remove or finish it. The
  // message ends with it.
  std::optional<std::string> listed{};

  std::size_t position() const { return value.index(); }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug_text() const;

 private:
  std::string variant_message() const;
};

}  // namespace zimbrel::core
