/*
 * Checks the facts document that build_service_facts makes for one service out of the hub
 * configuration, the trust settings and the recorded contracts. Some tests compare the whole
 * document with a golden file; the others walk its nodes with at and keys_of to pin down sections,
 * peers and their order. Each test builds its own hub, changes it where needed before the call,
 * and shares no state with the rest.
 */
#include "core/generate/facts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/catalogue.hpp"
#include "facts_fixture.hpp"
#include "support/services.hpp"

namespace zimbrel::core {
namespace {

using facts_test::expect_golden;
using facts_test::small_hub;
using facts_test::yaml_of;
using records::YamlNode;

// Keys come back in document order, so comparing the result with a list checks the order as well
// as the names.
std::vector<std::string> keys_of(const YamlNode& mapping) {
  std::vector<std::string> keys;
  for (const auto& entry : mapping.entries) keys.push_back(entry.key.text);
  return keys;
}

// A missing key throws with its name, which ends the test at the real cause. Tests that expect a
// key to be absent call find_entry and compare with nullptr instead. The reference points into the
// mapping passed in, so the document has to be kept in a variable while it is used.
const YamlNode& at(const YamlNode& mapping, std::string_view key) {
  const YamlNode* found = find_entry(mapping, key);
  if (found == nullptr) throw std::out_of_range(std::string(key));
  return *found;
}

records::Description described(std::map<std::string, std::string> endpoints, bool catalogue = false) {
  records::Description description;
  description.offers.endpoints = std::move(endpoints);
  if (catalogue) description.jobs["catalogue"] = records::Job{{"catalogue"}, "Lists what peers host", {}};
  return description;
}

// The roles are split on purpose across the tests below: pimsel alone has the catalogue job,
// wendle alone hosts something, and tarrow has neither, so both sides of the hosting rule can be
// checked.
RecordedContracts contracts() {
  RecordedContracts out;
  out["pimsel"] = described({{"search", "api/search"}}, true);
  records::Description wendle = described({{"pages", "api/pages"}, {"assets", "static/"}});
  records::Structure structure;
  structure.identifier = "page";
  structure.label = "Page";
  structure.descriptors.push_back(records::Descriptor{"title", "text", "The page's title"});
  wendle.hosts.structures.push_back(structure);
  records::Signal signal;
  signal.identifier = "page-published";
  signal.descriptors = {"title"};
  wendle.hosts.signals.push_back(signal);
  out["wendle"] = wendle;
  out["tarrow"] = described({{"tasks", "api/tasks"}});
  return out;
}

// lumbry has to be present and deployable here, because the livekit peer is listed only alongside
// it. The ollama peer has no such condition.
records::HubConfig hub_with_media() {
  records::HubConfig config = small_hub();
  records::ServiceBlock lumbry = facts_test::service("lumbry", 8010);
  config.services.emplace(intern_service_name("lumbry"), lumbry);
  records::LivekitBlock livekit;
  livekit.host = "livekit";
  livekit.api_key = "media-key";
  livekit.api_secret = "media-secret";
  config.livekit = livekit;
  records::OllamaBlock ollama;
  ollama.url = "http://ollama:11434";
  config.local_ollama = ollama;
  return config;
}

TEST(ServiceFacts, GoldenWithPeersStorageAndLocalTrust) {
  // The empty trust argument stands for local trust; the next test passes the three coordination
  // addresses for the same service.
  expect_golden("pimsel_local_trust.yaml", yaml_of(build_service_facts(hub_with_media(), "pimsel", {}, contracts())));
}

TEST(ServiceFacts, GoldenWithCoordinationTrust) {
  const CoordinationTrust trust{"https://coord.example.org", "https://coord.example.org/v1/.well-known/jwks.json",
                                "https://coord.example.org/hubs/h1/keys"};
  expect_golden("pimsel_coordination_trust.yaml",
                yaml_of(build_service_facts(small_hub(), "pimsel", trust, contracts())));
}

TEST(ServiceFacts, GoldenOfTheTaskService) {
  expect_golden("tarrow.yaml", yaml_of(build_service_facts(small_hub(), "tarrow", {}, {})));
}

TEST(ServiceFacts, TopLevelShape) {
  const YamlNode plain = build_service_facts(small_hub(), "wendle", {}, {});
  // The hub has Redis and storage configured, yet wendle gets neither section because its own
  // block asks for neither. The databases section is there even though wendle lists none.
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"facts", "me", "hub", "databases", "peers"}));
  EXPECT_EQ(keys_of(at(plain, "me")),
            (std::vector<std::string>{"name", "path", "url", "secret_key", "debug", "allowed_hosts"}));
  EXPECT_EQ(at(at(plain, "me"), "url").text, "http://wendle:8002/wendle");

  const YamlNode full = build_service_facts(small_hub(), "pimsel", {}, {});
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"facts", "me", "hub", "databases", "redis", "storage",
                                                     "instance", "secrets", "peers"}));
  EXPECT_EQ(keys_of(at(full, "me")), (std::vector<std::string>{"name", "path", "url", "identifier", "secret_key",
                                                               "debug", "allowed_hosts", "admin"}));
  // Secrets are listed by name order, not in the order the fixture gives them, and as file paths:
  // the values x and y do not appear. Buckets, checked below, keep the fixture's order, media
  // before exports.
  EXPECT_EQ(yaml_of(at(full, "secrets")),
            "api_token: /secrets/pimsel.api_token\nsmtp_password: /secrets/pimsel.smtp_password\n");
  EXPECT_EQ(keys_of(at(at(full, "databases"), "default")),
            (std::vector<std::string>{"host", "port", "name", "username", "password"}));
  EXPECT_EQ(keys_of(at(full, "storage")).back(), "buckets");
  EXPECT_EQ(yaml_of(at(at(full, "storage"), "buckets")), "media: pimsel-media\nexports: pimsel-exports\n");
}

