#include "records/hub_config.hpp"
#include "support/services.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zimbrel::records {
namespace {

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(ZIMBREL_TEST_DATA) + "/yaml/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& base_profile() {
  static const std::string text = read_data("profile_base.yaml");
  return text;
}

// A recognisable stand-in for the builder's default block.
ServiceBlock seeded_block(ServiceName name) {
  ServiceBlock block;
  block.host = name.str();
  block.secret_key = "seeded";
  block.allowed_hosts = {"*"};
  block.auth_config.kind = "local";
  block.path_config.kind = "local";
  return block;
}

struct Edit {
  std::string find;     // must occur exactly once in the text
  std::string replace;
};

std::string apply(std::string text, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    std::size_t at = text.find(edit.find);
    EXPECT_NE(at, std::string::npos) << "not in the fixture: " << edit.find;
    if (at == std::string::npos) continue;
    EXPECT_EQ(text.find(edit.find, at + 1), std::string::npos) << "more than once in the fixture: " << edit.find;
    text.replace(at, edit.find.size(), edit.replace);
  }
  return text;
}

std::expected<Profile, YamlError> read(const std::string& text) { return read_profile(text, seeded_block); }

TEST(HubProfileReader, BaseFixtureReadsEveryBlock) {
  auto profile = read(base_profile());
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->version, "2.0");
  EXPECT_EQ(profile->kind, "hub");
  const HubConfig& c = profile->config;
  EXPECT_EQ(c.coord_server, "https://coord.example.org");
  EXPECT_EQ(c.csrf_trusted_origins,
            (std::optional<std::vector<std::string>>{{"http://localhost:2754", "https://localhost:2755"}}));
  EXPECT_EQ(c.db.mount, std::nullopt);
  EXPECT_EQ(c.default_service_grace_period_seconds, 30u);
  EXPECT_EQ(c.gateway.exposed_https_port, std::optional<std::uint16_t>(2755));
  ASSERT_TRUE(c.livekit.has_value());
  EXPECT_EQ(c.livekit->node_ip, std::optional<std::string>("192.168.1.20"));
  ASSERT_TRUE(c.ostel.has_value());
  EXPECT_EQ(c.ostel->advertised_hosts,
            (std::vector<AdvertisedHost>{{"localhost", HostCategory::Loopback}, {"hub.example.org", HostCategory::Fqdn}}));
  EXPECT_EQ(c.ostel->users.at(1), (OstelUser{"bob", "bobpw", std::nullopt}));
  ASSERT_TRUE(c.mesh.has_value());
  EXPECT_TRUE(c.mesh->mesh_only);
  EXPECT_EQ(c.mesh->login, std::optional<std::string>("lab"));
  EXPECT_EQ(c.minio.console_port, 9001);
  ASSERT_TRUE(c.reporter.has_value());

  const ServiceBlock& tarrow = testing::service_block(c.services, "tarrow");
  EXPECT_EQ(tarrow.admin_config, std::optional<Kinded>(Kinded{"global"}));
  EXPECT_EQ(tarrow.source, std::optional<Source>({"https://git.example.org/tarrow", "main", "/src"}));
  EXPECT_EQ(tarrow.buckets, (std::vector<std::pair<std::string, LocalBucket>>{{"uploads", {"local", "tarrow-uploads"}}}));
  EXPECT_EQ(tarrow.instance_key_pair, std::optional<KeyPair>({"ed25519", "EDPUB", "EDPRIV"}));
  EXPECT_EQ(tarrow.databases.at("main"), "tarrow_main");
  EXPECT_FALSE(tarrow.retained);

  const ServiceBlock& own = testing::service_block(c.services, "ourown");
  EXPECT_TRUE(own.retained);
  EXPECT_TRUE(own.allowed_hosts.empty());
  EXPECT_EQ(own.image, std::nullopt);
  EXPECT_EQ(own.internal_port, 8080);

  // Every catalogue service the file lacks gets the default block; the file's own stay as written.
  EXPECT_EQ(c.services.size(), 13u);
  for (std::string_view slug : kCatalogueSlugs) {
    ASSERT_TRUE(c.services.contains(slug)) << slug;
    if (slug != "tarrow") {
      EXPECT_EQ(testing::service_block(c.services, slug), seeded_block(intern_service_name(slug))) << slug;
    }
  }
  EXPECT_EQ(c.services.find("tarrow")->first.text().data(), kCatalogueSlugs[0].data());
}

struct Failure {
  std::string name;
  std::vector<Edit> edits;
  std::string message;
};

