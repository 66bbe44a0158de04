/*
 * Renders the `ostel` document from a hub configuration and checks the resulting YamlNode tree.
 * Each case loads a fixture afresh, changes fields in memory where it needs to, renders through
 * `ostel_of` and then reads single nodes by key path. The golden case pins the whole text, while
 * the others pin rules that one fixture cannot show, such as unset against empty values, ssl on
 * and off, and a hub with no users. The last case calls the database entry writer directly on a
 * small hand-made mapping.
 */
#include "core/generate/ostel_config.hpp"

#include <gtest/gtest.h>

#include "generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using records::HubConfig;
using records::YamlNode;
using testing::find_path;
using testing::keys_of;
using testing::load_hub;
using testing::texts_of;

// Dereferences `config.ostel`, so the hub must have that block. The document comes back by value,
// and `find_path` gives pointers into it, so a caller that keeps such a pointer must also keep the
// document in a variable.
YamlNode ostel_of(const HubConfig& config) {
  return render_ostel_config(config, *config.ostel, testing::full_hub_descriptions());
}

TEST(OstelConfig, GoldenDocument) {
  testing::expect_golden("full.ostel.yaml", render_document_yaml(ostel_of(load_hub("hub_full.yaml"))));
}

TEST(OstelConfig, TopLevelKeysAndFixedValues) {
  const YamlNode document = ostel_of(load_hub("hub_full.yaml"));
  // The lists are compared as vectors, so a key that moves fails here just as a missing one does.
  EXPECT_EQ(keys_of(&document),
            (std::vector<std::string>{"django", "postgres", "redis", "trevalt", "datalayer", "deployment", "ostel",
                                      "private_key", "oidc_issuer", "discovery_follows_request", "users",
                                      "organizations", "memberships", "redeem_tokens", "brannock_partners"}));
  // The password needs its quotes: a space followed by `#` would start a comment in a plain YAML
  // scalar and cut the value to `pg:secret`. The port stays unquoted and so reads back as a
  // number.
  EXPECT_EQ(render_document_yaml(*find_path(document, {"postgres"})),
            "db_name: ostel\nengine: django.db.backends.postgresql\nhost: db\npassword: 'pg:secret #1'\n"
            "port: 5432\nusername: postgres\n");
  EXPECT_EQ(find_path(document, {"trevalt", "static_tokens"})->kind, YamlNode::Kind::Mapping);
}

// An unset list and an empty one mean different things. Unset gives the two localhost origins, an
// empty list is written as empty, and a configured list replaces the defaults instead of adding to
// them.
TEST(OstelConfig, TrustedOrigins) {
  struct Case {
    std::optional<std::vector<std::string>> configured;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"http://localhost", "https://localhost"}},
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"https://hub.example.org"}, {"https://hub.example.org"}},
  };
  for (const Case& c : cases) {
    HubConfig config = load_hub("hub_full.yaml");
    config.csrf_trusted_origins = c.configured;
    // The rendered document is a temporary that lives to the end of this expression, long enough
    // for `texts_of` to read through the pointer.
    EXPECT_EQ(texts_of(find_path(ostel_of(config), {"django", "csrf_trusted_origins"})), c.written);
  }
}

TEST(OstelConfig, AccountsAndMemberships) {
  HubConfig config = load_hub("hub_full.yaml");
  config.global_admin_email.reset();
  YamlNode document = ostel_of(config);
  // A missing admin email is still written, as an explicit null, unlike a user's email, whose key
  // is left out.
  EXPECT_TRUE(find_path(document, {"django", "admin", "email"})->is_null());
  const YamlNode* users = find_path(document, {"users"});
  // Stops the test before the two index reads below if the list is shorter than expected.
  ASSERT_EQ(users->items.size(), 2u);
  // The second user has no email in the fixture, so the key is absent; the first user has one and
  // it comes last.
  EXPECT_EQ(keys_of(&users->items[1]), (std::vector<std::string>{"username", "password"}));
  EXPECT_EQ(keys_of(&users->items[0]), (std::vector<std::string>{"username", "password", "email"}));
  // Memberships are derived from the users: alice and bob each get one entry for org-1 with the
  // admin role.
  EXPECT_EQ(render_document_yaml(*find_path(document, {"memberships"})),
            "- user: alice\n  organization: org-1\n  roles:\n  - admin\n"
            "- user: bob\n  organization: org-1\n  roles:\n  - admin\n");
  EXPECT_EQ(find_path(find_path(document, {"organizations"})->items[0], {"owner"})->text, "alice");
  // Limits that are not set appear as explicit nulls, so both keys are present in the token entry.
  EXPECT_EQ(render_document_yaml(*find_path(document, {"redeem_tokens"})),
            "- token: tok-1\n  user: alice\n  organization: org-1\n  hub: lab-hub\n  expires_in_days: null\n"
            "  max_redemptions: null\n");

  // With no users left there is nobody to own the organization. The owner becomes an empty text
  // instead of a missing key, and the membership list is empty.
  config.ostel->users.clear();
  // This assignment replaces the tree that `users` points into, so that pointer must not be used
  // from here on.
  document = ostel_of(config);
  EXPECT_EQ(find_path(find_path(document, {"organizations"})->items[0], {"owner"})->text, "");
  EXPECT_TRUE(find_path(document, {"memberships"})->items.empty());
}

