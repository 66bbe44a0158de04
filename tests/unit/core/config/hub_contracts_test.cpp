/*
 * Checks how service contracts are worked into a hub's config. `apply_contract_to_block` fills one
 * service's block and `apply_contracts_to_services` does so for the deployable services of a hub;
 * both answer whether anything changed, or an error that leaves their input untouched.
 * `find_database_name_clash` only looks, and reports the first database name that could not be
 * made. The last test covers the questions asked of contracts: which service still lacks an
 * instance key, and which ones use the task service. Contracts are found by a service's host, not
 * by its catalogue name.
 */
#include "core/config/hub_contracts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/config/secrets.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

using records::Kinded;
using records::LocalBucket;
using ::testing::ElementsAre;
using ::testing::Pair;

// The answer is a reference into `config`, so the tests can change the block in place through it.
ServiceBlock& service(HubConfig& config, std::string_view name) { return hub_service_by_name_mut(config, name); }

// A contract that asks for nothing but what is given here.
records::Description contract(std::vector<std::string> databases = {}, std::vector<std::string> storage = {},
                              std::vector<std::string> secrets = {}) {
  records::Description description;
  description.contract = 2;
  description.name = "svc";
  description.identifier = "svc-1";
  description.needs.databases = std::move(databases);
  description.needs.storage = std::move(storage);
  description.needs.secrets = std::move(secrets);
  // The remaining needs are set outright, so a test does not depend on the defaults of
  // `Description`.
  description.needs.redis = false;
  description.needs.admin = false;
  description.needs.instance_key = false;
  description.needs.peers = {};
  description.offers.health = "";
  return description;
}

ServiceBlock fresh_block(std::string_view name) {
  // A fixed source makes the block the same on every run. Its bytes also differ from the ones the
  // test below hands to the contract, so values made by the contract can be told apart.
  zimbrel::testing::RepeatingRandom zeros({0});
  return service_block_defaults(name, false, zeros);
}

TEST(ApplyContractToBlock, FillsTheBlockFromTheContract) {
  // `Bad-Key` does not turn up among the databases below: a key that makes no valid name is passed
  // over without an error, unlike storage, where a bad name refuses the whole contract.
  records::Description c = contract({"main", "search", "Bad-Key"}, {"media", "exports"}, {"signing", "api"});
  c.identifier = "pimsel-prod";
  c.source = records::Source{"https://example.org/pimsel.git", "v7", "/src"};
  c.offers.health = " /health/live/ ";
  c.needs.redis = true;
  c.needs.admin = true;
  c.needs.instance_key = true;
  ServiceBlock block = fresh_block("pimsel");
  zimbrel::testing::RepeatingRandom ones({1});
  // Comparing with `true` tests the answer itself, that the block changed, and not just that there
  // was no error.
  ASSERT_EQ(apply_contract_to_block(block, c, ones), true);

  EXPECT_EQ(block.identifier, "pimsel-prod");
  EXPECT_EQ(block.source, c.source);
  EXPECT_EQ(block.health, "health/live");
  // A database is named by host, underscore and key, as in `pimsel_main`. Buckets below join host
  // and purpose with nothing between, as in `pimselmedia`.
  EXPECT_THAT(block.databases, ElementsAre(Pair("main", "pimsel_main"), Pair("search", "pimsel_search")));
  EXPECT_EQ(block.redis_config, Kinded{"local"});
  EXPECT_EQ(block.admin_config, Kinded{"global"});
  EXPECT_THAT(block.buckets, ElementsAre(Pair("media", LocalBucket{"local", "pimselmedia"}),
                                         Pair("exports", LocalBucket{"local", "pimselexports"})));
  // The source repeats the byte 1, so the key's seed is 32 such bytes, wherever in the order of
  // draws it is taken.
  std::vector<std::uint8_t> seed(32, 1);
  EXPECT_EQ(block.instance_key_pair, ed25519_key_pair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)));
  zimbrel::testing::RepeatingRandom more_ones({1});
  const std::string secret = random_urlsafe_padded_key_32(more_ones);
  // Both secrets are equal because the source repeats itself. They come out sorted by name, though
  // the contract asks for `signing` first, while the buckets keep the contract's order.
  EXPECT_THAT(block.secrets, ElementsAre(Pair("api", secret), Pair("signing", secret)));
}