TEST(HubProfileReader, SingleMutationsFailWithTheirMessage) {
  const std::string categories =
      "one of `loopback`, `private`, `mesh`, `other-mesh`, `public`, `virtual`, `link-local`, `mdns-name`, "
      "`bare-hostname`, `fqdn`, `verified-fqdn`";
  const std::vector<Failure> cases = {
      // Missing fields: the first absent one in declaration order.
      {"no coord_server", {{"  coord_server: https://coord.example.org\n", ""}}, "missing field `coord_server`"},
      {"no admin password", {{"  global_admin_password: adminsecret\n", ""}}, "missing field `global_admin_password`"},
      {"neither db nor gateway", {{"  db:\n", "  db_old:\n"}, {"  gateway:\n", "  gateway_old:\n"}},
       "missing field `db`"},
      {"no minio", {{"  minio:\n", "  storage:\n"}}, "missing field `minio`"},
      {"no config", {{"\nconfig:\n", "\nconfiguration:\n"}}, "missing field `config`"},
      {"config with nothing after it", {{"backend: docker\n", "backend: docker\nconfig:\n"}, {"config:\n  coord", "other:\n  coord"}},
       "missing field `coord_server`"},
      {"service without host and secret key",
       {{"      host: ourown\n", ""}, {"      secret_key: ownsecret\n", ""}}, "missing field `host`"},
      {"service without debug", {{"      debug: true\n", ""}}, "missing field `debug`"},
      {"service entry with nothing after it", {{"    ourown:\n", "    emptyone:\n    ourown:\n"}},
       "missing field `allowed_hosts`"},
      {"source without repository", {{"        repository: https://git.example.org/tarrow\n", ""}},
       "missing field `repository`"},
      {"instance key pair empty", {{"      instance_key_pair:\n        key_type: ed25519\n", "      instance_key_pair: {}\n      old_pair:\n        key_type: ed25519\n"}},
       "missing field `key_type`"},
      {"auth_config with nothing after it", {{"      auth_config:\n        kind: local\n      databases:", "      auth_config:\n      databases:"}},
       "missing field `kind`"},
      {"mesh without hostname and volume",
       {{"    hostname: my-hub\n", ""}, {"    volume_name: tailscale_state\n", ""}}, "missing field `hostname`"},
      {"mesh as an empty flow mapping",
       {{"  mesh:\n    enabled: true\n    host: tailscale\n", "  mesh: {}\n  old_mesh:\n    enabled: true\n    host: tailscale\n"}},
       "missing field `enabled`"},
      {"ostel without host and users",
       {{"    host: ostel\n", ""}, {"    users:\n    - username: alice\n", "    old_users:\n    - username: alice\n"}},
       "missing field `host`"},
      {"ostel without redeem tokens", {{"    redeem_tokens:\n", "    old_tokens:\n"}}, "missing field `redeem_tokens`"},
      {"organization with nothing after it", {{"    organization:\n      identifier: org-1\n      name: Lab\n", "    organization:\n"}},
       "missing field `identifier`"},
      {"user item that is a lone dash", {{"    - username: bob\n      password: bobpw\n", "    -\n"}},
       "missing field `username`"},
      {"livekit without image and signal port",
       {{"    image: livekit/livekit-server:v1\n", ""}, {"    signal_port: 7880\n", ""}}, "missing field `image`"},
      {"ollama without url and host", {{"    url: http://ollama:11434\n", ""}, {"    host: ollama\n", ""}},
       "missing field `url`"},
      {"ollama as an empty flow mapping",
       {{"  local_ollama:\n    enabled: true\n", "  local_ollama: {}\n  old_ollama:\n    enabled: true\n"}},
       "missing field `enabled`"},
      {"reporter without volume", {{"    volume_name: reporter_state\n", ""}}, "missing field `volume_name`"},
      {"bucket without name", {{"          bucket_name: tarrow-uploads\n", ""}}, "missing field `bucket_name`"},

      // Repeated fields, refused before the second value is read, also after a null.
      {"coord_server twice, first empty",
       {{"  coord_server: https://coord.example.org\n", "  coord_server:\n  coord_server: https://coord.example.org\n"}},
       "duplicate field `coord_server`"},
      {"ssl_cert after a null", {{"    ssl_cert: null\n", "    ssl_cert: null\n    ssl_cert: cert.pem\n"}},
       "duplicate field `ssl_cert`"},
      {"mesh login twice, first empty", {{"    login: lab\n", "    login:\n    login: lab\n"}}, "duplicate field `login`"},
      {"service host twice, second not a text", {{"      host: ourown\n", "      host: ourown\n      host: [a, b]\n"}},
       "duplicate field `host`"},
      {"profile kind twice, first empty", {{"kind: hub\n", "kind:\nkind: hub\n"}}, "duplicate field `kind`"},
      {"minio enabled twice, equal values", {{"    console_port: 9001\n    enabled: true\n", "    console_port: 9001\n    enabled: true\n    enabled: true\n"}},
       "duplicate field `enabled`"},

      // Wrong types, with each expected text.
      {"text given a sequence", {{"  global_admin: admin\n", "  global_admin: [admin]\n"}},
       "invalid type: sequence, expected a string"},
      {"text given a mapping", {{"    hostname: my-hub\n", "    hostname: {a: b}\n"}}, "invalid type: map, expected a string"},
      {"quoted boolean", {{"    auto_https: false\n", "    auto_https: 'false'\n"}},
       "invalid type: string \"false\", expected a boolean"},
      {"yes is no boolean", {{"    enabled: true\n    url:", "    enabled: yes\n    url:"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"retained with nothing after it", {{"      retained: true\n", "      retained:\n"}},
       "invalid type: null, expected a boolean"},
      {"quoted port", {{"    internal_port: 6379\n", "    internal_port: '6379'\n"}},
       "invalid type: string \"6379\", expected u16"},
      {"negative port", {{"    internal_port: 6379\n", "    internal_port: -1\n"}}, "invalid type: integer `-1`, expected u16"},
      {"port as a word", {{"    internal_port: 6379\n", "    internal_port: web\n"}}, "invalid type: string \"web\", expected u16"},
      {"fractional port", {{"    internal_port: 6379\n", "    internal_port: 63.5\n"}},
       "invalid type: floating point `63.5`, expected u16"},
      {"quoted grace period", {{"  default_service_grace_period_seconds: 30\n", "  default_service_grace_period_seconds: \"30\"\n"}},
       "invalid type: string \"30\", expected u32"},
      {"allowed hosts as one text", {{"      allowed_hosts: []\n", "      allowed_hosts: '*'\n"}},
       "invalid type: string \"*\", expected a sequence"},
      {"users as null", {{"    users:\n    - username: alice\n", "    users: ~\n    old_users:\n    - username: alice\n"}},
       "invalid type: null, expected a sequence"},
      {"databases as a sequence", {{"        main: tarrow_main\n", "        - tarrow_main\n"}},
       "invalid type: sequence, expected a map"},
      {"services as null", {{"  services:\n    tarrow:\n", "  services: ~\n  old_services:\n    tarrow:\n"}},
       "invalid type: null, expected a map"},
      {"services as a flow sequence", {{"  services:\n    tarrow:\n", "  services: []\n  old_services:\n    tarrow:\n"}},
       "invalid type: sequence, expected a map"},
      {"buckets as a sequence", {{"        uploads:\n          kind: local\n", "        - uploads:\n            kind: local\n"}},
       "invalid type: sequence, expected a map from a purpose to its bucket"},
      {"buckets as null", {{"      buckets:\n        uploads:", "      buckets: null\n      old_buckets:\n        uploads:"}},
       "invalid type: null, expected a map from a purpose to its bucket"},
      {"gateway as a word", {{"  gateway:\n", "  gateway: off\n  old_gateway:\n"}},
       "invalid type: string \"off\", expected struct GatewayBlock"},
      {"gateway as null", {{"  gateway:\n", "  gateway: ~\n  old_gateway:\n"}}, "invalid type: null, expected struct GatewayBlock"},
      {"mesh as the quoted text null", {{"  mesh:\n", "  mesh: 'null'\n  old_mesh:\n"}},
       "invalid type: string \"null\", expected struct MeshBlock"},
      {"mesh as a sequence", {{"  mesh:\n", "  mesh: [a]\n  old_mesh:\n"}}, "invalid type: sequence, expected struct MeshBlock"},
      {"livekit as a sequence", {{"  livekit:\n", "  livekit: []\n  old_livekit:\n"}},
       "invalid type: sequence, expected struct LivekitBlock"},
      {"required record as null", {{"      auth_config:\n        kind: local\n      databases:", "      auth_config: null\n      databases:"}},
       "invalid type: null, expected struct Kinded"},
      {"organization as null", {{"    organization:\n", "    organization: ~\n    old_organization:\n"}},
       "invalid type: null, expected struct OstelOrganization"},
      {"advertised host as a text", {{"    - host: localhost\n      kind: loopback\n", "    - localhost\n"}},
       "invalid type: string \"localhost\", expected struct AdvertisedHost"},
      {"service block as a text", {{"    ourown:\n", "    other: text\n    ourown:\n"}},
       "invalid type: string \"text\", expected struct ServiceBlock"},
      {"config as a quoted empty text", {{"config:\n  coord", "config: ''\nold:\n  coord"}},
       "invalid type: string \"\", expected struct HubConfig"},
      {"a sequence as a field key", {{"    ssl_cert: null\n", "    ssl_cert: null\n    [a, b]: 1\n"}},
       "invalid type: sequence, expected field identifier"},
      {"a mapping as a field key", {{"    key_id: key-1\n", "    key_id: key-1\n    ? {a: b}\n    : 1\n"}},
       "invalid type: map, expected field identifier"},
      {"a sequence as a service name", {{"    ourown:\n", "    [x]:\n      debug: true\n    ourown:\n"}},
       "invalid type: sequence, expected a string"},
      {"unknown host category", {{"      kind: fqdn\n", "      kind: Public\n"}},
       "unknown variant `Public`, expected " + categories},
      {"empty host category", {{"      kind: fqdn\n", "      kind: ''\n"}}, "unknown variant ``, expected " + categories},

      // Integers past their kind's maximum.
      {"port over u16", {{"    internal_port: 6379\n", "    internal_port: 65536\n"}},
       "invalid value: integer `65536`, expected u16"},
      {"hex port over u16", {{"    signal_port: 7880\n", "    signal_port: 0x10000\n"}},
       "invalid value: integer `65536`, expected u16"},
      {"grace period over u32", {{"  default_service_grace_period_seconds: 30\n", "  default_service_grace_period_seconds: 4294967296\n"}},
       "invalid value: integer `4294967296`, expected u32"},
      {"grace period over 64 bits", {{"  default_service_grace_period_seconds: 30\n", "  default_service_grace_period_seconds: 99999999999999999999999\n"}},
       "invalid value: integer `99999999999999999999999`, expected u32"},

      // Document-level failures.
      {"two documents", {{"      retained: true\n", "      retained: true\n---\nversion: '2.0'\n"}},
       "more than one document in the text"},
      {"alias to an unknown anchor", {{"    image: redis:7\n", "    image: *nowhere\n"}}, "unknown anchor `nowhere`"},
      {"document that is a sequence", {{"version: '2.0'\nkind: hub\nbackend: docker\nconfig:\n", "- version\n- old:\n"}},
       "invalid type: sequence, expected struct Profile"},
  };
  for (const Failure& c : cases) {
    auto profile = read(apply(base_profile(), c.edits));
    ASSERT_FALSE(profile.has_value()) << c.name;
    EXPECT_EQ(profile.error().message, c.message) << c.name;
  }
}

// A volume name goes into the compose file as the source of a mount: one that is not a plain name
// would bind a folder of the machine or add fields to the mount.
TEST(HubProfileReader, AVolumeNameMustBeOneTheEngineTakes) {
  const std::string base = base_profile();
  const std::string db_volume = "    volume_name: db_data\n";
  ASSERT_NE(base.find(db_volume), std::string::npos);
  for (const char* bad : {"/:/host:rw", "../data", "-data", "db data", "db_data:ro", "d\u00e9j\u00e0"}) {
    auto profile = read(apply(base, {{db_volume, fmt::format("    volume_name: \"{}\"\n", bad)}}));
    ASSERT_FALSE(profile.has_value()) << bad;
    EXPECT_EQ(profile.error().message,
              fmt::format("invalid value: `{}` cannot name a volume, expected letters, digits, '_', '.' and '-', "
                          "starting with a letter or a digit",
                          bad));
  }
  // The empty text is what a block left at its defaults is written with.
  for (const char* good : {"db_data", "d", "Pg.16-data_1", ""}) {
    auto profile = read(apply(base, {{db_volume, fmt::format("    volume_name: \"{}\"\n", good)}}));
    ASSERT_TRUE(profile.has_value()) << good << ": " << profile.error().text();
    EXPECT_EQ(profile->config.db.volume_name, good);
  }
  for (const char* block : {"minio_data", "tailscale_state", "ollama_models", "reporter_state"}) {
    const std::string line = fmt::format("    volume_name: {}\n", block);
    ASSERT_NE(base.find(line), std::string::npos) << block;
    auto profile = read(apply(base, {{line, "    volume_name: /:/host:rw\n"}}));
    EXPECT_FALSE(profile.has_value()) << block;
  }
}

TEST(HubProfileReader, ErrorsCarryTheirPosition) {
  struct Case {
    std::vector<Edit> edits;
    std::string text;
  };
  const Case cases[] = {
      {{{"  coord_server: https://coord.example.org\n", "  coord_server:\n  coord_server: https://coord.example.org\n"}},
       "duplicate field `coord_server` at line 6 column 3"},
      {{{"  global_admin: admin\n", "  global_admin: [admin]\n"}}, "invalid type: sequence, expected a string at line 31 column 17"},
      {{{"    ssl: false\n", ""}}, "missing field `ssl` at line 22 column 5"},
  };
  for (const Case& c : cases) {
    auto profile = read(apply(base_profile(), c.edits));
    ASSERT_FALSE(profile.has_value()) << c.text;
    EXPECT_EQ(profile.error().text(), c.text);
  }
}

struct Accepted {
  std::string name;
  std::vector<Edit> edits;
  std::function<void(const HubConfig&)> check;
};

TEST(HubProfileReader, ValueFormsReadAsTheRulesSay) {
  const std::vector<Accepted> cases = {
      // Texts take every scalar as written.
      {"text with nothing after it", {{"  global_admin: admin\n", "  global_admin:\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.global_admin, ""); }},
      {"text ~", {{"  global_admin: admin\n", "  global_admin: ~\n"}}, [](const HubConfig& c) { EXPECT_EQ(c.global_admin, "~"); }},
      {"text null", {{"  global_admin: admin\n", "  global_admin: null\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.global_admin, "null"); }},
      {"text number", {{"  global_admin: admin\n", "  global_admin: 12345\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.global_admin, "12345"); }},
      {"text boolean", {{"    image: redis:7\n", "    image: true\n"}}, [](const HubConfig& c) { EXPECT_EQ(c.local_redis.image, "true"); }},
      {"literal block text", {{"      public_key: PUBLIC\n", "      public_key: |\n        line one\n        line two\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.ostel->key_pair.public_key, "line one\nline two\n"); }},
      // Optional texts: nothing, ~, null are none; a quoted empty text is the empty text.
      {"optional with nothing after it", {{"  domain: localhost\n", "  domain:\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.domain, std::nullopt); }},
      {"optional ~", {{"  domain: localhost\n", "  domain: ~\n"}}, [](const HubConfig& c) { EXPECT_EQ(c.domain, std::nullopt); }},
      {"optional NULL", {{"  domain: localhost\n", "  domain: NULL\n"}}, [](const HubConfig& c) { EXPECT_EQ(c.domain, std::nullopt); }},
      {"optional quoted empty", {{"  domain: localhost\n", "  domain: ''\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.domain, std::optional<std::string>("")); }},
      {"optional quoted null", {{"  domain: localhost\n", "  domain: \"null\"\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.domain, std::optional<std::string>("null")); }},
      {"optional port ~", {{"    exposed_https_port: 2755\n", "    exposed_https_port: ~\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.gateway.exposed_https_port, std::nullopt); }},
      {"user email empty", {{"      email: alice@example.org\n", "      email:\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.ostel->users.at(0).email, std::nullopt); }},
      // Optional records: nothing, ~ and null are none.
      {"mesh with nothing after it", {{"  mesh:\n", "  mesh:\n  old_mesh:\n"}}, [](const HubConfig& c) { EXPECT_FALSE(c.mesh); }},
      {"mesh ~", {{"  mesh:\n", "  mesh: ~\n  old_mesh:\n"}}, [](const HubConfig& c) { EXPECT_FALSE(c.mesh); }},
      {"ollama null", {{"  local_ollama:\n", "  local_ollama: null\n  old_ollama:\n"}},
       [](const HubConfig& c) { EXPECT_FALSE(c.local_ollama); }},
      {"key pair null", {{"      instance_key_pair:\n", "      instance_key_pair: null\n      old_pair:\n"}},
       [](const HubConfig& c) { EXPECT_FALSE(testing::service_block(c.services, "tarrow").instance_key_pair); }},
      {"ensured repositories with nothing after it", {{"      retained: true\n", "      retained: true\n      ensured_repositories:\n"}},
       [](const HubConfig& c) { EXPECT_EQ(testing::service_block(c.services, "ourown").ensured_repositories, std::nullopt); }},
      {"ensured repositories empty sequence", {{"      retained: true\n", "      retained: true\n      ensured_repositories: []\n"}},
       [](const HubConfig& c) { EXPECT_EQ(testing::service_block(c.services, "ourown").ensured_repositories, std::vector<std::string>{}); }},
      // Lists, maps and defaults.
      {"list with nothing after it", {{"      allowed_hosts: []\n", "      allowed_hosts:\n"}},
       [](const HubConfig& c) { EXPECT_TRUE(testing::service_block(c.services, "ourown").allowed_hosts.empty()); }},
      {"users with nothing after it", {{"    users:\n    - username: alice\n", "    users:\n    old_users:\n    - username: alice\n"}},
       [](const HubConfig& c) { EXPECT_TRUE(c.ostel->users.empty()); }},
      {"buckets with nothing after it", {{"      buckets:\n        uploads:", "      buckets:\n      old_buckets:\n        uploads:"}},
       [](const HubConfig& c) { EXPECT_TRUE(testing::service_block(c.services, "tarrow").buckets.empty()); }},
      {"a purpose twice keeps both in file order",
       {{"          bucket_name: tarrow-uploads\n", "          bucket_name: tarrow-uploads\n        uploads:\n          kind: local\n          bucket_name: second\n"}},
       [](const HubConfig& c) {
         const auto& buckets = testing::service_block(c.services, "tarrow").buckets;
         ASSERT_EQ(buckets.size(), 2u);
         EXPECT_EQ(buckets[1].second.bucket_name, "second");
       }},
      {"a database key twice keeps the later value", {{"        main: tarrow_main\n", "        main: tarrow_main\n        main: later\n"}},
       [](const HubConfig& c) { EXPECT_EQ(testing::service_block(c.services, "tarrow").databases, (std::map<std::string, std::string>{{"main", "later"}})); }},
      {"source without path", {{"        path: /src\n", ""}},
       [](const HubConfig& c) { EXPECT_EQ(testing::service_block(c.services, "tarrow").source->path, "/workspace"); }},
      {"mesh without mesh_only", {{"    mesh_only: true\n", ""}}, [](const HubConfig& c) { EXPECT_FALSE(c.mesh->mesh_only); }},
      {"plain True", {{"    auto_https: false\n", "    auto_https: True\n"}}, [](const HubConfig& c) { EXPECT_TRUE(c.gateway.auto_https); }},
      {"port limits", {{"    internal_port: 6379\n", "    internal_port: 65535\n"}, {"    internal_port: 80\n    ssl", "    internal_port: 0\n    ssl"}},
       [](const HubConfig& c) {
         EXPECT_EQ(c.local_redis.internal_port, 65535);
         EXPECT_EQ(c.gateway.internal_port, 0);
       }},
      {"grace period at the u32 maximum",
       {{"  default_service_grace_period_seconds: 30\n", "  default_service_grace_period_seconds: 4294967295\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.default_service_grace_period_seconds, 4294967295u); }},
      {"quoted host category", {{"      kind: fqdn\n", "      kind: 'verified-fqdn'\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.ostel->advertised_hosts.at(1).kind, HostCategory::VerifiedFqdn); }},
      // Keys.
      {"unknown keys anywhere, twice, with nested values",
       {{"  tarrow_server: local\n", "  note: {a: [1, 2]}\n  note: again\n  tarrow_server: local\n"},
        {"    host: redis\n", "    Host: other\n    host: redis\n    extra: [x]\n"}},
       [](const HubConfig& c) { EXPECT_EQ(c.local_redis.host, "redis"); }},
      {"a plain number as a service name", {{"    ourown:\n", "    123:\n      allowed_hosts: []\n      auth_config: {kind: local}\n      debug: false\n      enabled: false\n      host: n\n      internal_port: 1\n      mount_github: false\n      path_config: {kind: local}\n      secret_key: s\n    ourown:\n"}},
       [](const HubConfig& c) { EXPECT_TRUE(c.services.contains("123")); }},
      {"a service name twice keeps the later block", {{"    ourown:\n", "    ourown:\n      allowed_hosts: []\n      auth_config: {kind: local}\n      debug: false\n      enabled: false\n      host: n\n      internal_port: 1\n      mount_github: false\n      path_config: {kind: local}\n      secret_key: s\n    ourown:\n"}},
       [](const HubConfig& c) { EXPECT_TRUE(testing::service_block(c.services, "ourown").retained); }},
      // Aliases read as the anchored node.
      {"an aliased key pair", {{"    key_pair:\n", "    key_pair: &pair\n"}, {"      instance_key_pair:\n        key_type: ed25519\n        public_key: EDPUB\n        private_key: EDPRIV\n", "      instance_key_pair: *pair\n"}},
       [](const HubConfig& c) { EXPECT_EQ(testing::service_block(c.services, "tarrow").instance_key_pair, c.ostel->key_pair); }},
      // Services given empty are only the catalogue's.
      {"services as an empty flow mapping", {{"  services:\n    tarrow:\n", "  services: {}\n  old_services:\n    tarrow:\n"}},
       [](const HubConfig& c) {
         EXPECT_EQ(c.services.size(), 12u);
         EXPECT_EQ(testing::service_block(c.services, "tarrow"), seeded_block(intern_service_name("tarrow")));
       }},
  };
  for (const Accepted& c : cases) {
    auto profile = read(apply(base_profile(), c.edits));
    ASSERT_TRUE(profile.has_value()) << c.name << ": " << profile.error().text();
    SCOPED_TRACE(c.name);
    c.check(profile->config);
  }
}

TEST(EnvelopeReader, LooksOnlyAtVersionAndKind) {
  struct Case {
    std::string text;
    std::optional<Envelope> envelope;  // nothing: an error with `message`
    std::string message;
  };
  const Case cases[] = {
      {"version: 2.0\nkind: hub\nconfig:\n  broken: [\n", std::nullopt, ""},  // a syntax error still fails
      {"version: 2.0\nkind: hub\nconfig: {db: 1}\n", Envelope{"2.0", "hub"}, ""},
      {"", Envelope{}, ""},
      {"kind: engine\n", Envelope{std::nullopt, "engine"}, ""},
      {"version: [2]\n", std::nullopt, "invalid type: sequence, expected a string"},
      {"kind:\nkind: hub\n", std::nullopt, "duplicate field `kind`"},
      {"- a\n", std::nullopt, "invalid type: sequence, expected struct Envelope"},
  };
  for (const Case& c : cases) {
    auto envelope = read_envelope(c.text);
    if (c.envelope) {
      ASSERT_TRUE(envelope.has_value()) << c.text << envelope.error().text();
      EXPECT_EQ(*envelope, *c.envelope);
    } else {
      ASSERT_FALSE(envelope.has_value()) << c.text;
      if (!c.message.empty()) {
        EXPECT_EQ(envelope.error().message, c.message);
      }
    }
  }
}

TEST(MeshBlockReader, ReadsAWholeDocument) {
  auto empty = parse_yaml("");
  ASSERT_TRUE(empty.has_value());
  auto failed = read_mesh_block(*empty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "missing field `enabled`");

  auto node = parse_yaml("enabled: True\nhost: ts\nimage: i\nhostname: h\nauth_key:\ncoord_url:\nvolume_name: v\n");
  ASSERT_TRUE(node.has_value());
  auto mesh = read_mesh_block(*node);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().text();
  EXPECT_EQ(*mesh, (MeshBlock{true, "ts", "i", "h", "", std::nullopt, "v", false, std::nullopt}));
}

// A configuration with every optional value present and texts that need quoting.
HubConfig full_config() {
  HubConfig c;
  c.coord_server = "https://coord.example.org";
  c.csrf_trusted_origins = std::vector<std::string>{"http://localhost:2754", "https://hub.example.org"};
  c.db = {true, "yormund/vaultry", "db", "yormund/vaultry:16", "", "pg:secret #1", "postgres", "db_data"};
  c.default_service_grace_period_seconds = 4294967295u;
  c.device_id = "10";
  c.domain = "hub.example.org";
  c.gateway = {true, true, 2754, 65535, "gateway", "caddy:2", 80, true, "~"};
  c.global_admin = "true";
  c.global_admin_email = "admin@example.org";
  c.global_admin_password = "'quoted' and \"double\"";
  c.global_description = "First line\nsecond line\n";
  c.internal_network = "hub_net";
  c.livekit = LivekitBlock{"livekit", "livekit/livekit-server:v1", "key", "secret", 7880, 2757, 2758, "192.168.1.20"};
  c.local_redis = {true, "redis", "redis:7", 6379};
  c.local_ollama = OllamaBlock{false, "http://ollama:11434", "ollama", "ollama/ollama:latest", 11434, "ollama_models"};
  OstelBlock ostel;
  ostel.enabled = true;
  ostel.host = "ostel";
  ostel.image = "yormund/ostel:3";
  ostel.internal_port = 8000;
  ostel.db = "ostel";
  ostel.media_bucket = {"local", "ostel-media"};
  ostel.secret_key = "a: b";
  ostel.key_pair = {"rsa", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n",
                    "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"};
  ostel.key_id = "null";
  ostel.issuer = "https://hub.example.org";
  ostel.hub_identifier = "2.0";
  ostel.advertised_hosts = {{"localhost", HostCategory::Loopback}, {"hub.ts.net", HostCategory::OtherMesh}};
  ostel.organization = {"org-1", "Lab: the first"};
  ostel.users = {{"alice", "pw", "alice@example.org"}, {"bob", "", std::nullopt}};
  ostel.redeem_tokens = {{"tok-1", "alice"}};
  c.ostel = ostel;
  c.mesh = MeshBlock{true, "tailscale", "tailscale/tailscale:latest", "my-hub", "tskey-1",
                     "https://mesh.example.org", "tailscale_state", true, "lab"};
  c.minio = {"access", 9001, true, 9002, "minio", "rustfs/rustfs:1", "rustfs_init", "minio/mc:latest",
             9000, "data/minio", "rootpw", "root", "secret", "minio_data"};
  c.tarrow_server = "local";
  c.ricker_image = "yormund/ricker:7";
  c.reporter = ReporterBlock{true, "reporter", "yormund/reporter:latest", "reporter_state"};

  ServiceBlock tarrow;
  tarrow.admin_config = Kinded{"global"};
  tarrow.allowed_hosts = {"*", "hub.example.org"};
  tarrow.auth_config = {"local"};
  tarrow.databases = {{"zeta", "tarrow_zeta"}, {"main", "tarrow_main"}};
  tarrow.debug = false;
  tarrow.enabled = true;
  tarrow.source = Source{"https://git.example.org/tarrow", std::nullopt, "/workspace"};
  tarrow.source_override = "../tarrow";
  tarrow.host = "tarrow";
  tarrow.identifier = "tarrow-1";
  tarrow.health = "status";
  tarrow.image = "yormund/tarrow:7";
  tarrow.internal_port = 80;
  tarrow.mount_github = true;
  tarrow.path_config = {"local"};
  tarrow.redis_config = Kinded{"local"};
  tarrow.secret_key = "";
  tarrow.buckets = {{"uploads", {"local", "tarrow-uploads"}}, {"archive", {"local", "tarrow-archive"}}};
  tarrow.instance_key_pair = KeyPair{"ed25519", "PUB", "PRIV"};
  tarrow.secrets = {{"token", "yes"}, {"api", "123"}};
  tarrow.ollama_config = Kinded{"local"};
  tarrow.ensured_repositories = std::vector<std::string>{};
  tarrow.provenance_issuer = "tarrow";
  tarrow.provenance_kid = "tarrow-prov-1";
  tarrow.retained = true;
  c.services.emplace(intern_service_name("tarrow"), tarrow);

  ServiceBlock own;
  own.allowed_hosts = {};
  own.auth_config = {"local"};
  own.host = "ourown";
  own.internal_port = 8080;
  own.path_config = {"local"};
  own.secret_key = "s3cr3t";
  own.source = Source{"https://git.example.org/own", "v1.2", "/src"};
  c.services.emplace(intern_service_name("ourown"), own);
  return c;
}

TEST(HubProfileWriter, WritesTheGoldenTextAndReadsBackEqual) {
  Profile profile{"2.0", "hub", "docker", full_config()};
  std::string text = write_profile_text(profile);
  EXPECT_EQ(text, read_data("profile_full.yaml"));

  auto back = read_profile(text, nullptr);  // no seeding: the record must come back as it was
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, profile);
}

TEST(HubProfileWriter, LeavesOutWhatIsAbsentAndWritesNullsWhereTheRecordSays) {
  HubConfig c = full_config();
  c.livekit.reset();
  c.local_ollama.reset();
  c.ostel.reset();
  c.mesh.reset();
  c.reporter.reset();
  c.ricker_image.reset();
  c.domain.reset();
  c.gateway.exposed_http_port.reset();
  c.csrf_trusted_origins.reset();
  testing::service_block(c.services, "ourown").source.reset();
  std::string text = write_profile_text(Profile{"2.0", "hub", "docker", c});
  for (std::string_view key : {"livekit:", "local_ollama:", "ostel:", "mesh:", "reporter:", "ricker_image:"}) {
    EXPECT_EQ(text.find(std::string("\n  ") + std::string(key)), std::string::npos) << key;
  }
  EXPECT_NE(text.find("\n  domain: null\n"), std::string::npos);
  EXPECT_NE(text.find("\n    exposed_http_port: null\n"), std::string::npos);
  EXPECT_NE(text.find("\n  csrf_trusted_origins: null\n"), std::string::npos);

  auto back = read_profile(text, nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->config, c);
}

TEST(HubProfileJson, SortsMembersAndKeepsTheOmissions) {
  HubConfig c = full_config();
  c.mesh.reset();
  c.domain.reset();
  Profile profile;
  profile.config = c;
  const nlohmann::json json = profile_json(profile).at("config");
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.back(), "tarrow_server");
  auto ollama = std::find(keys.begin(), keys.end(), "local_ollama");
  auto redis = std::find(keys.begin(), keys.end(), "local_redis");
  EXPECT_LT(ollama, redis);
  EXPECT_FALSE(json.contains("mesh"));
  EXPECT_TRUE(json.at("domain").is_null());
  EXPECT_EQ(json.at("gateway").at("exposed_https_port"), 65535);
  EXPECT_EQ(json.at("gateway").at("ssl"), true);
  EXPECT_EQ(json.at("device_id"), "10");
  EXPECT_EQ(json.at("global_admin"), "true");
  EXPECT_EQ(json.at("default_service_grace_period_seconds"), 4294967295u);
  const nlohmann::json& tarrow = json.at("services").at("tarrow");
  EXPECT_EQ(tarrow.at("retained"), true);
  EXPECT_TRUE(tarrow.at("source").at("revision").is_null());
  EXPECT_EQ(tarrow.at("ensured_repositories"), nlohmann::json::array());
  EXPECT_FALSE(json.at("services").at("ourown").contains("retained"));
  EXPECT_FALSE(json.at("services").at("ourown").contains("image"));
  EXPECT_EQ(json.at("ostel").at("users").at(1).contains("email"), false);
}

}  // namespace
}  // namespace zimbrel::records
