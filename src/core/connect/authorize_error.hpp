#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/connect/wellknown_error.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::core {

// The variants shared by the authorization errors of a hub and of an app (a plugin engine).
namespace authorization {
struct Server {
  DiscoveryError error;
};
struct Refused {
  std::string reason;  // the server's reason
};
struct NoDeviceCode {};
struct Declined {};
struct Expired {};
struct TimedOut {};
struct Cancelled {};  // the command's cancellation token fired (Ctrl-C)
struct TokenEndpoint {
  std::uint16_t status;
  std::string reason;
};
struct NoJwksUrl {};
struct NoRefreshToken {
  std::string fields;  // the answer's field names
};
struct Transport {
  platform::ErrorChain error;  // the HTTP client's error
};
}  // namespace authorization

// The device authorization of a hub.
struct HubAuthorizationError {
  using Server = authorization::Server;
  using Refused = authorization::Refused;
  using NoDeviceCode = authorization::NoDeviceCode;
  using Declined = authorization::Declined;
  using Expired = authorization::Expired;
  using TimedOut = authorization::TimedOut;
  using Cancelled = authorization::Cancelled;
  using TokenEndpoint = authorization::TokenEndpoint;
  using NoJwksUrl = authorization::NoJwksUrl;
  using Transport = authorization::Transport;
  using Value = std::variant<Server, Refused, NoDeviceCode, Declined, Expired, TimedOut, Cancelled, TokenEndpoint,
                             NoJwksUrl, Transport>;
  Value value;

  std::string message() const;
  // What lies below: the discovery error's causes, or the HTTP client error's own causes.
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

// The same for a plugin engine, with NoRefreshToken in place of NoJwksUrl.
struct AppAuthorizationError {
  using Server = authorization::Server;
  using Refused = authorization::Refused;
  using NoDeviceCode = authorization::NoDeviceCode;
  using Declined = authorization::Declined;
  using Expired = authorization::Expired;
  using TimedOut = authorization::TimedOut;
  using Cancelled = authorization::Cancelled;
  using TokenEndpoint = authorization::TokenEndpoint;
  using NoRefreshToken = authorization::NoRefreshToken;
  using Transport = authorization::Transport;
  using Value = std::variant<Server, Refused, NoDeviceCode, Declined, Expired, TimedOut, Cancelled, TokenEndpoint,
                             NoRefreshToken, Transport>;
  Value value;

  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
