/*
 * Turns the create options into a complete hub configuration and makes the optional blocks a hub
 * may gain. build_hub_config works in numbered steps that build on each other: it seeds the
 * service blocks, then applies the service list, the per-service settings and the rule for tarrow,
 * and only then fills in infrastructure, mesh, model server and identity server. Secrets are drawn
 * from the one random source passed through the calls, so a source with a fixed sequence gives the
 * same values only while the draws keep their order. The remaining functions derive text from
 * finished settings: trusted origins, a label and the mesh sidecar's environment.
 */
#include "core/config/hub_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/config/buckets.hpp"
#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/config/secrets.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

using records::HubConfig;
using records::KeyPair;

// A trimmed text, or nothing when it is absent or empty after trimming.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::trim_ascii(*text);
  if (trimmed.empty()) return std::nullopt;
  // The view points into the caller's string, so the result has to be its own copy.
  return std::string(trimmed);
}

// A given password is used trimmed. An absent one, or one of white space alone, is replaced by 40
// drawn characters, and the random source is touched only in that case.
std::string password_or_drawn(const std::optional<std::string>& given, platform::RandomSource& random) {
  if (auto trimmed = trimmed_or_none(given)) return std::move(*trimmed);
  return random_string(ALPHABET_LOWER_DIGITS, 40, random);
}

// Outer white space is ignored but case counts: " local " matches, "Local" does not.
bool reads_local(std::string_view text) { return platform::trim_ascii(text) == "local"; }

// Overlays one service's options on its seeded block. The two flags can only switch something on:
// a false leaves the block's value alone, so an entry cannot undo a hub-wide mount_github.
void apply_service_options(ServiceBlock& block, const ServiceCreateOptions& entry) {
  if (entry.mount_github) block.mount_github = true;
  if (entry.debug) block.debug = true;
  if (auto source = trimmed_or_none(entry.source_override)) block.source_override = std::move(*source);
  // A list that is present but empty still replaces the block's repositories; only an absent one
  // leaves them as they were.
  if (entry.repositories) block.ensured_repositories = *entry.repositories;
  if (entry.ollama) {
    if (entry.ollama->kind == OllamaChoice::Kind::Local) {
      // The block records only which kind of server it uses. The server's address goes into
      // config.local_ollama in step 9 of build_hub_config. A blank address changes nothing here.
      block.ollama_config = records::Kinded{"local"};
    } else if (!platform::trim_ascii(entry.ollama->address).empty()) {
      block.ollama_config = records::Kinded{"global"};
    }
  }
}

// Builds the enabled identity server block from the identity options. The host is set before the
// database name because the name is derived from it. The organization text fills both fields of
// its record, and every redeem token is tied to the single user created here.
records::OstelBlock build_ostel_block(const LocalIdentityOptions& identity, platform::RandomSource& random) {
  records::OstelBlock ostel;
  ostel.enabled = true;
  ostel.host = "ostel";
  ostel.image = "yormund/ostel:latest";
  ostel.internal_port = 80;
  auto db = database_name(ostel.host, "main");
  if (!db) throw std::logic_error("a plain name");
  ostel.db = std::move(*db);
  ostel.media_bucket = local_bucket("ostelmedia");
  ostel.secret_key = random_string(ALPHABET_WITH_SYMBOLS, 50, random);
  // A supplied key pair is kept. Otherwise one is generated without the random source, so a
  // repeatable source does not make this key repeatable.
  ostel.key_pair = identity.key_pair ? *identity.key_pair : generate_rsa_key_pair();
  ostel.key_id = "ostel-key-1";
  ostel.issuer = "ostel";
  ostel.hub_identifier = identity.hub_identifier;
  ostel.advertised_hosts = identity.advertised_hosts;
  ostel.organization = records::OstelOrganization{identity.organization, identity.organization};
  ostel.users.push_back(records::OstelUser{identity.user, password_or_drawn(identity.user_password, random), std::nullopt});
  for (const std::string& token : identity.redeem_tokens) ostel.redeem_tokens.push_back({token, identity.user});
  return ostel;
}

}  // namespace