TEST(ApplyContractToBlock, ClearsWhatTheContractDoesNotAskFor) {
  ServiceBlock block = fresh_block("pimsel");
  // Source and health follow the contract each time, so old values vanish when it offers none.
  block.source = records::Source{"https://example.org/old.git", std::nullopt, "/workspace"};
  block.health = "old";
  ASSERT_EQ(apply_contract_to_block(block, contract()), true);
  EXPECT_EQ(block.source, std::nullopt);
  EXPECT_EQ(block.health, std::nullopt);
  EXPECT_EQ(block.redis_config, std::nullopt);
  EXPECT_EQ(block.admin_config, std::nullopt);
  EXPECT_TRUE(block.databases.empty());
  // A key already in the block would survive this contract, as a later test shows, so this also
  // tells that a fresh block has none.
  EXPECT_EQ(block.instance_key_pair, std::nullopt);
}

TEST(ApplyContractToBlock, LeavesHealthEmptyForTheDefaultPath) {
  // `ht` is the default health path. An offer that is empty or `ht` after trimming spaces and
  // slashes is therefore stored as nothing.
  for (const char* offered : {"", "   ", "/", "//", "ht", "/ht/", " /ht "}) {
    ServiceBlock block = fresh_block("pimsel");
    records::Description c = contract();
    c.offers.health = offered;
    // This passes whenever there is no error, even if the answer is that nothing changed.
    ASSERT_TRUE(apply_contract_to_block(block, c));
    EXPECT_EQ(block.health, std::nullopt) << offered;
  }
  ServiceBlock block = fresh_block("pimsel");
  records::Description c = contract();
  // The whole path is compared with the default, so one that merely begins with `ht` is kept.
  c.offers.health = "/hts/";
  ASSERT_TRUE(apply_contract_to_block(block, c));
  EXPECT_EQ(block.health, "hts");
}

TEST(ApplyContractToBlock, ASecondApplicationChangesNothing) {
  records::Description c = contract({"main"}, {"media"}, {"signing"});
  c.needs.instance_key = true;
  c.needs.redis = true;
  c.offers.health = "/status";
  ServiceBlock block = fresh_block("wendle");
  ASSERT_EQ(apply_contract_to_block(block, c), true);
  const ServiceBlock first = block;
  // The key pair and the secret from the first run must be found and kept. Drawing new ones would
  // change the block and make the answer `true`.
  ASSERT_EQ(apply_contract_to_block(block, c), false);
  EXPECT_EQ(block, first);
}

TEST(ApplyContractToBlock, KeepsExistingDatabasesBucketsSecretsAndKeys) {
  ServiceBlock block = fresh_block("wendle");
  // The stored names do not follow the naming rule, which would give `wendle_main` and
  // `wendlemedia`. They stay because an entry is matched by its key, so a service does not lose
  // sight of its existing data.
  block.databases = {{"main", "legacy_name"}};
  block.buckets = {{"media", LocalBucket{"local", "legacy-bucket"}}};
  block.secrets = {{"signing", "kept"}};
  block.instance_key_pair = records::KeyPair{"Ed25519", "pub", "priv"};
  records::Description c = contract({"main"}, {"media"}, {"signing"});
  c.needs.instance_key = true;
  ASSERT_TRUE(apply_contract_to_block(block, c));
  EXPECT_THAT(block.databases, ElementsAre(Pair("main", "legacy_name")));
  EXPECT_THAT(block.buckets, ElementsAre(Pair("media", LocalBucket{"local", "legacy-bucket"})));
  EXPECT_THAT(block.secrets, ElementsAre(Pair("signing", "kept")));
  EXPECT_EQ(block.instance_key_pair, (records::KeyPair{"Ed25519", "pub", "priv"}));

  // A contract without the need does not take the key away.
  ASSERT_TRUE(apply_contract_to_block(block, contract()));
  EXPECT_EQ(block.instance_key_pair, (records::KeyPair{"Ed25519", "pub", "priv"}));
}

