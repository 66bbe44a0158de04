/*
 * Checks the JSON sent for hub and app manifests, and the JSON and YAML forms of an advertised
 * host. Manifests are only written: a sample is turned into request text and compared with a
 * golden file, fixed strings or single keys. Advertised hosts are also read, through a streaming
 * reader and through one over a parsed value, which must accept and refuse the same texts.
 */
#include "records/manifest_json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/advertised_host.hpp"
#include "records/json_documents.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::records {
namespace {

std::string data_path(const std::string& name) { return std::string(ZIMBREL_TEST_DATA) + "/manifest/" + name; }

// Being a void function with an ASSERT, it returns only from itself when the file is missing, and
// the calling test goes on with its later checks.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = data_path(name);
  // With this variable set, whatever its value, the file is overwritten with the actual text and
  // nothing is compared, so the check passes. Run again without it to test anything. Binary mode
  // keeps line endings unchanged in both directions.
  if (std::getenv("ZIMBREL_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

// Two instances: one with a challenge key, public sources and three aliases (one without a host),
// one with every optional value absent; a client object whose keys are out of order.
HubManifest sample_manifest() {
  StagingAlias named{"hub.example.org", "hub.example.org", "hub.example.org", 8443, "tarrow", true, "ht",
                     "absolute",        AliasScope::Public, true};
  // The empty third value is the host, and an empty host is left out of the JSON instead of being
  // written as an empty string.
  StagingAlias mesh{"mesh", "mesh", "", 443, "tarrow", true, "ht", "absolute", AliasScope::Ionscale, false};
  mesh.kind = "mesh";
  StagingAlias internal{"internal", "internal", "gateway", 443, std::nullopt, true, std::nullopt,
                        "absolute", AliasScope::Local, false};
  ServiceManifest tarrow;
  tarrow.identifier = "org.molvane.tarrow";
  tarrow.description = "Runs the hub's tasks";
  tarrow.roles = {{"admin", "Administers tasks"}};
  tarrow.scopes = {{"tasks:read", "Reads tasks"}, {"tasks:write", "Writes tasks"}};
  tarrow.node_id = "device-1";
  tarrow.public_sources = {{"github", "https://github.com/yormund/tarrow"}};
  tarrow.challenge_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  ServiceManifest storage;
  storage.identifier = "org.molvane.s3";
  HubManifest manifest;
  manifest.identifier = "lab-hub";
  // The order matters to the wire form test, which finds the mesh alias at instance 0, alias 1,
  // and the bare manifest at instance 1.
  manifest.instances = {{"Tarrow", "Runs the hub's tasks", tarrow, {named, mesh, internal}},
                        {"S3", std::nullopt, storage, {}}};
  manifest.clients = {nlohmann::json::parse(R"({"zeta":1,"alpha":{"y":true,"b":null}})"), "plain"};
  manifest.request_auth_key = true;
  return manifest;
}

TEST(HubManifestJson, WireFormHasEveryKeyAndOmission) {
  const std::string text = hub_authorization_request_text({sample_manifest(), 600});
  // Clients are written as they were read, their object keys sorted.
  EXPECT_NE(text.find(R"("clients":[{"alpha":{"b":null,"y":true},"zeta":1},"plain"],)"), std::string::npos) << text;
  const nlohmann::json request = nlohmann::json::parse(text);
  EXPECT_EQ(request["expiration_time_seconds"], 600);
  const nlohmann::json& value = request["hub"];
  // Compared as a generic value, whose objects stand sorted.
  expect_golden("hub_manifest_sorted.json", value.dump(2) + "\n");
  const nlohmann::json& mesh = value["instances"][0]["aliases"][1];
  EXPECT_FALSE(mesh.contains("host"));
  // Two absent values, two forms: node_id stays as a null, while challenge_key has no key at all.
  EXPECT_TRUE(value["instances"][1]["manifest"]["node_id"].is_null());
  EXPECT_FALSE(value["instances"][1]["manifest"].contains("challenge_key"));
}

TEST(HubManifestJson, InvalidUtf8IsReplacedNotThrown) {
  HubManifest manifest;
  manifest.identifier = "lab";
  // The byte c3 opens a two-byte UTF-8 sequence that never finishes, and ff below cannot occur in
  // UTF-8 at all. Each must become one U+FFFD, both in a plain field and inside a client value. A
  // strict nlohmann dump would throw here.
  manifest.description = std::string("caf\xc3", 4);
  manifest.clients = {std::string("b\xff")};
  const std::string text = hub_authorization_request_text({manifest, 600});
  EXPECT_NE(text.find("caf\ufffd"), std::string::npos);
  EXPECT_NE(text.find("\"clients\":[\"b\ufffd\"]"), std::string::npos) << text;
}

// An empty scopes list is still written, unlike the absent optionals, and request_auth_key appears
// only when true. Comparing whole strings also fixes the key order.
TEST(AppManifestJson, AbsentValuesAreLeftOut) {
  AppManifest full{"org.molvane.deployer", "1.0.0", "Runs our plugins", "https://example.org/logo.png",
                   {"read", "write"},      "eng-1", "device-1"};
  AppManifest bare{"org.molvane.deployer", "1.0.0", std::nullopt, std::nullopt, {}, "eng-1", std::nullopt};
  struct Case {
    const char* name;
    AppAuthorizationRequest request;
    std::string body;
  };
  const std::vector<Case> cases{
      {"everything, asking for a mesh key",
       {full, true},
       R"({"manifest":{"identifier":"org.molvane.deployer","version":"1.0.0","description":"Runs our plugins",)"
       R"("logo":"https://example.org/logo.png","scopes":["read","write"],"instance_id":"eng-1",)"
       R"("node_id":"device-1"},"request_auth_key":true})"},
      {"nothing optional, no mesh",
       {bare, false},
       R"({"manifest":{"identifier":"org.molvane.deployer","version":"1.0.0","scopes":[],"instance_id":"eng-1"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_authorization_request_text(c.request), c.body) << c.name;
}

TEST(AdvertisedHostForms, WrittenAndReadBack) {
  const AdvertisedHost host{"hub.local", HostCategory::MdnsName};
  EXPECT_EQ(advertised_host_json(host).dump(), R"({"host":"hub.local","kind":"mdns-name"})");
  auto yaml = write_yaml(advertised_host_yaml(host));
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml, "host: hub.local\nkind: mdns-name\n");

  struct Case {
    const char* text;
    std::optional<AdvertisedHost> host;
    // Only a part of the message, looked up with find; it stays empty in the rows that succeed and
    // is not used there.
    std::string error;
  };
  // A kind may be a plain name or an object with the name as its key and null as its value, so
  // verified-fqdn with null passes and public with 1 is refused. Names are case-sensitive.
  const std::vector<Case> cases{
      {R"({"host":"10.0.0.2","kind":"private"})", AdvertisedHost{"10.0.0.2", HostCategory::Private}, ""},
      {R"({"kind":{"verified-fqdn":null},"host":"hub.example.org"})",
       AdvertisedHost{"hub.example.org", HostCategory::VerifiedFqdn}, ""},
      {R"({"host":"h","kind":"other-mesh"})", AdvertisedHost{"h", HostCategory::OtherMesh}, ""},
      {R"({"host":"h","kind":"Private"})", std::nullopt,
       "unknown variant `Private`, expected one of `loopback`, `private`, `mesh`, `other-mesh`, `public`, `virtual`, "
       "`link-local`, `mdns-name`, `bare-hostname`, `fqdn`, `verified-fqdn`"},
      {R"({"host":"h"})", std::nullopt, "missing field `kind`"},
      {R"({"host":"h","kind":{"public":1}})", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    AdvertisedHost read;
    ReadingError error;
    const bool ok = read_json_document(c.text, read, error, [](JsonReader& reader, AdvertisedHost& out) {
      return JsonCodec<AdvertisedHost>::read(reader, out);
    });
    if (c.host) {
      ASSERT_TRUE(ok) << c.text << ": " << error.to_string();
      EXPECT_EQ(read, *c.host) << c.text;
    } else {
      ASSERT_FALSE(ok) << c.text;
      EXPECT_NE(error.message.find(c.error), std::string::npos) << c.text << ": " << error.message;
    }
    // The reader over a parsed value agrees.
    auto value = parse_json_value(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    AdvertisedHost again;
    ReadingError value_error;
    EXPECT_EQ(JsonCodec<AdvertisedHost>::read(*value, again, value_error), c.host.has_value()) << c.text;
    if (c.host) {
      EXPECT_EQ(again, *c.host) << c.text;
    }
  }
}

TEST(AdvertisedHostForms, EveryCategoryRoundTrips) {
  // The position in this list is the enumerator's number, so the names must follow the order of
  // HostCategory: index 7, for example, has to be written as mdns-name. A category added to the
  // enum needs its name added at the same place.
  const std::vector<std::string> names{"loopback", "private", "mesh", "other-mesh", "public", "virtual",
                                       "link-local", "mdns-name", "bare-hostname", "fqdn", "verified-fqdn"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const AdvertisedHost host{"h", static_cast<HostCategory>(i)};
    EXPECT_EQ(advertised_host_json(host)["kind"], names[i]);
    AdvertisedHost read;
    ReadingError error;
    ASSERT_TRUE(JsonCodec<AdvertisedHost>::read(nlohmann::json::parse(advertised_host_json(host).dump()), read, error))
        << names[i];
    EXPECT_EQ(read, host);
  }
}

}  // namespace
}  // namespace zimbrel::records
