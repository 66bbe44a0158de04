/*
 * Checks the small building blocks that the generators share: digests, key order, mappings with
 * repeated keys, common compose entries, dependency lists, the list of services to work on and the
 * name check. Most cases build YamlNodes by hand and compare their rendered text, so key order and
 * quoting are tested along with the values. Only the dependency and service list cases need a hub
 * fixture.
 */
#include "core/generate/shared.hpp"

#include <gtest/gtest.h>

#include "core/generate/key_order.hpp"
#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using records::YamlNode;
using testing::keys_of;
using testing::load_hub;

// These are the published digests of the empty text and of `abc`, so they check the function
// against the standard and not against itself.
TEST(GenerateShared, Sha256HexOfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerateShared, GeneratedYamlDigestJoinsWithLineEnds) {
  const YamlNode document = yaml_mapping_from_entries({{"a", yaml_text("b")}});
  const std::string text = render_document_yaml(document);
  EXPECT_EQ(text, "a: b\n");
  // The result is a digest and not the YAML. Head, text and tail are joined by line ends, and the
  // text already ends in one: `a: b\n` with empty outer parts is hashed as `\na: b\n\n`.
  EXPECT_EQ(render_generated_yaml("", "", document), sha256_hex("\n" + text + "\n"));
  EXPECT_EQ(render_generated_yaml("head", "tail", document), sha256_hex("head\n" + text + "\ntail"));
  // Joining keeps the position of each part, so moving the same words from head to tail gives
  // another digest.
  EXPECT_NE(render_generated_yaml("head", "", document), render_generated_yaml("", "head", document));
}

TEST(GenerateShared, KeysOrderAsTextsInByteOrder) {
  // `value()` throws when the text does not parse, so a bad literal here fails the test at once.
  const auto read = [](const char* text) { return records::parse_yaml(text).value(); };
  const YamlNode a = YamlNode::scalar("a");
  const YamlNode upper = YamlNode::scalar("B");
  const YamlNode ten = YamlNode::scalar("10");  // made as a text
  const YamlNode nine = YamlNode::scalar("9", records::YamlStyle::SingleQuoted);
  const YamlNode list = YamlNode::sequence();
  // Plain keys as read: a number, a flag and a null are no texts; a plain word is one.
  const YamlNode number = read("10");
  const YamlNode flag = read("true");
  const YamlNode null = read("~");
  const YamlNode word = read("a");
  const YamlNode empty = read("''");
  struct Case {
    const YamlNode* first;
    const YamlNode* second;
    bool before;
  };
  // Upper case sorts before lower case in byte order, and `10` before `9` because only the first
  // byte decides. A list, number, flag or null counts as an empty text: it ties with others of its
  // kind and with `''`, and comes before any other text. The number 10 is thus before the text
  // `10`. A tie is false in both directions, as a strict ordering for sorting needs.
  const Case cases[] = {
      {&upper, &a, true},      {&a, &upper, false},     {&ten, &nine, true},      {&list, &ten, true},
      {&ten, &list, false},    {&list, &list, false},   {&a, &a, false},          {&number, &nine, true},
      {&nine, &number, false}, {&number, &ten, true},   {&ten, &number, false},   {&number, &flag, false},
      {&flag, &null, false},   {&null, &number, false}, {&number, &empty, false}, {&empty, &number, false},
      {&null, &upper, true},   {&word, &a, false},      {&upper, &word, true},    {&flag, &word, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_key_text_order(*c.first, *c.second), c.before) << c.first->text << " / " << c.second->text;
  }
}

TEST(GenerateShared, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const YamlNode mapping = yaml_mapping_from_entries({
      {"first", yaml_text("1")},
      {"second", yaml_text("2")},
      {"first", yaml_text("3")},
  });
  // The first key keeps its place but takes the value from the third entry. The digits are quoted
  // because they were made as texts and would otherwise read back as numbers.
  EXPECT_EQ(render_document_yaml(mapping), "first: '3'\nsecond: '2'\n");
}