struct BucketCase {
  std::string host;
  std::string purpose;
  bool accepted;
};

TEST(ApplyContractToBlock, RefusesStorageThatMakesNoValidBucketName) {
  // The rule applies to the joined name, not to its parts. `-media` is fine because its hyphen
  // ends up inside `pimsel-media`, while `media-` leaves one at the end. `ab` and `c` just reach
  // three bytes, `a` and `b` do not. With the six bytes of `pimsel`, 57 more make the longest name
  // allowed.
  const std::vector<BucketCase> cases = {
      {"pimsel", "media", true},     {"pimsel", "-media", true},   {"ab", "c", true},
      {"pimsel", "Media", false},    {"pimsel", "_x", false},      {"my_svc", "media", false},
      {"pimsel", "../x", false},     {"pimsel", "media-", false},  {"a", "b", false},
      {"pimsel", std::string(58, 'x'), false},  // 64 bytes
      {"pimsel", std::string(57, 'x'), true},   // 63 bytes
  };
  for (const auto& c : cases) {
    ServiceBlock block = fresh_block(c.host);
    const ServiceBlock before = block;
    // The contract also asks for a valid database, so an unchanged block shows that the storage is
    // checked before anything is written.
    const auto applied = apply_contract_to_block(block, contract({"main"}, {c.purpose}));
    if (c.accepted) {
      EXPECT_TRUE(applied) << c.host << " " << c.purpose;
      continue;
    }
    ASSERT_FALSE(applied) << c.host << " " << c.purpose;
    EXPECT_EQ(applied.error(), (BucketNameError{c.host, c.purpose, c.host + c.purpose}));
    EXPECT_EQ(block, before) << "a refused contract changes nothing";
  }
  EXPECT_EQ((BucketNameError{"my_svc", "media", "my_svcmedia"}).message(),
            "`my_svc` asks for the storage `media`, which would be the bucket `my_svcmedia`: a bucket's name is 3 to 63 "
            "lower-case letters, digits and hyphens, and starts and ends with a letter or a digit");
}

// GoogleTest builds a new fixture object for every test, so changes to `config` and `contracts` do
// not carry over.
class HubContracts : public ::testing::Test {
 protected:
  HubConfig config = build_hub_config(default_hub_options());
  ContractsByHost contracts;
};

TEST_F(HubContracts, AppliesContractsToDeployableServicesOnly) {
  contracts.emplace("pimsel", contract({"main"}));
  contracts.emplace("voskel", contract({"main"}));  // voskel is off
  ASSERT_EQ(apply_contracts_to_services(config, contracts), true);
  EXPECT_THAT(service(config, "pimsel").databases, ElementsAre(Pair("main", "pimsel_main")));
  EXPECT_TRUE(service(config, "voskel").databases.empty());
  EXPECT_EQ(apply_contracts_to_services(config, contracts), false);
  EXPECT_EQ(config.livekit, std::nullopt);
}

TEST_F(HubContracts, AddsTheMediaServerForTheLiveMediaService) {
  // No contract is given here, so the change reported below comes from the media server alone. The
  // second run finds the server in place and reports nothing.
  enable_hub_service(config, "lumbry");
  ASSERT_EQ(apply_contracts_to_services(config, contracts), true);
  ASSERT_TRUE(config.livekit);
  EXPECT_EQ(config.livekit->host, "livekit");
  EXPECT_EQ(apply_contracts_to_services(config, contracts), false);
}

TEST_F(HubContracts, ARefusedContractChangesNoService) {
  contracts.emplace("pimsel", contract({"main"}));
  // `Bad` would make the bucket `wendleBad`, which is refused. The contract of `pimsel` is valid,
  // yet its database must not appear either: the services change together or not at all.
  contracts.emplace("wendle", contract({"main"}, {"Bad"}));
  const HubConfig before = config;
  const auto applied = apply_contracts_to_services(config, contracts);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().service, "wendle");
  EXPECT_EQ(config, before);
}

struct ClashCase {
  std::string name;
  std::function<void(HubConfig&, ContractsByHost&)> setup;
  // Nothing here means that every name can be made.
  std::optional<DatabaseNameError> expected;
};

