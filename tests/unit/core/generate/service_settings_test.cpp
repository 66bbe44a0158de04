/*
 * Builds the settings shared by the hub's services and checks them as YAML text and as key lists.
 * `trevalt_settings` says which issuers are accepted and where provenance keys come from, and
 * `service_base_settings` puts that section beside the Django, database, storage and instance
 * sections. Both take a `CoordinationTrust`, whose unset fields make the code derive addresses or
 * use keys from the hub itself. Tests start from `small_hub()` and change single fields, and
 * tables cover the choices of address and key source.
 */
#include "core/generate/service_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/catalogue.hpp"
#include "facts_fixture.hpp"
#include "support/services.hpp"

namespace zimbrel::core {
namespace {

using facts_test::small_hub;
using facts_test::yaml_of;
using records::YamlNode;

// Keeps the order of the document, so comparing the result also checks where each key stands.
std::vector<std::string> keys_of(const YamlNode& mapping) {
  std::vector<std::string> keys;
  for (const auto& entry : mapping.entries) keys.push_back(entry.key.text);
  return keys;
}

// Throws on a missing key, so a wrong path fails the test with the key's name instead of
// dereferencing null. The reference points into `mapping`, which must outlive it.
const YamlNode& at(const YamlNode& mapping, std::string_view key) {
  const YamlNode* found = find_entry(mapping, key);
  if (found == nullptr) throw std::out_of_range(std::string(key));
  return *found;
}

struct JwksCase {
  std::optional<std::string> jwks_url;
  std::string address;
};

class CoordinationJwksAddress : public ::testing::TestWithParam<JwksCase> {};

// Each case sets only the trust record's address; the hub stays the same, and its coordination
// server supplies the host when no address is given.
TEST_P(CoordinationJwksAddress, IsRebuiltOrKept) {
  CoordinationTrust trust;
  trust.jwks_url = GetParam().jwks_url;
  EXPECT_EQ(coordination_jwks_address(small_hub(), trust), GetParam().address);
}

// An address ending in `/.well-known/jwks.json` is rebuilt from its host, so `/api/v1` in front of
// that path is lost. A full address with another path, such as `/keys`, is kept. A bare host gets
// https and the well-known path, and slashes around it are removed first: `//coord.example.org//`
// and `coord.example.org/` give the same result.
INSTANTIATE_TEST_SUITE_P(
    Table, CoordinationJwksAddress,
    ::testing::Values(
        JwksCase{std::nullopt, "https://coord.example.org/.well-known/jwks.json"},
        JwksCase{"https://coord.example.org/api/v1/.well-known/jwks.json", "https://coord.example.org/.well-known/jwks.json"},
        JwksCase{"https://coord.example.org/.well-known/jwks.json", "https://coord.example.org/.well-known/jwks.json"},
        JwksCase{"https://coord.example.org/keys", "https://coord.example.org/keys"},
        // Twenty characters after the scheme: too short to rebuild.
        JwksCase{"http://a/.well-known/jwks.json", "http://a/.well-known/jwks.json"},
        JwksCase{"http://ab/.well-known/jwks.json", "http://ab/.well-known/jwks.json"},
        JwksCase{"coord.example.org/", "https://coord.example.org/.well-known/jwks.json"},
        JwksCase{"//coord.example.org//", "https://coord.example.org/.well-known/jwks.json"}));

TEST(TrevaltSettings, OwnIssuerIsTheIdentityServerOnlyWhenEnabled) {
  records::HubConfig config = small_hub();
  records::OstelBlock ostel;
  ostel.issuer = "http://gateway/ostel";
  ostel.key_id = "k1";
  ostel.key_pair.public_key = "PEM";
  config.ostel = ostel;
  // Only the issuer is set; the key address is left open, so the first check below also covers the
  // derived one.
  CoordinationTrust trust{"https://issuer.example.org", std::nullopt, std::nullopt};

  // The ostel block is filled in but not enabled, so it has no effect and the issuer comes from
  // the trust record.
  const YamlNode disabled = trevalt_settings(config, trust);
  EXPECT_EQ(yaml_of(at(disabled, "issuers").items.at(0)),
            "iss: https://issuer.example.org\njwks_uri: https://coord.example.org/.well-known/jwks.json\nkind: jwks_uri\n");

  config.ostel->enabled = true;
  // Once enabled, the hub's own identity server takes the first place, with its public key inline,
  // so no key address has to be fetched.
  const YamlNode enabled = trevalt_settings(config, trust);
  EXPECT_EQ(yaml_of(at(enabled, "issuers").items.at(0)), "iss: http://gateway/ostel\nkid: k1\nkind: rsa\npublic_key: PEM\n");
  EXPECT_EQ(keys_of(enabled), (std::vector<std::string>{"audience", "issuers", "static_tokens", "provenance"}));
  // The static tokens stay in the document as an empty mapping when there are none.
  EXPECT_EQ(yaml_of(at(enabled, "static_tokens")), "{}\n");
  // Without a trust record the coordination server names itself.
  EXPECT_EQ(at(at(trevalt_settings(small_hub(), {}), "issuers").items.at(0), "iss").text, "coord.example.org");
}

// The three flags and two addresses are the inputs that decide where provenance keys are read
// from. Several are set even where they should have no effect, to show which one wins.
struct ProvenanceCase {
  std::string label;
  bool tarrow_enabled;
  bool identifier;
  bool key_pair;
  std::optional<std::string> hub_keys_url;
  std::string tarrow_server;
  std::string expected;  // the provenance issuer, or "" for none
};

class Provenance : public ::testing::TestWithParam<ProvenanceCase> {};

TEST_P(Provenance, ChoosesTheKeySource) {
  const ProvenanceCase& c = GetParam();
  records::HubConfig config = small_hub();
  records::ServiceBlock& tarrow = testing::service_block(config.services, "tarrow");
  tarrow.enabled = c.tarrow_enabled;
  // `small_hub()` gives tarrow both an identifier and a key pair, so these two flags only ever
  // take something away.
  if (!c.identifier) tarrow.identifier.reset();
  if (!c.key_pair) tarrow.instance_key_pair.reset();
  config.tarrow_server = c.tarrow_server;
  CoordinationTrust trust;
  trust.hub_keys_url = c.hub_keys_url;
  const YamlNode section = trevalt_settings(config, trust);
  const YamlNode* provenance = find_entry(section, "provenance");
  // No provenance source means the key is left out entirely; an empty section would fail here.
  if (c.expected.empty()) {
    EXPECT_EQ(provenance, nullptr);
    return;
  }
  ASSERT_NE(provenance, nullptr);
  EXPECT_EQ(at(*provenance, "audience").text, "*");
  ASSERT_EQ(at(*provenance, "issuers").items.size(), 1u);
  EXPECT_EQ(yaml_of(at(*provenance, "issuers").items[0]), c.expected);
}

// An enabled tarrow with an identifier uses the hub keys address, with the identifier as the
// `service` query. Without an identifier, or without both a key pair and a hub keys address, its
// own address on the internal network is used. A disabled tarrow falls back to the configured
// server, trimmed, so `  tasks.example.org ` works, while `none`, `local` and an empty text give
// no provenance. The labels become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Provenance,
    ::testing::Values(
        ProvenanceCase{"hub_keys", true, true, true, "https://coord.example.org/hub/keys", "local",
                       "iss: tarrow-provenance\njwks_uri: https://coord.example.org/hub/keys?service=org.molvane.tarrow\n"
                       "kind: jwks_uri\n"},
        ProvenanceCase{"no_identifier_uses_network_even_with_hub_keys", true, false, true,
                       "https://coord.example.org/hub/keys", "local",
                       "iss: tarrow-provenance\njwks_uri: http://tarrow:8000/tarrow/.well-known/jwks.json\nkind: jwks_uri\n"},
        ProvenanceCase{"no_key_pair", true, true, false, std::nullopt, "local",
                       "iss: tarrow-provenance\njwks_uri: http://tarrow:8000/tarrow/.well-known/jwks.json\nkind: jwks_uri\n"},
        ProvenanceCase{"outside_server", false, true, true, std::nullopt, "  tasks.example.org ",
                       "iss: tasks.example.org\njwks_uri: https://tasks.example.org/.well-known/jwks.json\nkind: jwks_uri\n"},
        ProvenanceCase{"none", false, true, true, std::nullopt, " none ", ""},
        ProvenanceCase{"local", false, true, true, std::nullopt, "local", ""},
        ProvenanceCase{"empty", false, true, true, std::nullopt, "", ""}),
    [](const ::testing::TestParamInfo<ProvenanceCase>& info) { return info.param.label; });

// Covers the remaining choice: an identifier and a key pair but no hub keys address, so the key
// set is written inline. The table above registers its suite as `Table/Provenance`, so this plain
// test does not clash with it.
TEST(Provenance, InlineKeySetCarriesTheTaskServiceJwk) {
  const records::HubConfig config = small_hub();
  const YamlNode section = trevalt_settings(config, {});
  // Despite its name this is the issuer's `jwks` mapping, which is why `keys` is its only key. It
  // points into `section`, which therefore has to be a named variable.
  const YamlNode& issuer = at(at(*find_entry(section, "provenance"), "issuers").items.at(0), "jwks");
  EXPECT_EQ(keys_of(issuer), (std::vector<std::string>{"keys"}));
  // The expected key is made from the same pair and identifier, so the test does not depend on the
  // fixture's actual key.
  const auto jwk = public_key_jwk(*testing::service_block(config.services, "tarrow").instance_key_pair, "org.molvane.tarrow");
  ASSERT_TRUE(jwk.has_value());
  EXPECT_EQ(yaml_of(issuer), yaml_of(jwks_document({*jwk})));
  EXPECT_EQ(at(issuer, "keys").items.size(), 1u);
  EXPECT_EQ(at(at(issuer, "keys").items[0], "x").text, (*jwk)["x"].get<std::string>());
}

TEST(ServiceBaseSettings, APlainServiceHasDjangoDatabasesAndTrevaltOnly) {
  const YamlNode base = service_base_settings(small_hub(), "wendle", {});
  // A service with no needs of its own gets no redis, datalayer or instance section, yet
  // `databases` stays as an empty mapping.
  EXPECT_EQ(keys_of(base), (std::vector<std::string>{"django", "databases", "trevalt"}));
  EXPECT_EQ(keys_of(at(base, "django")),
            (std::vector<std::string>{"csrf_trusted_origins", "debug", "force_script_name", "hosts", "secret_key"}));
  EXPECT_EQ(yaml_of(at(base, "databases")), "{}\n");
  EXPECT_EQ(yaml_of(at(at(base, "django"), "csrf_trusted_origins")), "- http://localhost\n- https://localhost\n");
}

TEST(ServiceBaseSettings, OriginsAdminAndDatabases) {
  records::HubConfig config = small_hub();
  config.csrf_trusted_origins = std::vector<std::string>{};
  config.global_admin_email.reset();
  const YamlNode base = service_base_settings(config, "pimsel", {});
  const YamlNode& django = at(base, "django");
  // An empty list is kept as empty; only an unset one gives the two localhost origins seen in the
  // test above.
  EXPECT_EQ(yaml_of(at(django, "csrf_trusted_origins")), "[]\n");
  EXPECT_EQ(yaml_of(at(django, "admin")), "email: null\npassword: admin-secret\nusername: admin\n");
  // The entries are keyed by purpose, with `audit` before `default`, and each repeats the full
  // connection, so only `db_name` differs between them.
  EXPECT_EQ(yaml_of(at(base, "databases")),
            "audit:\n  db_name: pimsel_audit\n  engine: django.db.backends.postgresql\n  host: db\n  password: db-secret\n"
            "  port: 5432\n  username: molvane\ndefault:\n  db_name: pimsel\n  engine: django.db.backends.postgresql\n"
            "  host: db\n  password: db-secret\n  port: 5432\n  username: molvane\n");
  EXPECT_EQ(yaml_of(at(base, "redis")), "host: redis\nport: 6379\n");
}

TEST(ServiceBaseSettings, RepeatedBucketPurposeKeepsFirstPlaceAndLastBucket) {
  records::HubConfig config = small_hub();
  // `media` occurs twice, and `region` has the same name as a fixed key of the section, so both
  // kinds of collision are covered at once.
  testing::service_block(config.services, "pimsel").buckets = {
      {"media", {"local", "first"}}, {"region", {"local", "odd"}}, {"exports", {"local", "e"}}, {"media", {"local", "last"}}};
  const YamlNode base = service_base_settings(config, "pimsel", {});
  const YamlNode& datalayer = at(base, "datalayer");
  // Purposes go into the same mapping as the fixed keys. `region` therefore replaces the fixed
  // value where it stands, before `media`, and `media` keeps the place of its first entry.
  EXPECT_EQ(keys_of(datalayer), (std::vector<std::string>{"role_arn", "session_duration_seconds", "access_key",
                                                          "secret_key", "host", "port", "protocol", "region", "media",
                                                          "exports"}));
  EXPECT_EQ(yaml_of(at(datalayer, "media")), "bucket: last\n");
  EXPECT_EQ(yaml_of(at(datalayer, "region")), "bucket: odd\n");
}

TEST(ServiceBaseSettings, InstanceTrust) {
  records::HubConfig config = small_hub();
  // The third field is the hub keys address. When it is set, the trust entry is just that address
  // and no keys are written inline.
  const YamlNode keyed = service_base_settings(config, "pimsel", {std::nullopt, std::nullopt, "https://c.example/k"});
  EXPECT_EQ(yaml_of(at(at(keyed, "instance"), "trust")), "jwks_uri: https://c.example/k\n");

  // Without hub keys: the JWKs of deployable services with a key and an identifier, in service order.
  const YamlNode local = service_base_settings(config, "pimsel", {});
  const YamlNode& keys = at(at(at(at(local, "instance"), "trust"), "jwks"), "keys");
  ASSERT_EQ(keys.items.size(), 2u);
  const auto tarrow = public_key_jwk(*testing::service_block(config.services, "tarrow").instance_key_pair, "org.molvane.tarrow");
  const auto pimsel = public_key_jwk(*testing::service_block(config.services, "pimsel").instance_key_pair, "org.molvane.pimsel");
  ASSERT_TRUE(tarrow && pimsel);
  // Tarrow's key comes before pimsel's, although the settings are pimsel's: every service gets the
  // same set, its own key included.
  EXPECT_EQ(yaml_of(keys), yaml_of(at(jwks_document({*tarrow, *pimsel}), "keys")));
  EXPECT_EQ(at(at(local, "instance"), "private_key").text, testing::service_block(config.services, "pimsel").instance_key_pair->private_key);

  // A pair that gives no JWK is skipped; with none left there is no trust entry.
  testing::service_block(config.services, "tarrow").instance_key_pair->public_key = "not a key";
  testing::service_block(config.services, "pimsel").instance_key_pair->public_key = "not a key";
  // The private key is still written, since it is copied from the pair and does not depend on the
  // public half being readable.
  EXPECT_EQ(keys_of(at(service_base_settings(config, "pimsel", {}), "instance")),
            (std::vector<std::string>{"private_key"}));
}

// A wrong service name is a programming error and is reported by exception. `trevalt_settings`
// also needs tarrow to be present in the hub, whatever service it is called for.
TEST(ServiceBaseSettings, AServiceTheHubLacksIsAFault) {
  EXPECT_THROW(service_base_settings(small_hub(), "nosuch", {}), std::logic_error);
  records::HubConfig config = small_hub();
  // `find` has to succeed here, because erasing the end iterator is undefined; `small_hub()` does
  // contain tarrow.
  config.services.erase(config.services.find("tarrow"));
  EXPECT_THROW(trevalt_settings(config, {}), std::logic_error);
}

}  // namespace
}  // namespace zimbrel::core
