#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// The name the reporter's front end gives the same error.
using ReporterTokenError = ReporterError;

// The server's reason in a refusal: the body's `error_description` when the body is a JSON object
// that has it, else its `error`; the taken member's text unchanged, or the status number in decimal
// when that member is not a text, neither is there or the body is not JSON.
std::string oauth_error_text(std::string_view body, std::uint16_t status);

// A token endpoint's answer outside 200-299: InvalidGrant when the body's `error` is the text
// "invalid_grant" or "invalid_client", else Server; both carry the server's reason.
ReporterError token_endpoint_refusal(std::uint16_t status, std::string_view body);

// A token endpoint's answer within 200-299 whose body does not read as a token answer.
ReporterError unreadable_token_response(std::uint16_t status, std::string_view reading_error);

// The hub-health endpoint's answer outside 200-299: Unauthorized for 401, else Server.
ReporterError health_endpoint_refusal(std::uint16_t status, std::string_view body);

}  // namespace zimbrel::core
