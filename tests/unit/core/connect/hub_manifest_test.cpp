/*
 * Turns a hub's configuration and its services' contracts into an authorization request and checks
 * the result both as a struct and as JSON text. Request tests start from the hub_full.yaml fixture
 * and change only the fields they are about. Most then fill a HubManifestInput through input_for,
 * which reads the configuration, and hand both to build_hub_authorization_request; the health path
 * test goes through alias_context and service_instance_request to look at one service alone.
 */
#include "core/connect/hub_manifest.hpp"

#include <array>

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "unit/core/generate/generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using records::AliasScope;
using records::HostCategory;
using records::HubConfig;

// The category alone does not settle the scope, since the host's text counts too. "localhost" is
// Local though passed as Public, "::1" is Local though passed as Fqdn, and two OtherMesh hosts get
// different scopes: hub.tail1.ts.net gives Ionscale, HUB.TS.NET gives Network.
TEST(HubManifest, ScopeOfHost) {
  struct Case {
    std::string host;
    HostCategory category;
    AliasScope scope;
  };
  const std::vector<Case> cases = {
      {"localhost", HostCategory::Public, AliasScope::Local},
      {"::1", HostCategory::Fqdn, AliasScope::Local},
      {"hub.tail1.ts.net", HostCategory::OtherMesh, AliasScope::Ionscale},
      {"HUB.TS.NET", HostCategory::OtherMesh, AliasScope::Network},
      {"192.168.1.2", HostCategory::Private, AliasScope::Network},
      {"100.64.0.1", HostCategory::Mesh, AliasScope::Ionscale},
      {"203.0.113.5", HostCategory::Public, AliasScope::Public},
      {"hub.example.org", HostCategory::VerifiedFqdn, AliasScope::Public},
      {"hub.local", HostCategory::MdnsName, AliasScope::Network},
      {"172.17.0.1", HostCategory::Virtual, AliasScope::Local},
  };
  for (const Case& c : cases) EXPECT_EQ(alias_scope_of_host(c.host, c.category), c.scope) << c.host;
}

// The gateway host is read when this runs, so a test must change it in the configuration before
// the call. The second advertised host is empty on purpose: it still yields an alias, one with a
// port but no host.
HubManifestInput input_for(const HubConfig& config) {
  HubManifestInput input;
  input.identifier = "lab-hub";
  input.advertised_hosts = {{"hub.example.org", HostCategory::Fqdn}, {"", HostCategory::Private}};
  input.public_hosts = {"hub.example.org"};
  input.internal_host = config.gateway.host;
  input.mesh = true;
  for (auto& [host, description] : testing::full_hub_descriptions()) input.contracts.emplace(host, description);
  return input;
}