// The values come from the member initialisers. Used unchanged, they turn tarrow on, since
// tarrow_server starts as "local", but add no identity server, since coord_server starts empty.
HubCreateOptions default_hub_options() { return HubCreateOptions{}; }

HubConfig build_hub_config(const HubCreateOptions& options, platform::RandomSource& random) {
  HubConfig config;

  // 1. A block for every catalogue service, then for every listed name; the first block of a name stays.
  std::vector<ServiceName> names;
  for (const CatalogueRecord& row : catalogue_rows()) names.push_back(intern_service_name(row.slug));
  if (options.services) {
    for (const std::string& name : *options.services) names.push_back(intern_service_name(name));
  }
  for (ServiceName name : names) {
    // Checked first because emplace alone would build the defaults, and hand them the random
    // source, even for a name that already has a block.
    if (!config.services.contains(name)) {
      config.services.emplace(name, service_block_defaults(name, options.mount_github, random));
    }
  }

  // 2. A given list decides exactly which services are on.
  if (options.services) {
    for (auto& [name, block] : config.services) {
      // An empty list therefore turns all services off here, while an absent list keeps the
      // enabled state of the seeded defaults. Names in the list are sure to have a block from step
      // 1.
      block.enabled = std::find(options.services->begin(), options.services->end(), name) != options.services->end();
    }
  }

  // 3. Per-service settings.
  for (auto& [name, block] : config.services) {
    // The loop runs over the blocks, so options for a name without a block have no effect.
    if (const auto entry = options.service_options.find(name); entry != options.service_options.end()) {
      apply_service_options(block, entry->second);
    }
  }

  // 4. The task service runs exactly when its server reads "local".
  const auto tarrow = config.services.find(std::string_view("tarrow"));
  if (tarrow == config.services.end()) throw std::logic_error("every catalogue service is seeded");
  // Comes after step 2 on purpose: it overrides the service list. With tarrow_server "local" the
  // service runs even if the list omits it, and with another value it stays off even if listed.
  tarrow->second.enabled = reads_local(options.tarrow_server);
  tarrow->second.instance_key_pair = options.tarrow_instance_key_pair;

  // 5. Copied as given.
  config.coord_server = options.coord_server;
  config.tarrow_server = options.tarrow_server;
  config.device_id = options.device_id;
  config.csrf_trusted_origins = options.csrf_trusted_origins;

  // 6. Infrastructure and the administrator.
  config.db.host = "vaultry";
  config.db.image = "yormund/vaultry:latest";
  config.db.github_repo = std::string(kDatabaseSourceRepository);
  config.db.postgres_user = random_adjective_noun(random);
  config.db.postgres_password = random_string(ALPHABET_LOWER_DIGITS, 40, random);
  config.db.volume_name = "db_data";
  // The volume name is set either way; the mount is added only for storage in a folder.
  if (options.storage_in_folder) config.db.mount = "./db_data";
  config.db.enabled = true;

  config.gateway.host = "gateway";
  config.gateway.image = "caddy:2.11.4";
  config.gateway.internal_port = 80;
  config.gateway.auto_https = true;
  config.gateway.enabled = true;
  config.gateway.exposed_http_port = options.exposed_http_port;
  config.gateway.exposed_https_port = options.exposed_https_port;
  config.gateway.ssl = options.ssl;

  config.local_redis = records::RedisBlock{true, "redis", "redis:8.10.1", 6379};

  config.minio.host = "rustfs";
  config.minio.image = "rustfs/rustfs:latest";
  config.minio.init_container_host = "rustfs_init";
  config.minio.init_container_image = "yormund/init:latest";
  config.minio.access_key = random_string(ALPHABET_LOWER_DIGITS, 40, random);
  config.minio.root_password = random_string(ALPHABET_LOWER_DIGITS, 40, random);
  config.minio.secret_key = random_string(ALPHABET_LOWER_DIGITS, 40, random);
  config.minio.root_user = random_adjective_noun(random);
  config.minio.volume_name = "rustfs_data";
  if (options.storage_in_folder) config.minio.mount = "./rustfs_data";
  config.minio.internal_port = 9000;
  config.minio.console_port = 9001;
  config.minio.enabled = true;

  config.domain = trimmed_or_none(options.domain);
  config.global_admin_email = trimmed_or_none(options.global_admin_email);
  config.global_description = trimmed_or_none(options.global_description);
  config.global_admin = options.global_admin;
  config.global_admin_password = password_or_drawn(options.global_admin_password, random);
  config.internal_network = random_adjective_noun(random);

  // 7. The mesh sidecar.
  if (options.mesh) config.mesh = new_mesh_block(*options.mesh);

  // 8.
  config.default_service_grace_period_seconds = 2;

  // 9. The language-model server, when the model service is on and asks for one.
  if (hub_service_by_name(config, "zephran").enabled) {
    const auto entry = options.service_options.find(std::string_view("zephran"));
    if (entry != options.service_options.end() && entry->second.ollama) {
      const OllamaChoice& choice = *entry->second.ollama;
      if (choice.kind == OllamaChoice::Kind::Local) {
        config.local_ollama = new_local_ollama_block();
      } else if (!platform::trim_ascii(choice.address).empty()) {
        config.local_ollama = new_remote_ollama_block(choice.address);
      }
    }
  }

  // 10. The hub's own identity server.
  if (reads_local(options.coord_server)) {
    // Without identity options, the default identity is used, and it draws its redeem token before
    // the block draws its secret key.
    config.ostel = options.local_identity ? build_ostel_block(*options.local_identity, random)
                                          : build_ostel_block(default_local_identity(random), random);
  }
  return config;
}

