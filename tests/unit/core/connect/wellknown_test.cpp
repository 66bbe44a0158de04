/*
 * Exercises three text-only checks used when connecting to a server: building its well-known URL,
 * judging whether an endpoint it names may be used, and deciding whether a host belongs to the
 * user's own mesh. The endpoint test goes through the real check and compares the whole refusal
 * text, while the error test builds the same refusals by hand to fix the wording of each problem
 * kind. Each test is a table or a few direct calls with no shared state, so their order does not
 * matter.
 */
#include "core/connect/wellknown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/connect/own_mesh.hpp"

namespace zimbrel::core {
namespace {

TEST(WellKnownUrl, FromTheNormalizedServer) {
  // Blanks around the input and trailing slashes are dropped, and https is assumed when no scheme
  // is given. A scheme that is given, here http, is kept along with its port.
  EXPECT_EQ(well_known_url("  coord.example/ "), "https://coord.example/.well-known/plenn");
  EXPECT_EQ(well_known_url("http://127.0.0.1:8080///"), "http://127.0.0.1:8080/.well-known/plenn");
  EXPECT_EQ(well_known_url(""), "https:/.well-known/plenn");
}

TEST(ServerEndpointCheck, AcceptsOnlyTheServersOwnOriginOverHttpsOrLoopback) {
  struct Case {
    std::string server;
    std::string endpoint;
    std::string outcome;  // "ok", or the refusal's text
  };
  const Case cases[] = {
      {"coord.example", "https://coord.example/o/token/", "ok"},
      {"https://coord.example", "https://COORD.example:443/o/token/", "ok"},
      {"coord.example:8443", "https://coord.example:8443/hub/", "ok"},
      {"http://coord.example", "http://coord.example/o/token/", "ok"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/o/token/", "ok"},
      {"http://localhost:9000", "http://localhost:9000/x", "ok"},
      {"coord.example", "https://coord.example.evil/o/token/",
       "https://coord.example names https://coord.example.evil/o/token/ as its token_endpoint, which is not on the "
       "server's own address (https://coord.example:443); nothing was sent there."},
      {"coord.example", "https://coord.example:8443/o/token/",
       "https://coord.example names https://coord.example:8443/o/token/ as its token_endpoint, which is not on the "
       "server's own address (https://coord.example:443); nothing was sent there."},
      {"coord.example", "http://coord.example/o/token/",
       "https://coord.example names http://coord.example/o/token/ as its token_endpoint, which is plain http: codes "
       "and tokens go over http only to this machine or to a server given as http. Nothing was sent there."},
      {"https://localhost:9000", "http://localhost:9000/o/token/",
       "https://localhost:9000 names http://localhost:9000/o/token/ as its token_endpoint, which is not on the server's "
       "own address (https://localhost:9000); nothing was sent there."},
      {"coord.example", "/o/token/",
       "https://coord.example names \"/o/token/\" as its token_endpoint, which is not an http or https address; "
       "nothing was sent there."},
      {"coord.example", "javascript:alert(1)",
       "https://coord.example names \"javascript:alert(1)\" as its token_endpoint, which is not an http or https "
       "address; nothing was sent there."},
      {"coord.example", "https://coord.example/o/\x1b[2Jtoken",
       "https://coord.example names \"https://coord.example/o/token\" as its token_endpoint, which is not an http or "
       "https address; nothing was sent there."},
  };
  for (const auto& c : cases) {
    const auto checked = check_server_endpoint(c.server, "token_endpoint", c.endpoint);
    // The server and endpoint are printed on a mismatch because the loop would otherwise not show
    // which row failed.
    EXPECT_EQ(checked ? "ok" : checked.error().message(), c.outcome) << c.server << " " << c.endpoint;
  }
}

TEST(DiscoveryErrorText, UnsafeEndpointNamesServerEndpointAndAddress) {
  using Problem = DiscoveryError::EndpointProblem;
  // Everything but the problem stays fixed, so differences between the three texts come from the
  // problem alone.
  const auto text = [](Problem problem) {
    return DiscoveryError{DiscoveryError::UnsafeEndpoint{"https://c", "hub_authorization_endpoint", "http://d/x",
                                                         problem, "https://c:443"}}
        .message();
  };
  // An endpoint that is no web address is put in quotes, unlike in the next two texts, where it
  // appears bare.
  EXPECT_EQ(text(Problem::NotWebAddress),
            "https://c names \"http://d/x\" as its hub_authorization_endpoint, which is not an http or https address; "
            "nothing was sent there.");
  EXPECT_EQ(text(Problem::NotHttps),
            "https://c names http://d/x as its hub_authorization_endpoint, which is plain http: codes and tokens go "
            "over http only to this machine or to a server given as http. Nothing was sent there.");
  // Of the three texts, this is the one that prints the origin the endpoint was compared with.
  EXPECT_EQ(text(Problem::OtherOrigin),
            "https://c names http://d/x as its hub_authorization_endpoint, which is not on the server's own address "
            "(https://c:443); nothing was sent there.");
  // One-letter values make it easy to see which field each part of the debug text comes from.
  const DiscoveryError unsafe{DiscoveryError::UnsafeEndpoint{"s", "w", "u", Problem::NotHttps, "o"}};
  EXPECT_TRUE(unsafe.causes().empty());
  EXPECT_EQ(unsafe.debug_text(), R"(UnsafeEndpoint { server: "s", what: "w", url: "u", problem: NotHttps, origin: "o" })");
}

TEST(OwnMesh, DomainFirstThenTheMachinesMeshName) {
  struct Case {
    OwnMeshNames names;
    std::string host;
    bool in_mesh;
  };
  // Leading dots, capitals and surrounding blanks must not matter: this domain has to behave as
  // tail1234.ts.net, and the machine name below as laptop.
  const OwnMeshNames domain{"..Tail1234.TS.net ", std::nullopt};
  const OwnMeshNames machine{std::nullopt, " LAPTOP "};
  // A domain matches itself or anything that ends in a dot and the domain, so
  // box.othertail1234.ts.net fails although its text ends in tail1234.ts.net. A machine name is
  // compared with the host's whole first label, so laptops does not match laptop. The machine name
  // is still tried when the domain is only dots or does not match, as laptop.elsewhere shows.
  // Blank or absent names match nothing.
  const Case cases[] = {
      {domain, "box.tail1234.ts.net", true},
      {domain, "BOX.TAIL1234.TS.NET", true},
      {domain, " tail1234.ts.net ", true},
      {domain, "box.othertail1234.ts.net", false},
      {domain, "box.tail1234.ts.net.evil", false},
      {domain, "", false},
      {machine, "laptop", true},
      {machine, "laptop.tail1234.ts.net", true},
      {machine, "  Laptop  ", true},
      {machine, "laptops.tail1234.ts.net", false},
      {machine, "   ", false},
      {{"...", "laptop"}, "laptop.any", true},
      {{"tail1234.ts.net", "laptop"}, "laptop.elsewhere", true},
      {{" ", " "}, "laptop", false},
      {{}, "laptop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_in_own_mesh(c.names, c.host), c.in_mesh) << "'" << c.host << "'";
}

}  // namespace
}  // namespace zimbrel::core