TEST(HubManifest, AliasesPortsAndChallenges) {
  HubConfig config = testing::load_hub("hub_full.yaml");
  config.gateway.ssl = true;
  config.gateway.exposed_https_port = 8443;
  const auto request = build_hub_authorization_request(config, input_for(config));
  EXPECT_EQ(request.expiration_time_seconds, 600u);
  const records::InstanceRequest& tarrow = request.hub.instances.at(0);
  EXPECT_EQ(tarrow.identifier, "Tarrow");
  // Stops the test here on a wrong count, because the lines below index up to 3. Advertised hosts
  // come first in input order and take the exposed port 8443; the mesh alias and the last one keep
  // 443.
  ASSERT_EQ(tarrow.aliases.size(), 4u);
  EXPECT_EQ(tarrow.aliases[0].port, 8443);
  EXPECT_TRUE(tarrow.aliases[0].is_public);
  EXPECT_FALSE(tarrow.aliases[1].is_public);
  EXPECT_EQ(tarrow.aliases[2].id, "mesh");
  EXPECT_EQ(tarrow.aliases[2].port, 443);
  EXPECT_EQ(tarrow.aliases[3].port, 443);
  for (const auto& alias : tarrow.aliases) EXPECT_EQ(alias.challenge, "status");

  // An empty host leaves the key out; the mesh alias has none either.
  const std::string wire = hub_authorization_request_text(request);
  // Matched as one unbroken piece, so the text also fixes the key order, and a host key written
  // between these keys would make the search fail.
  EXPECT_NE(wire.find(R"({"id":"","name":"","port":8443,"path":"tarrow","ssl":true,"challenge":"status","kind":"absolute","scope":"network","public":false})"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find(R"({"id":"mesh","name":"mesh","port":443,)"), std::string::npos);
  EXPECT_TRUE(wire.ends_with(R"("clients":[],"request_auth_key":false},"expiration_time_seconds":600})")) << wire;
  // An absent challenge key is dropped from the text, whereas an absent description is written as
  // null, as the bare hub's text shows.
  EXPECT_EQ(wire.find("challenge_key"), std::string::npos);
}

// A fixed seed gives the same key pair on every run. The public key has 32 bytes, which base64
// writes as 11 groups of 4 characters, hence 44.
TEST(HubManifest, ChallengeKeyFromAnEd25519InstanceKey) {
  HubConfig config = testing::load_hub("hub_full.yaml");
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const records::KeyPair pair = ed25519_key_pair_from_seed(seed);
  hub_service_by_name_mut(config, "tarrow").instance_key_pair = pair;
  const auto request = build_hub_authorization_request(config, input_for(config));
  EXPECT_EQ(request.hub.instances.at(0).manifest.challenge_key, ed25519_public_key_base64(pair));
  EXPECT_EQ(request.hub.instances.at(0).manifest.challenge_key->size(), 44u);

  // A pair that is not Ed25519 leaves the challenge key empty, and the request is still built.
  hub_service_by_name_mut(config, "tarrow").instance_key_pair = records::KeyPair{"rsa", "not a key", "x"};
  EXPECT_EQ(build_hub_authorization_request(config, input_for(config)).hub.instances.at(0).manifest.challenge_key,
            std::nullopt);
}

// Blanks and slashes are cut from both ends only, so " /status/ " becomes "status" while "a/b"
// keeps its inner slash. When nothing remains, as with "" or "///", the challenge falls back to
// "ht".
TEST(HubManifest, HealthPathTrimming) {
  const HubConfig config = testing::load_hub("hub_full.yaml");
  for (const auto& [health, challenge] : std::vector<std::pair<std::string, std::string>>{
           {" /status/ ", "status"}, {"", "ht"}, {"///", "ht"}, {"a/b", "a/b"}}) {
    HubManifestInput input = input_for(config);
    input.contracts.at("tarrow").offers.health = health;
    // A summary of blanks counts as none, so both the instance and its manifest end up without a
    // description.
    input.contracts.at("tarrow").summary = "   ";
    const AliasContext context = alias_context(config, input);
    const auto instance = service_instance_request(config, context, "tarrow");
    ASSERT_TRUE(instance.has_value());
    EXPECT_EQ(instance->aliases.front().challenge, challenge) << health;
    EXPECT_EQ(instance->description, std::nullopt);
    EXPECT_EQ(instance->manifest.description, std::nullopt);
  }
}

// Leaves the contracts empty and turns storage and media off, so no instance is made. Comparing
// the whole text shows that empty lists are still written as [].
TEST(HubManifest, NoContractsNoStorageNoMedia) {
  HubConfig config = testing::load_hub("hub_full.yaml");
  config.minio.enabled = false;
  config.livekit.reset();
  HubManifestInput input;
  input.identifier = "bare";
  const auto request = build_hub_authorization_request(config, input);
  EXPECT_TRUE(request.hub.instances.empty());
  EXPECT_EQ(hub_authorization_request_text(request),
            R"({"hub":{"identifier":"bare","description":null,"logo":null,"instances":[],"clients":[],)"
            R"("request_auth_key":false},"expiration_time_seconds":600})");
}

}  // namespace
}  // namespace zimbrel::core
