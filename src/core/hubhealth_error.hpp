#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/connect/wellknown_error.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::core {

// The health reporter's login with the coordination server, also used by deregistration.
struct ReporterError {
  struct NoCredentials {
    std::filesystem::path folder;  // where hub_credentials.json was looked for
  };
  struct NoRefreshToken {};
  struct NoTokenEndpoint {};
  struct InvalidGrant {
    std::string reason;  // the server's reason
  };
  struct Unauthorized {
    std::string reason;
  };
  struct Server {
    std::uint16_t status;
    std::string detail;
  };
  struct Discovery {
    DiscoveryError error;
  };
  struct Transport {
    platform::ErrorChain error;  // the HTTP client's error
  };
  struct State {
    std::error_code error;
  };
  using Value = std::variant<NoCredentials, NoRefreshToken, NoTokenEndpoint, InvalidGrant, Unauthorized, Server,
                             Discovery, Transport, State>;
  Value value;

  std::string message() const;
  // What a wrapped discovery or HTTP client error answers as its own cause, or the I/O error of State.
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

// The name the front end's Parts give the same error.
using ReporterTokenError = ReporterError;

}  // namespace zimbrel::core
