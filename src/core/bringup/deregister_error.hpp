#pragma once

// Why a hub could not be taken off its coordination server.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/connect/wellknown_error.hpp"
#include "platform/error_chain.hpp"

namespace zimbrel::core {

struct HubLoginError {
  struct NoAnswer {
    std::string server;
  };
  struct NoTokenEndpoint {};
  struct CannotRemoveHubs {
    std::string detail;
  };
  struct LoginRefused {
    std::string detail;
  };
  struct TokenRejected {
    std::string detail;
  };
  struct ServerAnswer {
    std::uint16_t status = 0;
    std::string detail;
  };
  // The renewed login stays in `kept_in`; the reporter was left stopped.
  struct LoginNotPutBack {
    std::string kept_in;
    std::string error;
  };
  struct Docker {
    std::string text;
  };
  struct Discovery {
    DiscoveryError error;
  };
  struct Transport {
    platform::ErrorChain error;  // the HTTP client's error
  };
  struct KeepLogin {
    std::error_code error;
  };
  // hub_credentials.json exists but does not read: the hub may be listed, and nothing here can say.
  struct CredentialsUnreadable {
    std::string path;
    std::string reason;
  };
  using Value = std::variant<NoAnswer, NoTokenEndpoint, CannotRemoveHubs, LoginRefused, TokenRejected, ServerAnswer,
                             LoginNotPutBack, Docker, Discovery, Transport, KeepLogin, CredentialsUnreadable>;
  Value value;

  // The trouble lies on this machine (the engine, the reporter's volume, the rescue folder, the
  // credentials file).
  bool is_local() const;
  std::string message() const;
  std::string debug_text() const;
};

// The display of a deregistration failure.
inline std::string fmt_login_error(const HubLoginError& error) { return error.message(); }

}  // namespace zimbrel::core