TEST_F(HubContracts, FindsTheFirstDatabaseNameThatCannotBeMade) {
  using Kind = DatabaseNameError::Kind;
  const auto host_of = [](HubConfig& c, std::string_view name, std::string host) { service(c, name).host = std::move(host); };
  const std::vector<ClashCase> cases = {
      {"none", [](HubConfig&, ContractsByHost& k) { k.emplace("pimsel", contract({"main", "search"})); }, std::nullopt},
      {"twice", [](HubConfig&, ContractsByHost& k) { k.emplace("pimsel", contract({"main", "search", "main"})); },
       DatabaseNameError{Kind::Twice, "pimsel", "main", {}, {}}},
      {"capital", [](HubConfig&, ContractsByHost& k) { k.emplace("pimsel", contract({"Main"})); },
       DatabaseNameError{Kind::Name, "pimsel", "Main", {}, {}}},
      {"hyphen host",
       [&](HubConfig& c, ContractsByHost& k) {
         // The host is part of the database name, so its hyphen spoils `pim-sel_main` although the
         // key is valid. The error names the service by its host.
         host_of(c, "pimsel", "pim-sel");
         k.emplace("pim-sel", contract({"main"}));
       },
       DatabaseNameError{Kind::Name, "pim-sel", "main", {}, {}}},
      {"too long",
       [&](HubConfig& c, ContractsByHost& k) {
         // 60 bytes of host and the five of `_main` make 65, over the limit of 63.
         host_of(c, "pimsel", std::string(60, 'p'));
         k.emplace(std::string(60, 'p'), contract({"main"}));
       },
       DatabaseNameError{Kind::TooLong, std::string(60, 'p'), "main", std::string(60, 'p') + "_main", {}}},
      {"exactly 63",
       [&](HubConfig& c, ContractsByHost& k) {
         // 58 and five make exactly 63, the longest name that passes.
         host_of(c, "pimsel", std::string(58, 'p'));
         k.emplace(std::string(58, 'p'), contract({"main"}));
       },
       std::nullopt},
      {"taken by the later service",
       [&](HubConfig& c, ContractsByHost& k) {
         // Different hosts and keys can form one name: `a` with `b_c` and `a_b` with `c` both give
         // `a_b_c`. The service that comes later gets the error, and the earlier one is named as
         // the owner.
         host_of(c, "pimsel", "a");    // place 2
         host_of(c, "wendle", "a_b");  // place 3
         k.emplace("a", contract({"b_c"}));
         k.emplace("a_b", contract({"c"}));
       },
       DatabaseNameError{Kind::Taken, "a_b", "c", "a_b_c", "a"}},
      {"a key the service already records is not tested",
       [&](HubConfig& c, ContractsByHost& k) {
         // The key `main` is already recorded, so no new name has to be made for it and the same
         // name under `wendle` raises no error.
         service(c, "pimsel").databases = {{"main", "pimsel_main"}};
         service(c, "wendle").databases = {{"x", "pimsel_main"}};  // the later owner of the name
         k.emplace("pimsel", contract({"main"}));
       },
       std::nullopt},
      {"a name another service records",
       [&](HubConfig& c, ContractsByHost& k) {
         // Here `pimsel` has not recorded `main` yet, so its new name meets the one that `wendle`
         // holds.
         service(c, "wendle").databases = {{"x", "pimsel_main"}};
         k.emplace("pimsel", contract({"main"}));
       },
       DatabaseNameError{Kind::Taken, "pimsel", "main", "pimsel_main", "wendle"}},
      {"recorded by a service that is off",
       [&](HubConfig& c, ContractsByHost& k) {
         // A service that is off still owns the databases it has recorded, though its own contract
         // is not checked, as the last case shows.
         service(c, "voskel").databases = {{"x", "pimsel_main"}};
         k.emplace("pimsel", contract({"main"}));
       },
       DatabaseNameError{Kind::Taken, "pimsel", "main", "pimsel_main", "voskel"}},
      {"a name the service itself owns",
       [&](HubConfig& c, ContractsByHost& k) {
         c.ostel = records::OstelBlock{};
         c.ostel->host = "ostel";
         c.ostel->db = "ostel_main";
         c.ostel->enabled = false;
         // With this host the service forms `ostel_main`, the name held by the identity server's
         // block. Owner and service then have the same host, so it does not count as taken by
         // another.
         host_of(c, "pimsel", "ostel");
         k.emplace("ostel", contract({"main"}));
       },
       std::nullopt},
      {"a name that forms the identity server's",
       [&](HubConfig& c, ContractsByHost& k) {
         c.ostel = records::OstelBlock{};
         c.ostel->host = "ostel";
         // The host differs this time, so the same kind of match is a clash, and the identity
         // server is the owner.
         c.ostel->db = "pimsel_main";
         k.emplace("pimsel", contract({"main"}));
       },
       DatabaseNameError{Kind::Taken, "pimsel", "main", "pimsel_main", "ostel"}},
      {"services that are off are not checked",
       [](HubConfig&, ContractsByHost& k) { k.emplace("voskel", contract({"Main"})); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the hub and starts without contracts, so the order of the
    // cases does not matter.
    HubConfig hub = config;
    ContractsByHost by_host;
    c.setup(hub, by_host);
    EXPECT_EQ(find_database_name_clash(hub, by_host), c.expected) << c.name;
  }
}

TEST_F(HubContracts, FindsServicesThatNeedAKeyOrTheTaskService) {
  records::Description keyed = contract();
  keyed.needs.instance_key = true;
  contracts.emplace("pimsel", keyed);
  contracts.emplace("wendle", keyed);
  service(config, "pimsel").instance_key_pair = records::KeyPair{"Ed25519", "p", "k"};
  // `gryne` has no contract and `pimsel` already has its key, so both are passed over and `wendle`
  // is the first one missing a key.
  const std::vector<ServiceName> names = {intern_service_name("gryne"), intern_service_name("pimsel"),
                                          intern_service_name("wendle")};
  EXPECT_EQ(first_service_missing_instance_key(config, names, contracts), "wendle");
  // Only a mesh-only hub asks for no key; a mesh without a coordination server still does.
  struct MeshCase {
    const char* name;
    bool enabled;
    bool mesh_only;
    std::string coord_server;
    std::optional<ServiceName> missing;
  };
  const MeshCase mesh_cases[] = {
      {"mesh-only", true, true, "https://coord.example", std::nullopt},
      {"mesh-only without a server", true, true, "", std::nullopt},
      {"a mesh without a server", true, false, "", intern_service_name("wendle")},
      {"a mesh-only block that is off", false, true, "", intern_service_name("wendle")},
  };
  for (const MeshCase& c : mesh_cases) {
    HubConfig hub = config;
    hub.mesh.emplace();
    hub.mesh->enabled = c.enabled;
    // `mesh_only` counts only while the mesh is enabled: in the last case it is set on a block
    // that is off, and the key is still asked for.
    hub.mesh->mesh_only = c.mesh_only;
    hub.coord_server = c.coord_server;
    EXPECT_EQ(first_service_missing_instance_key(hub, names, contracts), c.missing) << c.name;
  }

  records::Description peer = contract();
  // Either sign is enough: `tarrow` among the peers, or an endpoint offered under `tarrow_hook`.
  // The match is case-sensitive, so `Tarrow` does not count.
  peer.needs.peers = {"tarrow"};
  records::Description hook = contract();
  hook.offers.endpoints = {{"tarrow_hook", "/hook"}};
  records::Description capital = contract();
  capital.needs.peers = {"Tarrow"};
  EXPECT_TRUE(uses_task_service(peer));
  EXPECT_TRUE(uses_task_service(hook));
  EXPECT_FALSE(uses_task_service(capital));
  EXPECT_FALSE(uses_task_service(contract()));

  contracts.emplace("gryne", peer);
  EXPECT_TRUE(service_uses_task_service(config, "gryne", contracts));
  // `pimsel` has a contract, but one that names neither the peer nor the hook.
  EXPECT_FALSE(service_uses_task_service(config, "pimsel", contracts));
  EXPECT_FALSE(service_uses_task_service(config, "cobbard", contracts));  // no contract
}

}  // namespace
}  // namespace zimbrel::core
