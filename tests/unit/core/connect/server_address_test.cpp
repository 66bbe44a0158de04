// One form of a coordination server's address: whatever spelling was given, every address built
// from it has one scheme and no doubled slash.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/connect/discovery.hpp"
#include "core/connect/wellknown.hpp"
#include "core/generate/service_settings.hpp"
#include "standin/coord_server.hpp"
#include "support/services.hpp"
#include "unit/core/generate/facts_fixture.hpp"

namespace zimbrel::core {
namespace {

using testing::CoordEndpoint;
using testing::CoordServer;

// No "https://https:", no "//" but the scheme's own.
void expect_one_form(const std::string& address, const std::string& spelling) {
  // An ASSERT in a helper returns from the helper alone, so the calling test goes on. It still has
  // to come first here, because the searches below start from this position.
  const auto scheme = address.find("://");
  ASSERT_NE(scheme, std::string::npos) << spelling << " gave " << address;
  EXPECT_EQ(address.find("://", scheme + 3), std::string::npos) << spelling << " gave " << address;
  EXPECT_EQ(address.find("//", scheme + 3), std::string::npos) << spelling << " gave " << address;
}

// The spelling goes into the configuration untouched, so the code that builds each address has to
// bring it to one form. Two separate paths are held to the same expected address: the coordination
// key set and the provenance issuer in the trevalt settings.
TEST(ServerAddress, EverySpellingGivesOneFormInTheGeneratedKeySetAddresses) {
  struct Case {
    std::string spelling;
    std::string jwks;  // the key-set address a hub without a trust record is given
  };
  const Case cases[] = {
      {"coord.example.org", "https://coord.example.org/.well-known/jwks.json"},
      {"https://coord.example.org", "https://coord.example.org/.well-known/jwks.json"},
      {"https://coord.example.org/", "https://coord.example.org/.well-known/jwks.json"},
      {" https://coord.example.org// ", "https://coord.example.org/.well-known/jwks.json"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/.well-known/jwks.json"},
  };
  for (const Case& c : cases) {
    // Built anew for each spelling, so the service disabled further down is enabled or not as the
    // fixture has it when the next round starts.
    records::HubConfig config = facts_test::small_hub();
    config.coord_server = c.spelling;
    const std::string jwks = coordination_jwks_address(config, {});
    EXPECT_EQ(jwks, c.jwks) << c.spelling;
    expect_one_form(jwks, c.spelling);

    // The task server of another host: its provenance key set.
    testing::service_block(config.services, "tarrow").enabled = false;
    config.tarrow_server = c.spelling;
    const records::YamlNode settings = trevalt_settings(config, {});
    const records::YamlNode* provenance = find_entry(settings, "provenance");
    // find_entry gives a pointer that is null when the key is missing, so each level is asserted
    // before the next one is read through it.
    ASSERT_NE(provenance, nullptr) << c.spelling;
    const records::YamlNode* issuers = find_entry(*provenance, "issuers");
    ASSERT_NE(issuers, nullptr);
    ASSERT_EQ(issuers->items.size(), 1u);
    const records::YamlNode* address = find_entry(issuers->items[0], "jwks_uri");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text, c.jwks) << c.spelling;
  }
}

// Needs two servers because the spelling picks the scheme: a bare "localhost:port" becomes https
// and must reach the TLS one, while plain.url() must reach the other.
TEST(ServerAddress, EverySpellingFetchesTheDiscoveryDocumentAtOneAddress) {
  CoordServer plain;
  CoordServer tls(CoordServer::Scheme::https);
  const std::string port = std::to_string(tls.port());
  struct Case {
    std::string spelling;
    const CoordServer* server;
  };
  const Case cases[] = {
      {"localhost:" + port, &tls},  // a host name: https
      {"https://localhost:" + port, &tls},
      {"https://localhost:" + port + "/", &tls},
      {plain.url(), &plain},
      {plain.url() + "//", &plain},
  };
  // A server's request list grows over the whole test, so each server has its own count of
  // requests already checked. The third TLS spelling, for example, expects 3 entries with tls_seen
  // at 2.
  std::size_t plain_seen = 0;
  std::size_t tls_seen = 0;
  for (const Case& c : cases) {
    expect_one_form(well_known_url(c.spelling), c.spelling);
    auto document = fetch_well_known(c.spelling, {}, c.server->options());
    ASSERT_TRUE(document.has_value()) << c.spelling << ": " << document.error().message();
    const auto asked = c.server->requests_to(CoordEndpoint::Discovery);
    // A reference, so that the increment at the end of the round updates the counter of the server
    // just asked.
    std::size_t& seen = c.server == &tls ? tls_seen : plain_seen;
    // Exactly one more request is allowed per fetch; a second attempt at another address on the
    // same server would fail here.
    ASSERT_EQ(asked.size(), seen + 1) << c.spelling;
    EXPECT_EQ(asked.back().path, "/.well-known/plenn") << c.spelling;
    ++seen;
  }
}

// The result is empty for an accepted address and holds the refusal text otherwise. Plain http
// passes only for the loopback hosts listed here, and an upper-case scheme or surrounding blanks
// do no harm.
TEST(ServerAddress, AHostNameOrAnHttpsAddressOrPlainHttpOnThisMachine) {
  const std::vector<std::string> accepted = {
      "coord.example.org",      "coord.example.org:8443", "coord.example.org/base/", "https://coord.example.org",
      "https://coord.example.org/", "HTTPS://Coord.Example.org", "http://127.0.0.1:8000", "http://localhost:9/",
      "http://[::1]:80",        " coord.example.org ",
  };
  for (const std::string& address : accepted) EXPECT_EQ(server_address_refusal(address), std::nullopt) << address;

  struct Refused {
    std::string address;
    std::string starts;
  };
  const Refused refused[] = {
      {"", "the coordination server's address is empty"},
      {"   ", "the coordination server's address is empty"},
      {"http://coord.example.org", "`http://coord.example.org` would send the hub's login in the clear"},
      {"http://10.0.0.1:8000", "`http://10.0.0.1:8000` would send the hub's login in the clear"},
      {"ftp://coord.example.org", "`ftp://coord.example.org` is not a coordination server's address"},
      {"https://", "`https://` is not a coordination server's address"},
      {"co ord.example.org", "`co ord.example.org` is not a coordination server's address"},
  };
  for (const Refused& r : refused) {
    const auto refusal = server_address_refusal(r.address);
    ASSERT_TRUE(refusal.has_value()) << r.address;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise. The rest of the message is free to change.
    EXPECT_EQ(refusal->rfind(r.starts, 0), 0u) << *refusal;
  }
}

}  // namespace
}  // namespace zimbrel::core
