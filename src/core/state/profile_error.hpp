#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/error_chain.hpp"

namespace zimbrel::core {

// A service's release needs something the hub cannot give without a new authorization.
struct ProvideError {
  struct NeedsAuthorization {
    std::string service;
  };
  struct Unacceptable {
    std::string message;
  };
  using Value = std::variant<NeedsAuthorization, Unacceptable>;
  Value value;

  std::string message() const;
  std::string debug_text() const;
};

// Reading and saving hub_config.yaml.
struct ProfileError {
  struct Io {
    std::error_code error;
  };
  struct Malformed {
    std::filesystem::path path;
    platform::ErrorChain source;  // the YAML reader's error
  };
  struct WrongKind {
    std::filesystem::path path;
    std::string found;
  };
  struct Earlier {
    std::filesystem::path folder;
    std::string found;
  };
  struct Provide {
    ProvideError error;
  };
  struct Layout {
    std::string message;
  };
  using Value = std::variant<Io, Malformed, WrongKind, Earlier, Provide, Layout>;
  Value value;

  // The profile version this program reads.
  static constexpr const char* kReadsVersion = "2.0";

  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

// The deployment folder's profile and compose file.
struct HubFilesError {
  struct NotADeployment {
    std::filesystem::path folder;
  };
  struct Unreadable {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Unwritable {
    std::filesystem::path path;
    std::error_code source;
  };
  struct NotYaml {
    std::string message;  // the reader's message
  };
  struct Profile {
    ProfileError error;
  };
  using Value = std::variant<NotADeployment, Unreadable, Unwritable, NotYaml, Profile>;
  Value value;

  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
