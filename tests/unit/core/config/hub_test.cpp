/*
 * Checks the operations that read and change a whole hub configuration: ordering and filtering
 * services, switching them on and off, and listing or replacing container images. Most tests start
 * from a default hub, change a few fields and compare either the answer or the entire
 * configuration, which also shows that an operation left everything else alone. A service's
 * `enabled`, `retained` and `image` values together decide which lists it appears in. Some
 * operations accept an unknown name quietly and others throw, so both outcomes are pinned down.
 */
#include "core/config/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/config/hub_builder.hpp"

namespace zimbrel::core {
namespace {

using testing::ElementsAre;

// The reference points into `config`, so the tests can both read a field and assign it in place.
ServiceBlock& service(HubConfig& config, std::string_view name) { return hub_service_by_name_mut(config, name); }

// Plain strings let the matchers compare with literals and print readable names on failure.
std::vector<std::string> texts(const std::vector<ServiceName>& names) {
  std::vector<std::string> out;
  for (ServiceName name : names) out.push_back(name.str());
  return out;
}

// Keeps the given order and any duplicates, which the ordering and filtering tests rely on.
std::vector<ServiceName> names_of(std::initializer_list<std::string_view> texts) {
  std::vector<ServiceName> out;
  for (std::string_view text : texts) out.push_back(intern_service_name(text));
  return out;
}

// The name must be present, because the result of `find` goes to `erase` unchecked.
void erase_service(HubConfig& config, std::string_view name) { config.services.erase(config.services.find(name)); }

class HubLookups : public testing::Test {
 protected:
  HubConfig config = build_hub_config(default_hub_options());
};

// Names in the order table come first in table order, and the rest follow by their bytes: aaa, z,
// zz. `pimsel` is given twice and comes out once, so the sort also removes duplicates: 16 names go
// in and 15 come out.
TEST(ServiceOrder, PlacesTheTableFirstAndOtherNamesAfterIt) {
  std::vector<ServiceName> names =
      names_of({"wayfell", "aaa", "voskel", "wendle", "pimsel", "cobbard", "tarrow", "zz", "z", "lumbry", "pimsel",
                "gryne", "zephran", "coffrel", "postrel", "pagerly"});
  sort_in_service_order(names);
  EXPECT_THAT(texts(names), ElementsAre("tarrow", "cobbard", "pimsel", "wendle", "voskel", "zephran", "gryne",
                                        "coffrel", "postrel", "lumbry", "pagerly", "wayfell", "aaa", "z", "zz"));
  // The first part of the key is the position in the table. It puts `wayfell`, the last table name
  // here, before `aaa`, although the text alone would order them the other way.
  EXPECT_LT(service_order_key("wayfell"), service_order_key("aaa"));
  EXPECT_EQ(service_order_key("tarrow").first, 0u);
}

// Being listed as enabled takes both the switch and an image. `abc_service` has only the switch,
// so it shows up among all entries and among those missing an image, but not among the enabled
// ones. `voskel` is off but retained, so only the wider list includes it.
TEST_F(HubLookups, ListsServicesInTheServiceOrder) {
  enable_hub_service(config, "abc_service");  // outside the catalogue: enabled, but without an image
  service(config, "voskel").retained = true;
  EXPECT_THAT(texts(service_entries(config)),
              ElementsAre("tarrow", "cobbard", "pimsel", "wendle", "voskel", "zephran", "gryne", "coffrel", "postrel",
                          "lumbry", "pagerly", "wayfell", "abc_service"));
  EXPECT_THAT(texts(enabled_service_names(config)),
              ElementsAre("tarrow", "cobbard", "pimsel", "wendle", "zephran", "gryne"));
  EXPECT_THAT(texts(services_enabled_or_retained(config)),
              ElementsAre("tarrow", "cobbard", "pimsel", "wendle", "voskel", "zephran", "gryne"));
  EXPECT_THAT(services_missing_image(config), ElementsAre("abc_service"));

  // This filter keeps the caller's order: `gryne` stays ahead of `tarrow`, although the service
  // order has them the other way round.
  const auto list = names_of({"voskel", "gryne", "lumbry", "tarrow"});
  EXPECT_THAT(texts(keep_deployable_services(config, list)), ElementsAre("gryne", "tarrow"));
  EXPECT_TRUE(service_is_active(config, "pimsel"));
  EXPECT_FALSE(service_is_active(config, "voskel"));
  EXPECT_FALSE(service_is_active(config, "abc_service"));
  // An unknown name is simply not active; this question does not throw.
  EXPECT_FALSE(service_is_active(config, "nothing"));
}

// `find_hub_service` is for callers that can cope with absence and answers a null pointer.
// `hub_service_by_name` is for names that must exist.
TEST_F(HubLookups, AMissingServiceIsABrokenInvariant) {
  EXPECT_EQ(find_hub_service(config, "nothing"), nullptr);
  EXPECT_NE(find_hub_service(config, "pimsel"), nullptr);
  try {
    (void)hub_service_by_name(config, "nothing");
    ADD_FAILURE() << "no fault";
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "this hub has no service called `nothing`");
  }
  // One unknown name is enough to fail the whole call, even after a valid one; it is not skipped.
  const auto list = names_of({"pimsel", "nothing"});
  EXPECT_THROW((void)keep_deployable_services(config, list), std::logic_error);
  EXPECT_THROW((void)service_config_paths(config, list), std::logic_error);
}

TEST_F(HubLookups, EnablingInsertsAndFillsTheImage) {
  erase_service(config, "tarrow");
  // Enabling `tarrow` has to turn this setting back to "local", so it starts from the value that
  // disabling leaves behind.
  config.tarrow_server = "none";
  enable_hub_service(config, "tarrow");
  const ServiceBlock& tarrow = service(config, "tarrow");
  EXPECT_EQ(config.tarrow_server, "local");
  EXPECT_TRUE(tarrow.enabled);
  EXPECT_FALSE(tarrow.retained);
  EXPECT_EQ(tarrow.image, "yormund/tarrow:7");
  EXPECT_EQ(tarrow.provenance_kid, "tarrow-prov-1");

  // An image already chosen survives enabling; the catalogue fills in only an empty one, as
  // `lumbry` shows below. Enabling also clears `retained`, since the service is running again.
  service(config, "voskel").image = "mine/voskel:9";
  service(config, "voskel").retained = true;
  enable_hub_service(config, "voskel");
  EXPECT_EQ(service(config, "voskel").image, "mine/voskel:9");
  EXPECT_FALSE(service(config, "voskel").retained);

  service(config, "lumbry").image.reset();
  enable_hub_service(config, "lumbry");
  EXPECT_EQ(service(config, "lumbry").image, "yormund/lumbry:3");

  // A name outside the catalogue is still inserted and enabled, but has no image to receive.
  enable_hub_service(config, "outside");
  EXPECT_TRUE(service(config, "outside").enabled);
  EXPECT_EQ(service(config, "outside").image, std::nullopt);
}

// Disabling clears the switch, marks the service as retained and leaves the image in place, so
// that enabling it again restores the same release. An unknown name changes nothing and is not
// inserted.
TEST_F(HubLookups, DisablingKeepsTheData) {
  const HubConfig before = config;
  disable_hub_service(config, "nothing");
  EXPECT_EQ(config, before);

  disable_hub_service(config, "tarrow");
  EXPECT_EQ(config.tarrow_server, "none");
  EXPECT_FALSE(service(config, "tarrow").enabled);
  EXPECT_TRUE(service(config, "tarrow").retained);
  EXPECT_EQ(service(config, "tarrow").image, "yormund/tarrow:7");

  disable_hub_service(config, "pimsel");
  EXPECT_TRUE(service(config, "pimsel").retained);
  EXPECT_EQ(config.tarrow_server, "none");
}

// Unlike disabling, this inserts a service that does not exist yet. `newcomer` becomes active at
// once because it receives the switch and an image together.
TEST_F(HubLookups, SettingAnImageTurnsTheServiceOnAndTrimsTheImage) {
  set_service_image(config, "voskel", "  mine/voskel:10 \n");
  EXPECT_TRUE(service(config, "voskel").enabled);
  EXPECT_EQ(service(config, "voskel").image, "mine/voskel:10");
  set_service_image(config, "newcomer", "mine/newcomer:1");
  EXPECT_EQ(service(config, "newcomer").image, "mine/newcomer:1");
  EXPECT_TRUE(service_is_active(config, "newcomer"));
}

// The order is part of the result: active services in service order, the periodic runner, then the
// infrastructure. The database is listed as `db` even though its host is changed here, so callers
// can rely on that fixed name.
TEST_F(HubLookups, ListsEveryContainerOfTheStack) {
  config.db.host = "vaultry";
  const std::vector<ContainerImage> expected = {
      {"tarrow", "yormund/tarrow:7"},
      {"cobbard", "yormund/cobbard:6"},
      {"pimsel", "yormund/pimsel:7"},
      {"wendle", "yormund/wendle:4"},
      {"zephran", "yormund/zephran:5"},
      {"gryne", "yormund/gryne:2"},
      {"tarrow-ricker", "yormund/tarrow-ricker:7"},
      {"db", "yormund/vaultry:latest"},
      {"redis", "redis:8.10.1"},
      {"rustfs", "rustfs/rustfs:latest"},
      {"rustfs_init", "yormund/init:latest"},
      {"gateway", "caddy:2.11.4"},
  };
  EXPECT_EQ(hub_container_images(config), expected);

  config.ricker_image = "mine/runner:1";
  config.db.enabled = false;  // infrastructure is listed whatever its switch says
  config.mesh = new_mesh_block(MeshOptions{"hub", "key", std::nullopt, std::nullopt});
  config.local_ollama = new_local_ollama_block();
  config.livekit = new_livekit_block();
  config.ostel = records::OstelBlock{};
  config.ostel->enabled = true;
  config.ostel->host = "ostel";
  config.ostel->image = "yormund/ostel:latest";
  config.reporter = new_reporter_block();
  // The media server is listed only while `lumbry` is active, so the `livekit` block above would
  // not be enough by itself.
  set_service_image(config, "lumbry", "yormund/lumbry:3");
  std::vector<ContainerImage> more = hub_container_images(config);
  // Seven services, the runner, five infrastructure containers and five optional ones make 18. The
  // runner is thus at index 7, the database at 8, and the optional ones start at 13.
  ASSERT_EQ(more.size(), 18u);
  EXPECT_EQ(more[7], (ContainerImage{"tarrow-ricker", "mine/runner:1"}));
  EXPECT_EQ(more[8], (ContainerImage{"db", "yormund/vaultry:latest"}));
  EXPECT_THAT(std::vector<ContainerImage>(more.begin() + 13, more.end()),
              ElementsAre(ContainerImage{"tailscale", "tailscale/tailscale:latest"},
                          ContainerImage{"ollama", "ollama/ollama:latest"},
                          ContainerImage{"livekit", "livekit/livekit-server:v1.13.7"},
                          ContainerImage{"ostel", "yormund/ostel:latest"},
                          ContainerImage{"reporter", "yormund/reporter:latest"}));
}

// Each optional container is held back for its own reason: `ollama` because `zephran` is off,
// `livekit` because `lumbry` has no image, and the mesh and reporter because their own switches
// are off. The runner disappears together with `tarrow`.
TEST_F(HubLookups, OptionalContainersNeedTheirServices) {
  config.local_ollama = new_local_ollama_block();
  config.livekit = new_livekit_block();
  disable_hub_service(config, "zephran");
  enable_hub_service(config, "lumbry");
  service(config, "lumbry").image.reset();
  config.mesh = new_mesh_block(MeshOptions{"hub", "key", std::nullopt, std::nullopt});
  config.mesh->enabled = false;
  config.reporter = new_reporter_block();
  config.reporter->enabled = false;
  disable_hub_service(config, "tarrow");
  std::vector<std::string> hosts;
  for (const auto& entry : hub_container_images(config)) hosts.push_back(entry.host);
  EXPECT_THAT(hosts, ElementsAre("cobbard", "pimsel", "wendle", "gryne", "db", "redis", "rustfs", "rustfs_init",
                                 "gateway"));

  erase_service(config, "lumbry");  // a hub without it simply has no media server
  EXPECT_NO_THROW((void)hub_container_images(config));
  // `tarrow` is different from `lumbry`: it may be disabled but not absent, because working out
  // the runner's image looks it up as a required service.
  erase_service(config, "tarrow");
  EXPECT_THROW((void)hub_container_images(config), std::logic_error);
}

// The name is compared with the containers in a fixed order and only the first match changes. `db`
// matches although the database's host is now `vaultry`.
TEST_F(HubLookups, SetsTheImageOfTheFirstMatchingContainer) {
  config.db.host = "vaultry";
  set_container_image(config, "db", "mine/db:1");
  EXPECT_EQ(config.db.image, "mine/db:1");

  // Two containers now answer to `gateway`. The infrastructure one is tried first, so the service
  // keeps its image.
  service(config, "pimsel").host = "gateway";
  set_container_image(config, "gateway", " mine/caddy:2 ");
  EXPECT_EQ(config.gateway.image, " mine/caddy:2 ");  // stored unchanged
  EXPECT_EQ(service(config, "pimsel").image, "yormund/pimsel:7");

  // The runner has no block of its own, so its image goes into the hub's `ricker_image` override.
  set_container_image(config, "tarrow-ricker", "mine/runner:3");
  EXPECT_EQ(config.ricker_image, "mine/runner:3");

  set_container_image(config, "wendle", "mine/wendle:5");
  EXPECT_EQ(service(config, "wendle").image, "mine/wendle:5");

  set_container_image(config, "voskel", "mine/voskel:5");  // disabled: no container
  EXPECT_EQ(service(config, "voskel").image, "yormund/voskel:5");

  config.reporter = new_reporter_block();
  config.reporter->enabled = false;  // presence is enough
  set_container_image(config, "reporter", "mine/reporter:1");
  EXPECT_EQ(config.reporter->image, "mine/reporter:1");

  // An unknown container is ignored, and the comparison with the copy shows that no field was
  // touched.
  const HubConfig before = config;
  set_container_image(config, "nothing", "x");
  EXPECT_EQ(config, before);

  // Without `tarrow` there is no runner to match, and this setter ignores that, whereas listing
  // the containers throws.
  erase_service(config, "tarrow");
  EXPECT_NO_THROW(set_container_image(config, "tarrow-ricker", "x"));
}

// Both answers are built from the service's host, not its name. The URL uses the host twice:
// `tasks` gives the container `tasks-ricker` and the path `/tasks`. Without an image there is no
// runner, so both are empty.
TEST_F(HubLookups, NamesThePeriodicRunner) {
  EXPECT_EQ(ricker_container_name(config), "tarrow-ricker");
  EXPECT_EQ(ricker_agent_url(config), "http://tarrow-ricker:8080/tarrow");
  service(config, "tarrow").host = "tasks";
  EXPECT_EQ(ricker_agent_url(config), "http://tasks-ricker:8080/tasks");
  service(config, "tarrow").image.reset();
  EXPECT_EQ(ricker_container_name(config), std::nullopt);
  EXPECT_EQ(ricker_agent_url(config), std::nullopt);
}

struct NodeIpCase {
  std::vector<std::string> hosts;
  std::optional<std::string> expected;
};

TEST_F(HubLookups, SetsTheMediaServersAddress) {
  const std::vector<NodeIpCase> cases = {
      {{"127.0.0.1", "100.101.102.103", "192.168.1.20", "10.0.0.5"}, "192.168.1.20"},
      {{"8.8.8.8", "fe80::1", "box.example.org"}, "8.8.8.8"},
      {{"box.example.org"}, "old"},
  };
  for (const auto& c : cases) {
    config.livekit = new_livekit_block();
    config.livekit->node_ip = "old";
    set_livekit_node_ip(config, c.hosts);
    EXPECT_EQ(config.livekit->node_ip, c.expected);
  }
  // Without a media server block the call does nothing; it does not create one.
  config.livekit.reset();
  const HubConfig before = config;
  const std::vector<std::string> hosts{"10.0.0.5"};
  set_livekit_node_ip(config, hosts);
  EXPECT_EQ(config, before);
}

TEST_F(HubLookups, StepsOverListsOfServiceNames) {
  // Host and name now differ, which shows that the file path and the host questions below use the
  // host.
  service(config, "pimsel").host = "pim";
  const auto list = names_of({"pimsel", "wendle", "gryne"});
  EXPECT_THAT(service_config_paths(config, list), ElementsAre("configs/pim.yaml", "configs/wendle.yaml", "configs/gryne.yaml"));
  EXPECT_TRUE(any_service_has_host(config, list, "pim"));
  EXPECT_FALSE(any_service_has_host(config, list, "pimsel"));
  EXPECT_EQ(first_service_with_host(config, list, "wendle"), "wendle");
  // Only services in the given list are searched, so an infrastructure name such as `db` finds
  // nothing.
  EXPECT_EQ(first_service_with_host(config, list, "db"), std::nullopt);

  // A service is reported when it mounts a repository but has neither an override nor a source.
  // All three mount one here; `wendle` has the override and `gryne` the source, which leaves
  // `pimsel`.
  service(config, "pimsel").mount_github = true;
  service(config, "wendle").mount_github = true;
  service(config, "wendle").source_override = "../wendle";
  service(config, "gryne").mount_github = true;
  service(config, "gryne").source = records::Source{"https://example.org/gryne.git", std::nullopt, "/workspace"};
  EXPECT_THAT(texts(services_missing_source(config, list)), ElementsAre("pimsel"));
}

// Keys of the first map that changed or are gone come first, then keys only the second map has.
// The result is therefore not sorted as a whole: `cobbard` comes last. `pimsel` has equal values
// and is left out.
TEST(KeysWithChangedValues, ListsKeysThatDifferOrExistOnOneSide) {
  const std::map<std::string, std::string> a = {{"pimsel", "1"}, {"wendle", "2"}, {"gryne", "3"}};
  const std::map<std::string, std::string> b = {{"pimsel", "1"}, {"wendle", "20"}, {"cobbard", "4"}};
  EXPECT_THAT(keys_with_changed_values(a, b), ElementsAre("gryne", "wendle", "cobbard"));
  EXPECT_TRUE(keys_with_changed_values(a, a).empty());
  EXPECT_TRUE(keys_with_changed_values({}, {}).empty());
}

// Unquoted, 8080 would be read back as a number, true as a boolean, and an empty value or null as
// nothing. The quotes keep them strings, while `hello` needs none. The pairs also keep their given
// order.
TEST(YamlStringPairs, WriteTextsThatLookLikeOtherTypesQuoted) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"PLAIN", "hello"}, {"PORT", "8080"}, {"FLAG", "true"}, {"EMPTY", ""}, {"NOTHING", "null"}};
  records::YamlNode document = records::YamlNode::mapping();
  for (auto& [key, value] : yaml_string_pairs(pairs)) document.add(key, std::move(value));
  const auto text = records::write_yaml(document);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "PLAIN: hello\nPORT: '8080'\nFLAG: 'true'\nEMPTY: ''\nNOTHING: 'null'\n");
}

// These are the six services that are active in a default hub, but not in service order: `cobbard`
// follows `wendle` here and precedes `pimsel` there.
TEST(DefaultTemplateSlugs, AreTheDefaultSet) {
  EXPECT_THAT(default_template_slugs(catalogue_entries()),
              ElementsAre("tarrow", "pimsel", "wendle", "cobbard", "gryne", "zephran"));
}

}  // namespace
}  // namespace zimbrel::core
