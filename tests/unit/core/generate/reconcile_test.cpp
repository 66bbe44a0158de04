/*
 * Compares what service releases ask for, held as `Description` records, with what a hub
 * configuration already has. The smaller cases cover the helpers: filling image templates, listing
 * ensured repositories, finding outdated contracts and naming the services that still need a key.
 * `reconcile_hub_config` changes the configuration in place and returns only the additions, so the
 * tests read the configuration again after the call. When it refuses, the configuration must equal
 * a copy taken before.
 */
#include "core/generate/reconcile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/core/generate/generate_fixture.hpp"
#include "core/config/hub.hpp"
#include "core/generate/contract_ops.hpp"

namespace zimbrel::core {
namespace {

using records::Description;
using records::HubConfig;
using ::testing::ElementsAre;
using testing::load_hub;

// Gives a description that asks for nothing; each test then fills in only the needs it is about.
Description named(std::string name) {
  Description description;
  description.name = std::move(name);
  return description;
}

TEST(ExpandImageTemplate, RepositoryAndTagOfTheReference) {
  struct Case {
    const char* image;
    const char* image_template;
    const char* expected;
  };
  // The colon in `registry.local:5000` belongs to the port and is not taken for a tag, so the
  // second case falls back to `latest`. A digest is dropped: `tarrow:7@sha256:abc` gives
  // repository `tarrow` and tag `7`. A template without placeholders is returned unchanged, and a
  // placeholder used twice is filled twice.
  for (const Case& c : {
           Case{"registry.local:5000/team/tarrow:7@sha256:abc", "{repository}-ricker:{tag}",
                "registry.local:5000/team/tarrow-ricker:7"},
           Case{"registry.local:5000/team/tarrow", "{repository}-ricker:{tag}",
                "registry.local:5000/team/tarrow-ricker:latest"},
           Case{"tarrow:2", "fixed/ricker:1", "fixed/ricker:1"},
           Case{"tarrow:2", "{tag}-{tag}", "2-2"},
       }) {
    EXPECT_EQ(expand_image_template(c.image_template, c.image), c.expected) << c.image;
  }
}

TEST(EnsuredEntriesForSource, OnlyABlockWithASourceHasThem) {
  records::ServiceBlock block;
  block.ensured_repositories = std::vector<std::string>{"yormund/velm:main", "yormund/renderer:main"};
  // The repositories are listed but the block has no source yet, so nothing is returned; once the
  // source is set, the same list comes back in its order.
  EXPECT_THAT(ensured_entries_for_source(block), ::testing::IsEmpty());
  block.source = records::Source{"https://example.org/cobbard.git", std::nullopt, "/workspace"};
  EXPECT_THAT(ensured_entries_for_source(block), ::testing::ElementsAre("yormund/velm:main", "yormund/renderer:main"));
  // A source without a list gives an empty result, not a failure.
  block.ensured_repositories.reset();
  EXPECT_THAT(ensured_entries_for_source(block), ::testing::IsEmpty());
}

TEST(StaleContractEntries, MissingOrForAnotherReference) {
  // `a` is current although its description is empty, since only the recorded reference counts.
  // `b` has a description, but for `x/b:1` and not for the reference with the digest, so it is
  // stale. `c` was never described. `gone` matches no entry and is ignored.
  const std::vector<ServiceImage> entries = {{"a", "a", "x/a:1"}, {"b", "b", "x/b:1@sha256:2"}, {"c", "c", "x/c:1"}};
  const std::map<std::string, records::Described> described = {
      {"a", {"x/a:1", std::nullopt}}, {"b", {"x/b:1", named("b")}}, {"gone", {"x/g:1", std::nullopt}}};
  const auto stale = stale_contract_entries(entries, described);
  ASSERT_EQ(stale.size(), 2U);
  EXPECT_EQ(stale[0].container, "b");
  EXPECT_EQ(stale[1].container, "c");
}

TEST(HostsAwaitingInstanceKeys, OwnIdentityServerAndExistingKeysNeverWait) {
  HubConfig config = load_hub("hub_full.yaml");
  Description wants_key = named("cobbard");
  wants_key.needs.instance_key = true;
  const DescribedServices contracts = {{"cobbard", wants_key}, {"zephran", wants_key}};
  // As loaded, the fixture leaves neither service waiting, although both contracts ask for a key.
  EXPECT_TRUE(hosts_awaiting_instance_keys(config, contracts).empty());
  config.ostel->enabled = false;
  hub_service_by_name_mut(config, "zephran").instance_key_pair.reset();
  hub_service_by_name_mut(config, "cobbard").instance_key_pair.reset();
  // With the identity server off and both pairs removed, both services wait. Giving one of them a
  // pair takes only that one off the list.
  EXPECT_THAT(hosts_awaiting_instance_keys(config, contracts), ElementsAre("cobbard", "zephran"));
  hub_service_by_name_mut(config, "cobbard").instance_key_pair = records::KeyPair{"ed25519", "pub", "priv"};
  EXPECT_THAT(hosts_awaiting_instance_keys(config, contracts), ElementsAre("zephran"));
}

TEST(ReconcileHubConfig, ReportsOnlyWhatIsNew) {
  HubConfig config = load_hub("hub_minimal.yaml");
  Description pimsel = named("pimsel");
  // `main` is already in the fixture's configuration, so only `search` may be reported as a new
  // database.
  pimsel.needs.databases = {"main", "search"};
  pimsel.needs.storage = {"media"};
  pimsel.needs.secrets = {"webhook"};
  auto needs = reconcile_hub_config(config, {{"pimsel", pimsel}});
  ASSERT_TRUE(needs) << needs.error().message();
  // The result holds the database's name, not the key `search`. The name is looked up in the
  // configuration, which works only because the call has already added the entry there.
  EXPECT_THAT(needs->databases, ElementsAre(hub_service_by_name(config, "pimsel").databases.at("search")));
  ASSERT_EQ(needs->buckets.size(), 1U);
  // A new bucket is appended to the service's list, so the last entry is the one just made.
  EXPECT_EQ(needs->buckets[0], hub_service_by_name(config, "pimsel").buckets.back().second.bucket_name);
  EXPECT_THAT(needs->secrets, ElementsAre("secrets/pimsel.webhook"));

  // The same contract again adds nothing.
  auto again = reconcile_hub_config(config, {{"pimsel", pimsel}});
  ASSERT_TRUE(again);
  // This holds only because the first call stored its additions in `config`; on a freshly loaded
  // hub the same needs would be reported again.
  EXPECT_TRUE(again->empty());
}

TEST(ReconcileHubConfig, SameSecretKeyOfTwoServicesGivesOneTextEach) {
  HubConfig config = load_hub("hub_full.yaml");
  Description cobbard = named("cobbard");
  cobbard.needs.secrets = {"hook"};
  Description zephran = named("zephran");
  zephran.needs.secrets = {"hook"};
  // Zephran is passed first, yet cobbard's secret comes first in the result. The service name is
  // part of each path, which keeps the two `hook` keys apart.
  auto needs = reconcile_hub_config(config, {{"zephran", zephran}, {"cobbard", cobbard}});
  ASSERT_TRUE(needs) << needs.error().message();
  EXPECT_THAT(needs->secrets, ElementsAre("secrets/cobbard.hook", "secrets/zephran.hook"));
}

TEST(ReconcileHubConfig, RefusalsLeaveTheConfigurationAsItWas) {
  HubConfig config = load_hub("hub_full.yaml");
  config.ostel->enabled = false;
  hub_service_by_name_mut(config, "cobbard").instance_key_pair.reset();
  // This copy is compared after each of the three refusals, so all of them start from the same
  // state.
  const HubConfig before = config;
  Description wants_key = named("cobbard");
  wants_key.needs.instance_key = true;
  // The secret alone could be granted. It is here so that a reconcile which wrote it before
  // refusing the key would fail the comparison with `before`.
  wants_key.needs.secrets = {"new"};
  auto waiting = reconcile_hub_config(config, {{"cobbard", wants_key}});
  ASSERT_FALSE(waiting);
  EXPECT_THAT(waiting.error().message(), ::testing::StartsWith("`cobbard`'s release asks for a key of its own"));
  EXPECT_EQ(config, before);

  Description misnamed = named("zephran");
  misnamed.needs.secrets = {"new"};
  // The contract is filed under cobbard but names itself zephran, and such a mismatch is refused
  // instead of being applied to either service.
  auto wrong = reconcile_hub_config(config, {{"cobbard", misnamed}});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::HasSubstr("which says it is `zephran`"));
  EXPECT_EQ(config, before);

  Description bad_bucket = named("cobbard");
  bad_bucket.needs.storage = {"UPPER_CASE"};
  Description zephran = named("zephran");
  zephran.needs.secrets = {"new"};
  // Zephran's need is valid, but one service's bad bucket name refuses the whole call, so
  // zephran's secret must not be stored either.
  auto bucket = reconcile_hub_config(config, {{"cobbard", bad_bucket}, {"zephran", zephran}});
  ASSERT_FALSE(bucket);
  EXPECT_THAT(bucket.error().message(), ::testing::EndsWith("."));
  EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace zimbrel::core