TEST(GenerateShared, SharedComposeForms) {
  // The first two helpers return a key with its value, while `network_aliases_entry` returns only
  // the value, so its key is given here. The output follows the order of insertion.
  YamlNode entry = YamlNode::mapping();
  auto [grace_key, grace] = grace_period_entry();
  put_entry(entry, grace_key, grace);
  auto [deploy_key, deploy] = restart_policy_entry();
  put_entry(entry, deploy_key, deploy);
  put_entry(entry, "networks", network_aliases_entry("gateway"));
  EXPECT_EQ(render_document_yaml(entry),
            "stop_grace_period: 2s\n"
            "deploy:\n"
            "  restart_policy:\n"
            "    condition: on-failure\n"
            "    delay: 10s\n"
            "    max_attempts: 10\n"
            "    window: 300s\n"
            "networks:\n"
            "  aliases:\n"
            "  - gateway\n");
}

TEST(GenerateShared, InfrastructureDependenciesFollowTheFlags) {
  const records::HubConfig config = load_hub("hub_minimal.yaml");
  struct Case {
    bool database, redis, storage;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {false, false, false, {}},
      {true, false, false, {"db"}},
      {false, true, false, {"redis"}},
      {false, false, true, {"rustfs", "rustfs_init"}},
      {true, true, true, {"db", "redis", "rustfs", "rustfs_init"}},
  };
  for (const Case& c : cases) {
    const YamlNode deps = yaml_mapping_from_entries(infrastructure_dependencies(config, c.database, c.redis, c.storage));
    EXPECT_EQ(keys_of(&deps), c.keys);
  }
  const YamlNode all = yaml_mapping_from_entries(infrastructure_dependencies(config, true, true, true));
  // The conditions differ by service: `db` must pass its health check, `redis` and `rustfs` need
  // only have started, and `rustfs_init` has to run to its end without failing before a dependent
  // starts.
  EXPECT_EQ(render_document_yaml(all),
            "db:\n  condition: service_healthy\n"
            "redis:\n  condition: service_started\n"
            "rustfs:\n  condition: service_started\n"
            "rustfs_init:\n  condition: service_completed_successfully\n");
  // An empty dependency list is written as `{}`; a bare key would read back as null.
  EXPECT_EQ(render_document_yaml(yaml_mapping_from_entries({{"depends_on", YamlNode::mapping()}})),
            "depends_on: {}\n");
}

TEST(GenerateShared, WorkingServiceListAddsRetainedAfterTheGivenNames) {
  records::HubConfig config = load_hub("hub_full.yaml");
  // An enabled service without an image is neither deployable nor kept.
  hub_service_by_name_mut(config, "zephran").image.reset();
  // The given names are not in the fixture's order, so the result shows that they are kept as
  // passed.
  const std::vector<records::ServiceName> given = {records::intern_service_name("lumbry"),
                                                   records::intern_service_name("tarrow")};
  std::vector<std::string> names;
  for (records::ServiceName name : working_service_list(config, given)) names.emplace_back(name);
  // The given names come first and the services retained from the configuration follow. Zephran is
  // missing only because its image was removed above.
  EXPECT_EQ(names, (std::vector<std::string>{"lumbry", "tarrow", "cobbard", "wendle", "ourown"}));
}

// A plain name starts with an ASCII letter or digit and goes on with letters, digits, dots, dashes
// or underscores. The first-character rule alone refuses `.`, `..` and `../x`, so a name cannot
// step out of a folder; slashes, braces, spaces and line breaks are refused anywhere.
TEST(GenerateShared, PlainNames) {
  for (const char* good : {"api", "token_1", "Api-Key", "v1.2", "9lives"}) EXPECT_TRUE(is_plain_name(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "-x", "_x", "a b", "a\nb", "a}", "{a", "é"}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace zimbrel::core
