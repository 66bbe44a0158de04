/*
 * Pins how an image's contract is read from JSON into a Description and written back out. Most
 * tests pass a short contract through read and compare single members with the expected defaults;
 * the writer tests compare compact text exactly, then parse what was written and demand an equal
 * record. Two rules run through the cases: an absent key takes its default while a present empty
 * list stays empty, and records may come as objects or as arrays filled by position. Refusals are
 * checked by their message, and the source record is also taken through YAML.
 */
#include "records/contract.hpp"

#include <gtest/gtest.h>

#include "records/json_output.hpp"
#include "records/yaml.hpp"

namespace zimbrel::records {
namespace {

// Uses EXPECT and not ASSERT because a fatal assertion cannot return from a function with a
// result. After a parse failure the test is marked failed and goes on with a default Description;
// error() is evaluated only in that case, since the message is built only on failure.
Description read(const std::string& text) {
  auto description = parse_image_description(text);
  EXPECT_TRUE(description.has_value()) << description.error().to_string();
  return description.value_or(Description{});
}

TEST(Description, SmallestContractTakesEveryDefault) {
  const Description d = read(R"({"contract":3,"name":"n","identifier":"i"})");
  EXPECT_EQ(d.contract, 3u);
  EXPECT_EQ(d.summary, "");
  EXPECT_TRUE(d.render.empty() && d.serve.empty() && d.debug.empty() && d.sidecars.empty());
  EXPECT_TRUE(d.jobs.empty() && d.requirements.empty());
  EXPECT_EQ(d.prepare, std::nullopt);
  EXPECT_EQ(d.upgrade_from, std::nullopt);
  EXPECT_EQ(d.source, std::nullopt);
  // The needs defaults are not all empty or false: one database named main, with redis and admin
  // switched on.
  EXPECT_EQ(d.needs.databases, std::vector<std::string>{"main"});
  EXPECT_TRUE(d.needs.redis);
  EXPECT_TRUE(d.needs.admin);
  EXPECT_FALSE(d.needs.instance_key);
  EXPECT_TRUE(d.needs.storage.empty() && d.needs.scopes.empty() && d.needs.roles.empty() && d.needs.peers.empty() &&
              d.needs.secrets.empty());
  EXPECT_EQ(d.offers, Offers{});
  EXPECT_TRUE(d.hosts.structures.empty() && d.hosts.signals.empty());
  // The positions are contract, name, summary, identifier. The summary has to be spelled out as an
  // empty string here, because identifier comes after it.
  EXPECT_EQ(read(R"([3,"n","","i"])"), d) << "the array of four reads as the smallest object";
}

TEST(Description, NeedsFromAnEmptyObjectOrArrayAreTheDefaults) {
  const Description absent = read(R"({"contract":2,"name":"n","identifier":"i"})");
  EXPECT_EQ(absent.needs, default_needs());
  EXPECT_EQ(read(R"({"contract":2,"name":"n","identifier":"i","needs":{}})").needs, default_needs());
  EXPECT_EQ(read(R"({"contract":2,"name":"n","identifier":"i","needs":[]})").needs, default_needs());
  // The array fills databases and then redis; it ends there, so admin keeps its default of true.
  const Needs given = read(R"({"contract":2,"name":"n","identifier":"i","needs":[["main"],false]})").needs;
  EXPECT_FALSE(given.redis);
  EXPECT_TRUE(given.admin);
  const Needs present = read(R"({"contract":2,"name":"n","identifier":"i","needs":{"databases":[],"redis":false}})").needs;
  EXPECT_TRUE(present.databases.empty()) << "a present empty list wins over the default";
  EXPECT_FALSE(present.redis);
}

TEST(Description, NestedRecordsTakeTheirDefaults) {
  // Mixes both forms on purpose of coverage: the sidecar, the scope, the first descriptor and the
  // first signal are short arrays, and their missing tail is filled with defaults. The job j and
  // the endpoint b each appear twice, so the later value has to win in both maps.
  const Description d = read(
      R"({"contract":2,"name":"n","identifier":"i",)"
      R"("source":{"repository":"r","revision":null},)"
      R"("jobs":{"j":{"command":["a"]},"j":{"command":["b"]}},)"
      R"("sidecars":[["s","img"]],)"
      R"("offers":{"endpoints":{"b":"1","b":"2"}},)"
      R"("needs":{"roles":[{"key":"k"}],"scopes":[["s"]]},)"
      R"("hosts":{"structures":[{"identifier":"t","label":null,"description":"d","descriptors":[["k"],{"key":"x","type":"text"}]}],)"
      R"("signals":[["e",["UPDATED"]],{"identifier":"f","kinds":[]}]}})");
  ASSERT_TRUE(d.source.has_value());
  EXPECT_EQ(d.source->path, "/workspace");
  EXPECT_EQ(d.source->revision, std::nullopt);
  EXPECT_EQ(d.jobs.at("j").command, std::vector<std::string>{"b"}) << "a repeated job keeps the later one";
  EXPECT_EQ(d.jobs.at("j").summary, "");
  EXPECT_EQ(d.sidecars.at(0), (Sidecar{"s", "img", "", false}));
  EXPECT_EQ(d.offers.endpoints.at("b"), "2");
  EXPECT_EQ(d.needs.roles.at(0), (Scope{"k", ""}));
  EXPECT_EQ(d.needs.scopes.at(0), (Scope{"s", ""}));
  const Structure& structure = d.hosts.structures.at(0);
  EXPECT_EQ(structure.label, std::nullopt);
  EXPECT_EQ(structure.description, "d");
  EXPECT_EQ(structure.descriptors.at(0), (Descriptor{"k", "ANY", std::nullopt}));
  EXPECT_EQ(structure.descriptors.at(1).type, "text");
  EXPECT_EQ(d.hosts.signals.at(0), (Signal{"e", {"UPDATED"}, {}, std::nullopt}));
  EXPECT_TRUE(d.hosts.signals.at(1).kinds.empty()) << "a present empty kinds list stays empty";
  // Reads one signal directly through its codec, without a contract around it. Here kinds is
  // absent and becomes CREATED, in contrast to the present empty list checked just above.
  Signal defaulted;
  JsonReader reader(R"({"identifier":"g"})");
  ASSERT_TRUE(JsonCodec<Signal>::read(reader, defaulted));
  EXPECT_EQ(defaulted.kinds, std::vector<std::string>{"CREATED"});
}

TEST(Description, WritesAllSixteenKeysAndReadsBackEqual) {
  Description d = read(R"({"contract":2,"name":"n","identifier":"i"})");
  // Unset optionals at the top level, prepare, upgrade_from and source, are written as null and
  // not left out. The member requirements appears under the key requires.
  EXPECT_EQ(render_compact_json(write_description_json(d)),
            R"({"contract":2,"name":"n","summary":"","identifier":"i","render":[],"serve":[],"debug":[],"jobs":{},)"
            R"("prepare":null,"sidecars":[],"needs":{"databases":["main"],"redis":true,"storage":[],"scopes":[],)"
            R"("roles":[],"instance_key":false,"admin":true,"peers":[],"secrets":[]},"offers":{"health":"",)"
            R"("endpoints":{}},"requires":{},"upgrade_from":null,"hosts":{"structures":[],"signals":[]},"source":null})");
  d.summary = "s\xC3\xA9";
  d.render = {"a", "b"};
  d.jobs["z"] = Job{{"x"}, "sum", {"inc"}};
  d.jobs["a"] = Job{{"y"}, "", {}};
  d.prepare = "a";
  d.sidecars = {Sidecar{"side", "img", "", true}};
  // By position: databases, redis, storage, scopes, roles, instance_key, admin, peers, secrets.
  // The databases list is emptied and all three flags are the opposite of their defaults, so a key
  // lost in writing would come back as the default and break the equality.
  d.needs = Needs{{}, false, {"bucket"}, {Scope{"k", "d"}}, {}, true, false, {"p"}, {"secret"}};
  d.offers = Offers{"/h", {{"web", "8080"}}};
  d.requirements = {{"pimsel", ">=1"}};
  d.upgrade_from = "1.0";
  d.hosts.structures = {Structure{"t", "L", std::nullopt, {Descriptor{"k", "ANY", "d"}}}};
  // The empty kinds list must be written as [], since leaving the key out would read back as
  // CREATED.
  d.hosts.signals = {Signal{"e", {}, {"k"}, std::nullopt}};
  d.source = Source{"https://git.example/r", "main", "/src"};
  // The round trip goes through the pretty form, so the parser also meets line breaks and
  // indentation; the compact form serves the exact comparison above.
  const auto back = parse_image_description(render_pretty_json(write_description_json(d)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, d);
}

TEST(ContractRecords, LeaveOutOnlyTheOptionalTextsOfDataDescriptors) {
  // An unset optional text of a descriptor, structure or signal loses its key, whereas the unset
  // revision of a source is written as null. Empty strings and empty lists keep their keys. The
  // endpoints are given as b, a and come out as a, b, in key order.
  const std::vector<std::pair<std::string, std::string>> table{
      {render_compact_json(write_descriptor_json(Descriptor{"k", "ANY", std::nullopt})), R"({"key":"k","type":"ANY"})"},
      {render_compact_json(write_structure_json(Structure{"t", std::nullopt, "d", {}})),
       R"({"identifier":"t","description":"d","descriptors":[]})"},
      {render_compact_json(write_signal_json(Signal{"e", {"CREATED"}, {}, std::nullopt})),
       R"({"identifier":"e","kinds":["CREATED"],"descriptors":[]})"},
      {render_compact_json(write_source_json(Source{"r", std::nullopt, "/workspace"})),
       R"({"repository":"r","revision":null,"path":"/workspace"})"},
      {render_compact_json(write_sidecar_json(Sidecar{"n", "i", "", false})), R"({"name":"n","image":"i","summary":"","optional":false})"},
      {render_compact_json(write_scope_json(Scope{"k", ""})), R"({"key":"k","description":""})"},
      {render_compact_json(write_job_json(Job{{"c"}, "", {}})), R"({"command":["c"],"summary":"","includes":[]})"},
      {render_compact_json(write_offers_json(Offers{"", {{"b", "2"}, {"a", "1"}}})), R"({"health":"","endpoints":{"a":"1","b":"2"}})"},
      {render_compact_json(write_hosts_json(Hosts{})), R"({"structures":[],"signals":[]})"},
  };
  for (const auto& [written, expected] : table) EXPECT_EQ(written, expected);
}

TEST(ContractRecords, MatchTheirKeysExactly) {
  // The values under Contract and Source have the wrong type for the real fields, so the contract
  // could not be read if either key were matched without regard to case.
  const Description d = read(R"({"Contract":"x","contract":4,"name":"n","identifier":"i","requires":{"a":"1"},)"
                             R"("Source":7,"source":{"repository":"r","revision":null,"path":"/p"}})");
  EXPECT_EQ(d.contract, 4u) << "a key differing in case names no field and is skipped";
  EXPECT_EQ(d.requirements.at("a"), "1");
  ASSERT_TRUE(d.source.has_value());
  EXPECT_EQ(d.source->path, "/p");
  // Inside needs an unknown key refuses the contract, unlike at the top level where it is skipped.
  // Column 73 is the closing quote of "buckets": its opening quote stands at column 65 and the
  // quoted key is nine characters long.
  const auto needs = parse_image_description(R"({"contract":1,"name":"n","identifier":"i","needs":{"secrets":[],"buckets":[]}})");
  ASSERT_FALSE(needs.has_value());
  EXPECT_EQ(needs.error().to_string(),
            "unknown field `buckets`, expected one of `databases`, `redis`, `storage`, `scopes`, `roles`, "
            "`instance_key`, `admin`, `peers`, `secrets` at line 1 column 73");
}

// The health path ends up in addresses written to the hub's files: one that cannot stand in an
// address as it is refuses the whole contract.
TEST(ContractRecords, AHealthPathThatCannotStandInAnAddressIsRefused) {
  const auto with_health = [](const std::string& health) {
    return parse_image_description(R"({"contract":2,"name":"n","identifier":"i","offers":{"health":)" + health + "}}");
  };
  for (const char* bad : {R"("/he\nalth")", R"("/health\r\nX-Injected: 1")", R"("/a b")", R"("/x?y")", R"("/x#y")",
                          R"("/x\\y")", R"("/t\u00e9st")", R"("/\u0000")"}) {
    const auto refused = with_health(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with this prefix.
    EXPECT_EQ(refused.error().to_string().rfind("invalid value: health path \"", 0), 0u) << refused.error().to_string();
    EXPECT_EQ(refused.error().to_string().find('\n'), std::string::npos) << "the message shows the line feed escaped";
  }
  // A path without a leading slash and an empty one are accepted. Blanks and a line feed at the
  // ends also pass, although the same characters in the middle are refused above.
  for (const char* good : {R"("/health")", R"("ht")", R"("")", R"(" /status/ \n")", R"("/api/v1/health;x=1")"}) {
    EXPECT_TRUE(with_health(good).has_value()) << good;
  }
}

TEST(ContractRecords, WritesTheSourceIntoYamlWithAPlainNull) {
  // The second source has the text "null" as its revision. It must come back as that text, so the
  // written YAML has to keep it apart from the plain null of an unset revision.
  for (const Source& source : {Source{"https://git.example/r", std::nullopt, "/workspace"}, Source{"r", "null", "/w"}}) {
    YamlNode root = YamlNode::mapping();
    root.add("source", write_source_yaml(source));
    const auto text = write_yaml(root);
    ASSERT_TRUE(text.has_value());
    if (!source.revision) {
      EXPECT_NE(text->find("revision: null\n"), std::string::npos) << *text;
    }
    const auto tree = parse_yaml(*text);
    ASSERT_TRUE(tree.has_value()) << *text;
    const auto back = read_source_yaml(tree->entries.at(0).value);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(*back, source) << *text;
  }
}

}  // namespace
}  // namespace zimbrel::records
