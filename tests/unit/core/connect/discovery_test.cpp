#include "core/connect/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

TEST(NormalizeServerUrl, TrimsAddsTheSchemeAndDropsTrailingSlashes) {
  struct Case {
    std::string address;
    std::string url;
  };
  const std::vector<Case> cases{
      {"coord.example.org", "https://coord.example.org"},
      {"  coord.example.org/ ", "https://coord.example.org"},
      {"\tcoord.example.org\r\n", "https://coord.example.org"},
      // No-break space, ideographic space and line separator are white space too.
      {"\u00a0coord.example.org\u3000", "https://coord.example.org"},
      {"\u2028coord.example.org/\u2028", "https://coord.example.org"},
      {"http://10.0.0.1:8000", "http://10.0.0.1:8000"},
      {"http://10.0.0.1:8000///", "http://10.0.0.1:8000"},
      {"https://coord.example.org/base/", "https://coord.example.org/base"},
      {"coord.example.org:8443/api//", "https://coord.example.org:8443/api"},
      // A scheme anywhere in the text counts.
      {"weird/ftp://x", "weird/ftp://x"},
      {"", "https:"},
      {"   ", "https:"},
      {"/", "https:"},
      // Inner white space and non-space characters outside ASCII stay.
      {"co ord.example.org", "https://co ord.example.org"},
      {"zoë.example.org", "https://zoë.example.org"},
      {"\u00e9", "https://\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_server_url(c.address), c.url) << '"' << c.address << '"';
}

}  // namespace
}  // namespace zimbrel::core
