#pragma once

#include <string>
#include <variant>

namespace zimbrel::core {

// Forgetting, purging and destroying a deployment. Every variant but the first carries the text
// its message shows.
struct DestroyError {
  struct UnknownDeployment {};
  struct Unresolvable {
    std::string message;
  };
  struct NotADeployment {
    std::string folder;
  };
  struct ComposeFailed {
    std::string message;
  };
  struct NotDeregistered {
    std::string message;
  };
  struct LoginUnavailable {
    std::string message;
  };
  struct ComposeFailedAfterDeregistering {
    std::string message;
  };
  struct FilesNotRemoved {
    std::string message;
  };
  struct DataNotRemoved {
    std::string message;
  };
  struct ProfileUnreadable {
    std::string message;
  };
  struct RegistryNotSaved {
    std::string message;
  };
  // The hub's credentials file exists but does not read, so the server cannot be asked.
  struct CredentialsUnreadable {
    std::string message;
  };
  // The stack came down, but engine objects of the deployment are still there; nothing else was
  // removed, so that the command can be run again.
  struct EngineObjectsLeft {
    std::string message;
  };
  using Value = std::variant<UnknownDeployment, Unresolvable, NotADeployment, ComposeFailed, NotDeregistered,
                             LoginUnavailable, ComposeFailedAfterDeregistering, FilesNotRemoved, DataNotRemoved,
                             ProfileUnreadable, RegistryNotSaved, CredentialsUnreadable, EngineObjectsLeft>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

// The name the removal of files uses for the same error.
using RemovalError = DestroyError;

}  // namespace zimbrel::core