TEST(OstelConfig, PreconfiguredHubCarriesTheIdentityServerLast) {
  // Both ssl values run against the same exposed https port, which shows that 8443 is used only
  // when ssl is on.
  for (bool ssl : {false, true}) {
    HubConfig config = load_hub("hub_full.yaml");
    config.gateway.ssl = ssl;
    config.gateway.exposed_https_port = 8443;
    // Without a device id the manifest of the hub's own instance must carry a null `node_id`,
    // checked below.
    config.device_id.reset();
    const YamlNode document = ostel_of(config);
    EXPECT_EQ(find_path(document, {"django", "allow_insecure_transport"})->text, ssl ? "false" : "true");
    const YamlNode* hub = find_path(find_path(document, {"brannock_partners"})->items[0], {"preconfigured_hub"});
    ASSERT_NE(hub, nullptr);
    const YamlNode& instances = *find_path(*hub, {"instances"});
    // Guards the `back()` call further down, which is undefined on an empty list, and keeps the
    // loop from passing without checking anything.
    ASSERT_FALSE(instances.items.empty());
    for (const YamlNode& instance : instances.items) {
      // No instance manifest, the identity server's own included, may contain a `challenge_key`
      // entry.
      EXPECT_EQ(find_path(instance, {"manifest", "challenge_key"}), nullptr);
      for (const YamlNode& alias : find_path(instance, {"aliases"})->items) {
        if (find_path(alias, {"id"})->text == "internal") {
          EXPECT_EQ(find_path(alias, {"kind"})->text, "docker");
          // The media server is reached on its signal port under every alias.
          const bool media = find_path(instance, {"identifier"})->text == "LiveKit";
          // For example, with ssl on, an internal alias has port 443 for an ordinary instance but
          // 7880 for LiveKit; with ssl off the first becomes 80 and the second stays 7880.
          EXPECT_EQ(find_path(alias, {"port"})->text, media ? "7880" : (ssl ? "443" : "80"));
        }
      }
    }
    // The hub's own identity server has to be the last instance, after those of the services.
    const YamlNode& own = instances.items.back();
    EXPECT_EQ(find_path(own, {"identifier"})->text, "Ostel");
    EXPECT_TRUE(find_path(own, {"manifest", "node_id"})->is_null());
    EXPECT_EQ(find_path(own, {"manifest", "identifier"})->text, kIdentityServerIdentifier);
    const YamlNode& first_alias = find_path(own, {"aliases"})->items.front();
    // The first alias takes the exposed https port, 8443, with ssl and 2754 without it, and its
    // `ssl` flag has to agree with that choice.
    EXPECT_EQ(find_path(first_alias, {"port"})->text, ssl ? "8443" : "2754");
    EXPECT_EQ(find_path(first_alias, {"ssl"})->text, ssl ? "true" : "false");
    EXPECT_EQ(find_path(first_alias, {"path"})->text, "ostel");
  }
}

TEST(OstelConfig, DatabaseEntriesReplaceInPlace) {
  const HubConfig config = load_hub("hub_full.yaml");
  // The target already has `main` as a plain text, so the call must replace a value of another
  // kind and leave `other` alone.
  YamlNode target = yaml_mapping_from_entries({{"main", yaml_text("old")}, {"other", yaml_text("kept")}});
  render_database_entries({{"zeta", "svc_zeta"}, {"main", "svc_main"}}, config, target);
  // `zeta` is passed first but is new, so it goes to the end; `main` keeps its old first place and
  // only its value changes.
  EXPECT_EQ(keys_of(&target), (std::vector<std::string>{"main", "other", "zeta"}));
  EXPECT_EQ(find_path(target, {"main", "db_name"})->text, "svc_main");
  EXPECT_EQ(find_path(target, {"zeta", "host"})->text, "db");
}

}  // namespace
}  // namespace zimbrel::core
