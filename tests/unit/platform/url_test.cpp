/*
 * Tests how a web address is cut down to its origin: scheme and host in lower case, port 80 or 443
 * filled in when absent, and user, path and query dropped. Addresses with another scheme or none,
 * without a host, with a space or with a port above 65535 give no origin.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::platform {
namespace {

TEST(WebOrigin, SchemeHostAndPortWithTheDefaults) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;
    bool loopback = false;
  };
  const Case cases[] = {
      {"https://Coord.Example/o/token/", "https://coord.example:443"},
      {"http://coord.example", "http://coord.example:80"},
      {"HTTPS://coord.example:8443?x=1", "https://coord.example:8443"},
      {"http://user:pw@coord.example:81/", "http://coord.example:81"},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000", true},
      {"http://127.8.9.10/", "http://127.8.9.10:80", true},
      {"http://[::1]:5000/", "http://[::1]:5000", true},
      {"http://localhost:5000/", "http://localhost:5000", true},
      {"http://api.localhost/", "http://api.localhost:80", true},
      {"http://127.0.0.1.example/", "http://127.0.0.1.example:80", false},
      {"http://128.0.0.1/", "http://128.0.0.1:80", false},
      {"ftp://coord.example/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://", std::nullopt},
      {"coord.example/o/token", std::nullopt},
      {"https://coord.example/a b", std::nullopt},
      {"https://coord.example:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto origin = web_origin(c.address);
    EXPECT_EQ(origin ? std::optional(origin->text()) : std::nullopt, c.origin) << c.address;
    if (origin) {
      EXPECT_EQ(origin->is_loopback(), c.loopback) << c.address;
    }
  }
}

}  // namespace
}  // namespace zimbrel::platform
