/*
 * Checks the two functions that rewrite the challenge of staging aliases, from a contract's health
 * path or for the storage server, and leave the other fields as they are, except the path that
 * storage aliases lose.
 */
#include <gtest/gtest.h>

#include "core/config/hub.hpp"

namespace zimbrel::core {
namespace {

using records::AliasScope;
using records::StagingAlias;

// The second alias has neither path nor challenge, so the tests see values both replaced and
// filled in.
const std::vector<StagingAlias> aliases = {
    {"internal", "internal", "pimsel", 80, "pimsel", false, "ht", "absolute", AliasScope::Local, false},
    {"lan", "lan", "192.168.1.5", 443, std::nullopt, true, std::nullopt, "absolute", AliasScope::Network, true},
};

TEST(InstanceAliases, ChallengeIsTheContractsHealthPath) {
  // Outer spaces and slashes go, inner ones stay: `  //api/health//  ` gives `api/health`. When
  // nothing is left, the challenge is `ht`.
  const struct {
    const char* health;
    const char* challenge;
  } table[] = {
      {"healthz", "healthz"},     {"/api/health/", "api/health"}, {"  //api/health//  ", "api/health"},
      {"\xc2\xa0/ready\t", "ready"}, {"", "ht"},                  {" / ", "ht"},
      {"///", "ht"},
  };
  for (const auto& row : table) {
    records::Description contract;
    contract.offers.health = row.health;
    const auto out = aliases_with_health_challenge(aliases, contract);
    ASSERT_EQ(out.size(), aliases.size()) << row.health;
    for (std::size_t i = 0; i < out.size(); ++i) {
      StagingAlias expected = aliases[i];
      expected.challenge = row.challenge;
      EXPECT_EQ(out[i], expected) << '"' << row.health << '"';
    }
  }
  EXPECT_TRUE(aliases_with_health_challenge({}, records::Description{}).empty());
}

TEST(InstanceAliases, StorageAliasesLoseTheirPath) {
  const auto out = aliases_with_storage_health(aliases);
  ASSERT_EQ(out.size(), aliases.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    StagingAlias expected = aliases[i];
    expected.path.reset();
    expected.challenge = "rustfs/health";
    EXPECT_EQ(out[i], expected);
  }
  EXPECT_TRUE(aliases_with_storage_health({}).empty());
}

}  // namespace
}  // namespace zimbrel::core