// Hostname and auth key are trimmed, and a blank coord_url counts as absent. The login is copied
// untouched; mesh_sidecar_environment uses it as a folder name.
records::MeshBlock new_mesh_block(const MeshOptions& options) {
  records::MeshBlock mesh;
  mesh.host = "tailscale";
  mesh.image = "tailscale/tailscale:latest";
  mesh.volume_name = "tailscale_state";
  mesh.enabled = true;
  mesh.mesh_only = false;
  mesh.hostname = std::string(platform::trim_ascii(options.hostname));
  mesh.auth_key = std::string(platform::trim_ascii(options.auth_key));
  mesh.coord_url = trimmed_or_none(options.coord_url);
  mesh.login = options.login;
  return mesh;
}

records::ReporterBlock new_reporter_block() {
  return records::ReporterBlock{true, "reporter", "yormund/reporter:latest", "reporter_state"};
}

records::OllamaBlock new_local_ollama_block() {
  records::OllamaBlock block;
  block.host = "ollama";
  block.image = "ollama/ollama:latest";
  block.internal_port = 11434;
  block.volume_name = "ollama_models";
  block.url = fmt::format("http://{}:{}", block.host, block.internal_port);
  block.enabled = true;
  return block;
}

records::OllamaBlock new_remote_ollama_block(std::string_view address) {
  std::string_view text = platform::trim_ascii(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  records::OllamaBlock block = new_local_ollama_block();
  block.url = text.find("://") != std::string_view::npos ? std::string(text) : fmt::format("http://{}", text);
  block.enabled = false;
  return block;
}

records::LivekitBlock new_livekit_block(platform::RandomSource& random) {
  records::LivekitBlock block;
  block.host = "livekit";
  block.image = "livekit/livekit-server:v1.13.7";
  // The key is 15 characters long: the fixed prefix and 12 drawn ones.
  block.api_key = "API" + random_string(ALPHABET_LOWER_DIGITS, 12, random);
  block.api_secret = random_string(ALPHABET_LOWER_DIGITS, 48, random);
  block.signal_port = 2756;
  block.rtc_tcp_port = 2757;
  block.rtc_udp_port = 2758;
  return block;
}

// Leaves the password and key pair unset, so build_ostel_block draws the one and generates the
// other.
LocalIdentityOptions default_local_identity(platform::RandomSource& random) {
  LocalIdentityOptions identity;
  identity.hub_identifier = "local";
  identity.advertised_hosts = {records::AdvertisedHost{"localhost", records::HostCategory::Loopback}};
  identity.organization = "demo";
  identity.user = "demo";
  identity.redeem_tokens = {random_urlsafe_key_32(random)};
  return identity;
}

std::vector<std::string> build_trusted_origins(const HubConfig& config, std::span<const std::string> hosts) {
  std::vector<std::string> origins;
  const auto add = [&origins](std::string origin) {
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  };
  add("http://localhost");
  add("https://localhost");

  // These are views into the caller's hosts, which must outlive the loop below; blank hosts are
  // skipped.
  std::vector<std::string_view> origin_hosts{"localhost"};
  for (const std::string& host : hosts) {
    const std::string_view trimmed = platform::trim_ascii(host);
    if (!trimmed.empty()) origin_hosts.push_back(trimmed);
  }

  const auto& http_port = config.gateway.exposed_http_port;
  const auto& https_port = config.gateway.exposed_https_port;
  const auto origin = [](std::string_view scheme, std::string_view host, std::uint16_t port, std::uint16_t plain) {
    // Browsers leave the scheme's default port out of an Origin header, so 80 for http and 443 for
    // https must not appear in the text.
    return port == plain ? fmt::format("{}://{}", scheme, host) : fmt::format("{}://{}:{}", scheme, host, port);
  };
  for (std::string_view host : origin_hosts) {
    // An unpublished port adds nothing for its scheme, and https also needs ssl switched on.
    if (http_port) add(origin("http", host, *http_port, 80));
    if (config.gateway.ssl && https_port) add(origin("https", host, *https_port, 443));
  }

  std::vector<std::string_view> names{config.gateway.host};
  if (config.mesh && config.mesh->enabled && !config.mesh->hostname.empty()) names.push_back(config.mesh->hostname);
  for (std::string_view name : names) {
    // The gateway and mesh names are added without the published ports.
    add(fmt::format("http://{}", name));
    if (config.gateway.ssl) add(fmt::format("https://{}", name));
  }
  return origins;
}

// Works byte by byte: ASCII capitals are lowered, and a run of other characters, including the
// bytes of non-ASCII letters, becomes one hyphen. " My Hub! (2) " first gives "my-hub-2-" and then
// "my-hub-2". Text without an ASCII letter or digit gives an empty string, which callers must
// expect.
std::string slugify_label(std::string_view text) {
  std::string slug;
  bool in_run = false;
  for (char c : platform::trim_ascii(text)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen in the input is kept as it is and ends the run, so "a--b" stays "a--b".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      slug.push_back(c);
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.size() > 63) slug.resize(63);
  return slug;
}

std::vector<std::pair<std::string, std::string>> mesh_sidecar_environment(const records::MeshBlock& mesh) {
  std::vector<std::pair<std::string, std::string>> environment;
  environment.emplace_back("TS_AUTH_ONCE", "true");
  environment.emplace_back("TS_HOSTNAME", mesh.hostname);
  // A login gets its own state folder: "demo" gives "/var/lib/tailscale/demo", which keeps its
  // state apart from that of other logins.
  environment.emplace_back("TS_STATE_DIR", mesh.login ? fmt::format("{}/{}", "/var/lib/tailscale", *mesh.login)
                                                       : std::string("/var/lib/tailscale"));
  environment.emplace_back("TS_USERSPACE", "false");
  // Left out when there is no coord_url, so the client uses its built-in coordination server.
  if (mesh.coord_url) environment.emplace_back("TS_EXTRA_ARGS", fmt::format("--login-server={}", *mesh.coord_url));
  return environment;
}

}  // namespace zimbrel::core
