#include "core/config/hub_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

using records::HubConfig;
using records::Kinded;
using ::testing::ElementsAre;
using ::testing::Pair;

// The block of a service the hub must have.
ServiceBlock& service(HubConfig& config, std::string_view name) { return hub_service_by_name_mut(config, name); }
const ServiceBlock& service(const HubConfig& config, std::string_view name) { return hub_service_by_name(config, name); }

// Every random byte is 0: every drawn text is "aaa…", every drawn name "ancient-badger".
HubConfig build_fixed(const HubCreateOptions& options) {
  zimbrel::testing::RepeatingRandom zeros({0});
  return build_hub_config(options, zeros);
}

records::KeyPair given_key_pair() { return records::KeyPair{"RS256", "public pem", "private pem"}; }

bool all_of_alphabet(const std::string& text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

TEST(DefaultHubOptions, HoldTheDefaults) {
  const HubCreateOptions options = default_hub_options();
  EXPECT_EQ(options.device_id, "");
  EXPECT_EQ(options.coord_server, "");
  EXPECT_EQ(options.tarrow_server, "local");
  EXPECT_EQ(options.global_admin, "admin");
  EXPECT_EQ(options.services, std::nullopt);
  EXPECT_EQ(options.domain, std::nullopt);
  EXPECT_EQ(options.global_admin_password, std::nullopt);
  EXPECT_EQ(options.mesh, std::nullopt);
  EXPECT_EQ(options.local_identity, std::nullopt);
  EXPECT_TRUE(options.service_options.empty());
  EXPECT_EQ(options.exposed_http_port, 2754);
  EXPECT_EQ(options.exposed_https_port, 2755);
  EXPECT_FALSE(options.ssl);
  EXPECT_FALSE(options.mount_github);
  EXPECT_FALSE(options.storage_in_folder);
}

TEST(BuildHubConfig, DefaultOptionsGiveAPlainHub) {
  const HubConfig config = build_fixed(default_hub_options());

  records::GatewayBlock gateway{true, true, 2754, 2755, "gateway", "caddy:2.11.4", 80, false, std::nullopt};
  EXPECT_EQ(config.gateway, gateway);
  records::DbBlock db{true, "https://github.com/yormund/vaultry", "vaultry", "yormund/vaultry:latest", std::nullopt,
                      std::string(40, 'a'), "ancient-badger", "db_data"};
  EXPECT_EQ(config.db, db);
  EXPECT_EQ(config.local_redis, (records::RedisBlock{true, "redis", "redis:8.10.1", 6379}));
  records::MinioBlock minio{std::string(40, 'a'), 9001, true, std::nullopt, "rustfs", "rustfs/rustfs:latest",
                            "rustfs_init", "yormund/init:latest", 9000, std::nullopt, std::string(40, 'a'),
                            "ancient-badger", std::string(40, 'a'), "rustfs_data"};
  EXPECT_EQ(config.minio, minio);

  EXPECT_EQ(config.coord_server, "");
  EXPECT_EQ(config.tarrow_server, "local");
  EXPECT_EQ(config.device_id, "");  // set, even when empty
  EXPECT_EQ(config.csrf_trusted_origins, std::nullopt);
  EXPECT_EQ(config.domain, std::nullopt);
  EXPECT_EQ(config.global_admin, "admin");
  EXPECT_EQ(config.global_admin_password, std::string(40, 'a'));
  EXPECT_EQ(config.global_admin_email, std::nullopt);
  EXPECT_EQ(config.global_description, std::nullopt);
  EXPECT_EQ(config.internal_network, "ancient-badger");
  EXPECT_EQ(config.default_service_grace_period_seconds, 2u);
  EXPECT_EQ(config.ostel, std::nullopt);
  EXPECT_EQ(config.mesh, std::nullopt);
  EXPECT_EQ(config.local_ollama, std::nullopt);
  EXPECT_EQ(config.livekit, std::nullopt);
  EXPECT_EQ(config.reporter, std::nullopt);
  EXPECT_EQ(config.ricker_image, std::nullopt);

  std::vector<std::pair<std::string, bool>> switches;
  for (const auto& [name, block] : config.services) switches.emplace_back(std::string(name), block.enabled);
  EXPECT_THAT(switches, ElementsAre(Pair("cobbard", true), Pair("coffrel", false), Pair("gryne", true),
                                    Pair("lumbry", false), Pair("pagerly", false), Pair("pimsel", true),
                                    Pair("postrel", false), Pair("tarrow", true), Pair("voskel", false),
                                    Pair("wayfell", false), Pair("wendle", true), Pair("zephran", true)));
  zimbrel::testing::RepeatingRandom zeros({0});
  EXPECT_EQ(service(config, "pimsel"), service_block_defaults("pimsel", false, zeros));
  EXPECT_EQ(service(config, "tarrow").instance_key_pair, std::nullopt);
}

TEST(BuildHubConfig, DrawsFreshSecretsEachTime) {
  const HubConfig first = build_hub_config(default_hub_options());
  const HubConfig second = build_hub_config(default_hub_options());
  EXPECT_NE(first.db.postgres_password, second.db.postgres_password);
  EXPECT_NE(first.minio.secret_key, second.minio.secret_key);
  EXPECT_NE(service(first, "pimsel").secret_key, service(second, "pimsel").secret_key);
  for (const std::string* text : {&first.db.postgres_password, &first.minio.access_key, &first.minio.root_password,
                                  &first.minio.secret_key, &first.global_admin_password}) {
    EXPECT_EQ(text->size(), 40u);
    EXPECT_TRUE(all_of_alphabet(*text, ALPHABET_LOWER_DIGITS)) << *text;
  }
}

TEST(BuildHubConfig, TrimsTextsAndTreatsBlankAsNotGiven) {
  HubCreateOptions options = default_hub_options();
  options.domain = "  hub.example.org ";
  options.global_admin_password = "  secret ";
  options.global_admin_email = " admin@example.org";
  options.global_description = "   ";
  options.global_admin = " root ";
  options.device_id = "device-1";
  options.csrf_trusted_origins = std::vector<std::string>{" https://a "};
  HubConfig config = build_fixed(options);
  EXPECT_EQ(config.domain, "hub.example.org");
  EXPECT_EQ(config.global_admin_password, "secret");
  EXPECT_EQ(config.global_admin_email, "admin@example.org");
  EXPECT_EQ(config.global_description, std::nullopt);
  EXPECT_EQ(config.global_admin, " root ");
  EXPECT_EQ(config.device_id, "device-1");
  EXPECT_EQ(config.csrf_trusted_origins, std::vector<std::string>{" https://a "});

  options.domain = "   ";
  options.global_admin_password = "   ";
  config = build_fixed(options);
  EXPECT_EQ(config.domain, std::nullopt);
  EXPECT_EQ(config.global_admin_password, std::string(40, 'a'));
}

TEST(BuildHubConfig, AGivenServiceListDecidesWhatIsOn) {
  HubCreateOptions options = default_hub_options();
  options.services = std::vector<std::string>{"voskel", "pimsel", "my_service"};
  const HubConfig config = build_fixed(options);
  ASSERT_EQ(config.services.size(), 13u);
  for (const auto& [name, block] : config.services) {
    const bool listed = name == "voskel" || name == "pimsel" || name == "my_service" || name == "tarrow";
    EXPECT_EQ(block.enabled, listed) << name;
  }
  const ServiceBlock& mine = service(config, "my_service");
  EXPECT_EQ(mine.image, std::nullopt);
  EXPECT_EQ(mine.host, "my_service");
}

TEST(BuildHubConfig, TheTaskServiceFollowsItsServer) {
  HubCreateOptions options = default_hub_options();
  options.services = std::vector<std::string>{"tarrow", "pimsel"};
  options.tarrow_server = "none";
  options.tarrow_instance_key_pair = given_key_pair();
  HubConfig config = build_fixed(options);
  EXPECT_FALSE(service(config, "tarrow").enabled);
  EXPECT_EQ(service(config, "tarrow").instance_key_pair, given_key_pair());
  EXPECT_EQ(config.tarrow_server, "none");

  options.services = std::vector<std::string>{"pimsel"};
  options.tarrow_server = " local ";
  config = build_fixed(options);
  EXPECT_TRUE(service(config, "tarrow").enabled);
  EXPECT_EQ(config.tarrow_server, " local ");
}

TEST(BuildHubConfig, StorageInTheFolderMountsBothStores) {
  HubCreateOptions options = default_hub_options();
  options.storage_in_folder = true;
  options.ssl = true;
  options.exposed_http_port = std::nullopt;
  const HubConfig config = build_fixed(options);
  EXPECT_EQ(config.db.mount, "./db_data");
  EXPECT_EQ(config.minio.mount, "./rustfs_data");
  EXPECT_EQ(config.db.volume_name, "db_data");
  EXPECT_EQ(config.minio.volume_name, "rustfs_data");
  EXPECT_TRUE(config.gateway.ssl);
  EXPECT_EQ(config.gateway.exposed_http_port, std::nullopt);
}

TEST(BuildHubConfig, AppliesPerServiceOptions) {
  HubCreateOptions options = default_hub_options();
  options.mount_github = true;
  options.service_options["pimsel"] = ServiceCreateOptions{"  ../pimsel  ", std::nullopt, std::nullopt, false, true};
  options.service_options["cobbard"] =
      ServiceCreateOptions{"   ", std::vector<std::string>{"me/extra:main"}, std::nullopt, false, false};
  options.service_options["nonexistent"] = ServiceCreateOptions{"x", std::nullopt, std::nullopt, true, true};
  const HubConfig config = build_fixed(options);
  for (const auto& [name, block] : config.services) EXPECT_TRUE(block.mount_github) << name;
  EXPECT_EQ(service(config, "pimsel").source_override, "../pimsel");
  EXPECT_TRUE(service(config, "pimsel").debug);
  EXPECT_EQ(service(config, "cobbard").source_override, std::nullopt);
  EXPECT_EQ(service(config, "cobbard").ensured_repositories, std::vector<std::string>{"me/extra:main"});
  EXPECT_FALSE(service(config, "cobbard").debug);
  EXPECT_FALSE(config.services.contains("nonexistent"));

  options.mount_github = false;
  options.service_options["gryne"] = ServiceCreateOptions{std::nullopt, std::nullopt, std::nullopt, true, false};
  const HubConfig second = build_fixed(options);
  EXPECT_TRUE(service(second, "gryne").mount_github);
  EXPECT_FALSE(service(second, "wendle").mount_github);
}

struct ModelServerCase {
  std::string name;
  std::optional<OllamaChoice> choice;
  bool zephran_enabled;
  std::optional<std::string> url;  // of the model-server block, nothing when none
  bool block_enabled;
  std::optional<std::string> ollama_kind;
};

TEST(BuildHubConfig, MakesTheModelServerTheModelServiceAsksFor) {
  const std::vector<ModelServerCase> cases = {
      {"no choice", std::nullopt, true, std::nullopt, false, "local"},
      {"local", OllamaChoice::local(), true, "http://ollama:11434", true, "local"},
      {"address", OllamaChoice::at(" gpu.lan:11434/ "), true, "http://gpu.lan:11434", false, "global"},
      {"empty address", OllamaChoice::at("  "), true, std::nullopt, false, "local"},
      {"local while off", OllamaChoice::local(), false, std::nullopt, false, "local"},
      {"address while off", OllamaChoice::at("https://gpu.lan"), false, std::nullopt, false, "global"},
  };
  for (const auto& c : cases) {
    HubCreateOptions options = default_hub_options();
    if (!c.zephran_enabled) options.services = std::vector<std::string>{"pimsel"};
    if (c.choice) options.service_options["zephran"].ollama = c.choice;
    const HubConfig config = build_fixed(options);
    EXPECT_EQ(service(config, "zephran").enabled, c.zephran_enabled) << c.name;
    if (c.url) {
      ASSERT_TRUE(config.local_ollama) << c.name;
      EXPECT_EQ(config.local_ollama->url, *c.url) << c.name;
      EXPECT_EQ(config.local_ollama->enabled, c.block_enabled) << c.name;
      EXPECT_EQ(config.local_ollama->host, "ollama");
    } else {
      EXPECT_EQ(config.local_ollama, std::nullopt) << c.name;
    }
    const auto& kind = service(config, "zephran").ollama_config;
    EXPECT_EQ(kind ? std::optional<std::string>(kind->kind) : std::nullopt, c.ollama_kind) << c.name;
  }
}

TEST(BuildHubConfig, AMeshOptionMakesTheMeshBlock) {
  HubCreateOptions options = default_hub_options();
  options.mesh = MeshOptions{" hub-one ", " tskey-abc ", "  ", "alice"};
  const HubConfig config = build_fixed(options);
  ASSERT_TRUE(config.mesh);
  EXPECT_EQ(*config.mesh, new_mesh_block(*options.mesh));
  EXPECT_EQ(config.mesh->hostname, "hub-one");
  EXPECT_EQ(config.mesh->auth_key, "tskey-abc");
  EXPECT_EQ(config.mesh->coord_url, std::nullopt);
  EXPECT_EQ(config.mesh->login, "alice");
  EXPECT_FALSE(config.mesh->mesh_only);
  EXPECT_EQ(build_fixed(default_hub_options()).mesh, std::nullopt);
}

TEST(BuildHubConfig, ALocalCoordServerGetsTheDefaultIdentityServer) {
  HubCreateOptions options = default_hub_options();
  options.coord_server = " local ";
  const HubConfig config = build_hub_config(options);
  EXPECT_EQ(config.coord_server, " local ");
  ASSERT_TRUE(config.ostel);
  const records::OstelBlock& ostel = *config.ostel;
  EXPECT_TRUE(ostel.enabled);
  EXPECT_EQ(ostel.host, "ostel");
  EXPECT_EQ(ostel.image, "yormund/ostel:latest");
  EXPECT_EQ(ostel.internal_port, 80);
  EXPECT_EQ(ostel.db, "ostel_main");
  EXPECT_EQ(ostel.media_bucket, (records::LocalBucket{"local", "ostelmedia"}));
  EXPECT_EQ(ostel.secret_key.size(), 50u);
  EXPECT_TRUE(all_of_alphabet(ostel.secret_key, ALPHABET_WITH_SYMBOLS));
  EXPECT_EQ(ostel.key_pair.key_type, "RS256");
  EXPECT_TRUE(ostel.key_pair.private_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(ostel.key_id, "ostel-key-1");
  EXPECT_EQ(ostel.issuer, "ostel");
  EXPECT_EQ(ostel.hub_identifier, "local");
  EXPECT_EQ(ostel.advertised_hosts,
            (std::vector<records::AdvertisedHost>{{"localhost", records::HostCategory::Loopback}}));
  EXPECT_EQ(ostel.organization, (records::OstelOrganization{"demo", "demo"}));
  ASSERT_EQ(ostel.users.size(), 1u);
  EXPECT_EQ(ostel.users[0].username, "demo");
  EXPECT_EQ(ostel.users[0].password.size(), 40u);
  EXPECT_TRUE(all_of_alphabet(ostel.users[0].password, ALPHABET_LOWER_DIGITS));
  EXPECT_EQ(ostel.users[0].email, std::nullopt);
  ASSERT_EQ(ostel.redeem_tokens.size(), 1u);
  EXPECT_EQ(ostel.redeem_tokens[0].token.size(), 43u);
  EXPECT_EQ(ostel.redeem_tokens[0].user, "demo");
}

TEST(BuildHubConfig, GivenIdentityOptionsShapeTheIdentityServer) {
  HubCreateOptions options = default_hub_options();
  options.coord_server = "local";
  LocalIdentityOptions identity;
  identity.hub_identifier = "my-hub";
  identity.advertised_hosts = {{"hub.example.org", records::HostCategory::Fqdn}, {"10.0.0.2", records::HostCategory::Private}};
  identity.organization = "acme";
  identity.user = "alice";
  identity.redeem_tokens = {"first", "second"};
  identity.user_password = "  hunter2 ";
  identity.key_pair = given_key_pair();
  options.local_identity = identity;
  HubConfig config = build_fixed(options);
  ASSERT_TRUE(config.ostel);
  EXPECT_EQ(config.ostel->hub_identifier, "my-hub");
  EXPECT_EQ(config.ostel->advertised_hosts, identity.advertised_hosts);
  EXPECT_EQ(config.ostel->organization, (records::OstelOrganization{"acme", "acme"}));
  EXPECT_EQ(config.ostel->users, (std::vector<records::OstelUser>{{"alice", "hunter2", std::nullopt}}));
  EXPECT_EQ(config.ostel->redeem_tokens,
            (std::vector<records::OstelRedeemToken>{{"first", "alice"}, {"second", "alice"}}));
  EXPECT_EQ(config.ostel->key_pair, given_key_pair());

  options.local_identity->user_password = "   ";
  config = build_fixed(options);
  EXPECT_EQ(config.ostel->users.at(0).password, std::string(40, 'a'));

  options.coord_server = "https://coord.example.org";
  EXPECT_EQ(build_fixed(options).ostel, std::nullopt);
}

TEST(OptionalBlocks, HaveTheirFixedValues) {
  EXPECT_EQ(new_reporter_block(), (records::ReporterBlock{true, "reporter", "yormund/reporter:latest", "reporter_state"}));
  EXPECT_EQ(new_local_ollama_block(),
            (records::OllamaBlock{true, "http://ollama:11434", "ollama", "ollama/ollama:latest", 11434, "ollama_models"}));

  zimbrel::testing::RepeatingRandom ones({1});
  const records::LivekitBlock livekit = new_livekit_block(ones);
  EXPECT_EQ(livekit, (records::LivekitBlock{"livekit", "livekit/livekit-server:v1.13.7", "API" + std::string(12, 'b'),
                                            std::string(48, 'b'), 2756, 2757, 2758, std::nullopt}));
  const records::LivekitBlock drawn = new_livekit_block();
  EXPECT_EQ(drawn.api_key.size(), 15u);
  EXPECT_TRUE(drawn.api_key.starts_with("API"));
  EXPECT_TRUE(all_of_alphabet(drawn.api_secret, ALPHABET_LOWER_DIGITS));

  const records::MeshBlock mesh = new_mesh_block(MeshOptions{"h", "k", " https://mesh.example.org ", std::nullopt});
  EXPECT_EQ(mesh, (records::MeshBlock{true, "tailscale", "tailscale/tailscale:latest", "h", "k",
                                      "https://mesh.example.org", "tailscale_state", false, std::nullopt}));
}

TEST(NewRemoteOllamaBlock, NormalisesTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gpu.lan:11434//", "http://gpu.lan:11434"},
      {"  https://gpu.lan/api/ ", "https://gpu.lan/api"},
      {"http://gpu.lan", "http://gpu.lan"},
  };
  for (const auto& [address, url] : cases) {
    const records::OllamaBlock block = new_remote_ollama_block(address);
    EXPECT_EQ(block.url, url) << address;
    EXPECT_FALSE(block.enabled);
    EXPECT_EQ(block.host, "ollama");
    EXPECT_EQ(block.internal_port, 11434);
  }
}

TEST(DefaultLocalIdentity, IsTheDemoIdentity) {
  zimbrel::testing::RepeatingRandom zeros({0});
  const LocalIdentityOptions identity = default_local_identity(zeros);
  EXPECT_EQ(identity.hub_identifier, "local");
  EXPECT_EQ(identity.organization, "demo");
  EXPECT_EQ(identity.user, "demo");
  EXPECT_EQ(identity.redeem_tokens, std::vector<std::string>{std::string(43, 'A')});
  EXPECT_EQ(identity.user_password, std::nullopt);
  EXPECT_EQ(identity.key_pair, std::nullopt);
}

struct OriginsCase {
  std::string name;
  std::optional<std::uint16_t> http;
  std::optional<std::uint16_t> https;
  bool ssl;
  std::optional<records::MeshBlock> mesh;
  std::vector<std::string> hosts;
  std::vector<std::string> expected;
};

TEST(BuildTrustedOrigins, ListsEachOriginOnceInOrder) {
  records::MeshBlock mesh = new_mesh_block(MeshOptions{"hub-one", "key", std::nullopt, std::nullopt});
  records::MeshBlock nameless = new_mesh_block(MeshOptions{"", "key", std::nullopt, std::nullopt});
  records::MeshBlock off = mesh;
  off.enabled = false;
  const std::vector<OriginsCase> cases = {
      {"port 80", 80, 2755, false, std::nullopt, {}, {"http://localhost", "https://localhost", "http://gateway"}},
      {"port 2754", 2754, 2755, false, std::nullopt, {},
       {"http://localhost", "https://localhost", "http://localhost:2754", "http://gateway"}},
      {"hosts", 2754, 2755, false, std::nullopt, {" 10.0.0.2 ", "", "  ", "10.0.0.2", "hub.example.org"},
       {"http://localhost", "https://localhost", "http://localhost:2754", "http://10.0.0.2:2754",
        "http://hub.example.org:2754", "http://gateway"}},
      {"ssl", 80, 443, true, mesh, {"hub.example.org"},
       {"http://localhost", "https://localhost", "http://hub.example.org", "https://hub.example.org",
        "http://gateway", "https://gateway", "http://hub-one", "https://hub-one"}},
      {"ssl other port", 2754, 2755, true, std::nullopt, {},
       {"http://localhost", "https://localhost", "http://localhost:2754", "https://localhost:2755", "http://gateway",
        "https://gateway"}},
      {"ssl without https port", 2754, std::nullopt, true, std::nullopt, {},
       {"http://localhost", "https://localhost", "http://localhost:2754", "http://gateway", "https://gateway"}},
      {"no ports", std::nullopt, 2755, false, nameless, {"box"}, {"http://localhost", "https://localhost", "http://gateway"}},
      {"mesh off", std::nullopt, std::nullopt, false, off, {}, {"http://localhost", "https://localhost", "http://gateway"}},
  };
  for (const auto& c : cases) {
    HubConfig config = build_fixed(default_hub_options());
    config.gateway.exposed_http_port = c.http;
    config.gateway.exposed_https_port = c.https;
    config.gateway.ssl = c.ssl;
    config.mesh = c.mesh;
    EXPECT_EQ(build_trusted_origins(config, c.hosts), c.expected) << c.name;
  }
}

TEST(SlugifyLabel, MakesADnsLabel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  My Hub.local  ", "my-hub-local"},
      {"-hub-", "hub"},
      {"--hub--one--", "hub--one"},
      {"a.-b", "a--b"},
      {"a..__b", "a-b"},
      {"Caf\xc3\xa9 Bar", "caf-bar"},
      {"!!!", ""},
      {"", ""},
      {std::string(62, 'a') + "-b", std::string(62, 'a') + "-"},
      {std::string(70, 'x'), std::string(63, 'x')},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(slugify_label(text), label) << text;
}

TEST(MeshSidecarEnvironment, ListsTheSidecarsSettingsInOrder) {
  records::MeshBlock mesh = new_mesh_block(MeshOptions{"hub-one", "secret-key", std::nullopt, std::nullopt});
  EXPECT_THAT(mesh_sidecar_environment(mesh),
              ElementsAre(Pair("TS_AUTH_ONCE", "true"), Pair("TS_HOSTNAME", "hub-one"),
                          Pair("TS_STATE_DIR", "/var/lib/tailscale"), Pair("TS_USERSPACE", "false")));
  mesh.login = "alice";
  mesh.coord_url = "https://mesh.example.org";
  EXPECT_THAT(mesh_sidecar_environment(mesh),
              ElementsAre(Pair("TS_AUTH_ONCE", "true"), Pair("TS_HOSTNAME", "hub-one"),
                          Pair("TS_STATE_DIR", "/var/lib/tailscale/alice"), Pair("TS_USERSPACE", "false"),
                          Pair("TS_EXTRA_ARGS", "--login-server=https://mesh.example.org")));
}

}  // namespace
}  // namespace zimbrel::core
