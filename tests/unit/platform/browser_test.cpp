#include "platform/browser.hpp"

#include <gtest/gtest.h>

using zimbrel::platform::BrowserOutcome;
using zimbrel::platform::is_web_address;
using zimbrel::platform::open_in_browser;

namespace {

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithAHost) {
  struct Case {
    const char* address;
    bool web;
  };
  const Case cases[] = {
      {"https://plenn.example/device?code=AB-CD&x=1", true},
      {"http://localhost:8080/", true},
      {"HTTPS://Example.com", true},
      {"http://[::1]:9000/path", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"ftp://example.com/", false},
      {"//example.com/no-scheme", false},
      {"example.com", false},
      {"https://", false},
      {"https:///path-only", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\nsecond line", false},
      {"-https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.address), c.web) << c.address;
}

TEST(OpenInBrowser, RefusesWhatIsNotAWebAddress) {
  EXPECT_EQ(open_in_browser("file:///etc/passwd"), BrowserOutcome::NotWebAddress);
  EXPECT_EQ(open_in_browser("https://example.com; rm -rf ~"), BrowserOutcome::NotWebAddress);
}

}  // namespace
