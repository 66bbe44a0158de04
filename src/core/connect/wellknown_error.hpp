#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/error_chain.hpp"

namespace zimbrel::core {

// Reaching the coordination server's well-known document.
struct DiscoveryError {
  struct Unreachable {
    std::string server;
    platform::ErrorChain source;  // the HTTP client's error
  };
  struct NotPlenn {
    std::string url;
    std::uint16_t status;
  };
  struct NoHubAuthorization {
    std::string server;
  };
  struct NoAppAuthorization {
    std::string server;
    std::string declared;  // what the document lists
  };
  struct Malformed {
    std::string url;
    platform::ErrorChain source;  // the reader's error
  };
  // Why an address the server named was not used.
  enum class EndpointProblem { NotWebAddress, NotHttps, OtherOrigin };
  // An endpoint named by the document or by a grant that nothing is sent to.
  struct UnsafeEndpoint {
    std::string server;  // the normalized server URL
    std::string what;    // the member that named it, such as "token_endpoint"
    std::string url;     // as named, without control characters
    EndpointProblem problem;
    std::string origin;  // the server's own origin
  };
  using Value = std::variant<Unreachable, NotPlenn, NoHubAuthorization, NoAppAuthorization, Malformed, UnsafeEndpoint>;
  Value value;

  std::string message() const;
  // The HTTP client's error for an unreachable server, the reader's error for a malformed
  // document, with their own causes after them; nothing otherwise.
  std::vector<std::string> causes() const;
  std::string debug_text() const;
};

}  // namespace zimbrel::core
