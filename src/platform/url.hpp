#pragma once

// The origin of a web address: what decides whether two addresses belong to one server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::platform {

struct WebOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  std::uint16_t port = 0;  // the scheme's default when the address names none

  // "{scheme}://{host}:{port}".
  std::string text() const;
  // localhost (or a name under .localhost), 127.0.0.0/8 or [::1].
  bool is_loopback() const;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// The origin of an absolute http or https address with a host; none for anything else,
// including addresses with white space or control characters.
std::optional<WebOrigin> web_origin(std::string_view address);

}  // namespace zimbrel::platform