TEST(ServiceFacts, PeersAreTheOtherDeployableServices) {
  const YamlNode facts = build_service_facts(hub_with_media(), "wendle", {}, contracts());
  const YamlNode& peers = at(facts, "peers");
  // Disabled cobbard and image-less gryne are no peers; wendle is not its own peer.
  for (const std::string& key : keys_of(peers)) {
    EXPECT_NE(key, "wendle");
    EXPECT_NE(key, "cobbard");
    EXPECT_NE(key, "gryne");
  }
  EXPECT_NE(find_entry(peers, "tarrow"), nullptr);
  EXPECT_NE(find_entry(peers, "pimsel"), nullptr);
  EXPECT_EQ(keys_of(peers).back(), "livekit");
  // The task service's offers end with the periodic runner's address.
  EXPECT_EQ(yaml_of(at(at(peers, "tarrow"), "offers")),
            "tasks: http://tarrow:8000/tarrow/api/tasks\nagent: http://tarrow-ricker:8080/tarrow\n");
  // wendle has no catalogue job: nobody's hosting is shown to it.
  EXPECT_EQ(find_entry(at(peers, "pimsel"), "hosts"), nullptr);
  // The runner is reachable through tarrow's agent offer only and gets no peer entry of its own
  // here.
  EXPECT_EQ(find_entry(peers, "ricker"), nullptr);
}

TEST(ServiceFacts, HostingIsShownOnlyForPeersThatHostSomething) {
  const YamlNode facts = build_service_facts(small_hub(), "pimsel", {}, contracts());
  const YamlNode& peers = at(facts, "peers");
  // pimsel may see hosting, so the missing key comes from tarrow hosting nothing: the key is left
  // out, not written empty.
  EXPECT_EQ(find_entry(at(peers, "tarrow"), "hosts"), nullptr);
  EXPECT_EQ(keys_of(at(at(peers, "wendle"), "hosts")), (std::vector<std::string>{"structures", "signals"}));
}

TEST(ServiceFacts, WithoutThePeriodicRunner) {
  records::HubConfig config = small_hub();
  testing::service_block(config.services, "tarrow").enabled = false;
  // A disabled service can still have its own document built; being disabled only affects what is
  // listed as a peer.
  const YamlNode tarrow = build_service_facts(config, "tarrow", {}, contracts());
  EXPECT_EQ(find_entry(at(tarrow, "peers"), "ricker"), nullptr);
  // Enabled again so that the missing image is the one reason left for tarrow to drop out of
  // pimsel's peers.
  testing::service_block(config.services, "tarrow").enabled = true;
  testing::service_block(config.services, "tarrow").image.reset();
  const YamlNode pimsel = build_service_facts(config, "pimsel", {}, contracts());
  EXPECT_EQ(find_entry(at(pimsel, "peers"), "tarrow"), nullptr);
}

TEST(ServiceFacts, MediaServerNeedsLumbryDeployable) {
  records::HubConfig config = hub_with_media();
  // The livekit block stays configured; losing lumbry's image alone is enough to remove the media
  // server, while ollama remains.
  testing::service_block(config.services, "lumbry").image.reset();
  const YamlNode facts = build_service_facts(config, "wendle", {}, {});
  EXPECT_EQ(find_entry(at(facts, "peers"), "livekit"), nullptr);
  EXPECT_EQ(yaml_of(at(at(facts, "peers"), "ollama")), "url: http://ollama:11434\n");
}

TEST(ServiceFacts, ARepeatedPeerKeyKeepsItsPlaceAndTakesTheLaterValue) {
  records::HubConfig config = hub_with_media();
  // Peers are keyed by host, so this makes pimsel's entry collide with the model server's. The
  // entry stays second, where pimsel was placed, but its content becomes the url of the ollama
  // block, which is added later.
  testing::service_block(config.services, "pimsel").host = "ollama";
  const YamlNode facts = build_service_facts(config, "wendle", {}, {});
  const std::vector<std::string> keys = keys_of(at(facts, "peers"));
  EXPECT_EQ(keys, (std::vector<std::string>{"tarrow", "ollama", "lumbry", "livekit"}));
  EXPECT_EQ(yaml_of(at(at(facts, "peers"), "ollama")), "url: http://ollama:11434\n");
}

TEST(ServiceFacts, AServiceTheHubLacksIsAFault) {
  EXPECT_THROW(build_service_facts(small_hub(), "nosuch", {}, {}), std::logic_error);
}

}  // namespace
}  // namespace zimbrel::core
