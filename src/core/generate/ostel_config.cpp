/*
 * Builds the identity server's configuration as one YAML tree from the hub's config, its `ostel`
 * block and the services' descriptions. `render_ostel_config` fills the sections and lists as
 * local nodes, then moves them into the final mapping. The largest part is the hub manifest, which
 * `ostel_hub_manifest` takes from the shared request builder, adjusts, and extends with the
 * identity server itself. Inputs are only read and no file is written. The tree holds passwords,
 * tokens and the private key in plain text, so whatever is written from it must be kept secret.
 */
#include "core/generate/ostel_config.hpp"

#include "core/connect/hub_manifest.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kIdentityServerSummary = "Users, organizations and permissions";

// Every database shares one host, port and login; just the name differs. The host and port are
// fixed here, so they must match the database container's name and listening port on the hub's
// network.
YamlNode database_entry(std::string_view name, const records::HubConfig& config) {
  return yaml_mapping_from_entries({
      {"db_name", yaml_text(name)},
      {"engine", yaml_text("django.db.backends.postgresql")},
      {"host", yaml_text("db")},
      {"password", yaml_text(config.db.postgres_password)},
      {"port", YamlNode::integer(5432)},
      {"username", yaml_text(config.db.postgres_user)},
  });
}

}  // namespace

// Carries the public half of the key pair alone. A verifier picks the key by `kid`, so this must
// be the key id that tokens signed with the private half carry.
YamlNode issuer_entry(const records::OstelBlock& ostel) {
  return yaml_mapping_from_entries({
      {"iss", yaml_text(ostel.issuer)},
      {"kid", yaml_text(ostel.key_id)},
      {"kind", yaml_text("rsa")},
      {"public_key", yaml_text(ostel.key_pair.public_key)},
  });
}

// The map's key names the entry and its value the database: ("files", "files_db") puts an entry
// `files` with `db_name` "files_db" into `target`. Entries are put in key order.
void render_database_entries(const std::map<std::string, std::string>& databases, const records::HubConfig& config,
                             YamlNode& target) {
  for (const auto& [key, name] : databases) put_entry(target, key, database_entry(name, config));
}

// Edits the list in place and goes by the alias id, not by host or position, so it has to run
// after the aliases are filled in.
void mark_internal_aliases(std::vector<records::StagingAlias>& aliases) {
  for (records::StagingAlias& alias : aliases) {
    if (alias.id == "internal") alias.kind = "docker";
  }
}

records::HubManifest ostel_hub_manifest(const records::HubConfig& config, const records::OstelBlock& ostel,
                                        const DescribedServices& described) {
  HubManifestInput input;
  input.identifier = ostel.hub_identifier;
  input.advertised_hosts = ostel.advertised_hosts;
  input.description = config.global_description;
  input.node_id = config.device_id;
  input.internal_host = config.gateway.host;
  input.contracts = std::map<std::string, records::Description, std::less<>>(described.begin(), described.end());
  input.request_auth_key = false;
  input.mesh = false;
  // Just the hub part of the request is kept. The loop below then fits each instance to this
  // document by clearing its challenge key and changing the kind of its internal alias.
  records::HubManifest manifest = build_hub_authorization_request(config, input).hub;
  for (records::InstanceRequest& instance : manifest.instances) {
    instance.manifest.challenge_key.reset();
    mark_internal_aliases(instance.aliases);
  }

  const bool ssl = config.gateway.ssl;
  // The port as seen from outside the hub, chosen by the gateway's protocol: with ssl on and no
  // exposed https port it is 443, with ssl off and an exposed http port of 8080 it is 8080.
  const std::uint16_t outside_port =
      ssl ? config.gateway.exposed_https_port.value_or(443) : config.gateway.exposed_http_port.value_or(80);
  // Built by hand and appended after the loop above, so that loop's adjustments do not reach it:
  // its challenge key is simply not set, and its aliases are marked separately.
  records::InstanceRequest own;
  own.identifier = "Ostel";
  own.description = std::string(kIdentityServerSummary);
  own.manifest.identifier = std::string(kIdentityServerIdentifier);
  own.manifest.description = std::string(kIdentityServerSummary);
  own.manifest.node_id = config.device_id;
  for (const records::AdvertisedHost& host : ostel.advertised_hosts) {
    // The values are given by position and must follow the field order of `StagingAlias`; several
    // neighbours are texts, so a swap would still compile. The host text fills the first three
    // fields.
    own.aliases.push_back(records::StagingAlias{host.host, host.host, host.host, outside_port, ostel.host, ssl, "ht",
                                                "absolute", alias_scope_of_host(host.host, host.kind), false});
  }
  // Added whatever hosts are advertised, so the server has this alias even when the advertised
  // list is empty. It has to be in the list before the marking call below.
  own.aliases.push_back(internal_alias(config.gateway.host, ssl, ostel.host));
  mark_internal_aliases(own.aliases);
  manifest.instances.push_back(std::move(own));
  return manifest;
}

YamlNode render_ostel_config(const records::HubConfig& config, const records::OstelBlock& ostel,
                             const DescribedServices& described) {
  // Used only when the config has no origins at all; a list that is present but empty stays empty.
  const std::vector<std::string> default_origins = {"http://localhost", "https://localhost"};
  // `allow_insecure_transport` is the reverse of the gateway's ssl flag, so plain http is allowed
  // just when the gateway serves no TLS. Django puts the script name in front of the URLs it
  // builds. It is the same `ostel.host` that the aliases in `ostel_hub_manifest` carry, so the two
  // must stay equal. An unset admin email is written as null.
  YamlNode django = yaml_mapping_from_entries({
      {"admin", yaml_mapping_from_entries({
                    {"email", config.global_admin_email ? yaml_text(*config.global_admin_email) : YamlNode::null()},
                    {"password", yaml_text(config.global_admin_password)},
                    {"username", yaml_text(config.global_admin)},
                })},
      {"allow_insecure_transport", YamlNode::boolean(!config.gateway.ssl)},
      {"csrf_trusted_origins", yaml_text_list(config.csrf_trusted_origins.value_or(default_origins))},
      {"debug", YamlNode::boolean(false)},
      {"force_script_name", yaml_text(ostel.host)},
      {"hosts", yaml_text_list({"*"})},
      {"secret_key", yaml_text(ostel.secret_key)},
      {"trusted_proxy_depth", YamlNode::integer(1)},
  });
  YamlNode issuers = YamlNode::sequence();
  issuers.items.push_back(issuer_entry(ostel));

  YamlNode users = YamlNode::sequence();
  YamlNode memberships = YamlNode::sequence();
  // Each user yields two entries, an account and an admin membership in the one organization, tied
  // together by the username. Changing how the name is written in one would break the link to the
  // other.
  for (const records::OstelUser& user : ostel.users) {
    YamlNode entry = yaml_mapping_from_entries({{"username", yaml_text(user.username)},
                                                {"password", yaml_text(user.password)}});
    // Without an email the key is left out, unlike the admin's, which is then null.
    if (user.email) put_entry(entry, "email", yaml_text(*user.email));
    users.items.push_back(std::move(entry));
    memberships.items.push_back(yaml_mapping_from_entries({
        {"user", yaml_text(user.username)},
        {"organization", yaml_text(ostel.organization.identifier)},
        {"roles", yaml_text_list({"admin"})},
    }));
  }
  // The first user becomes the owner, so the order of `ostel.users` matters: "ann", "bob" makes
  // "ann" the owner. The emptiness check is needed because `front()` on an empty vector is
  // undefined; the owner is then an empty text.
  YamlNode organizations = YamlNode::sequence();
  organizations.items.push_back(yaml_mapping_from_entries({
      {"name", yaml_text(ostel.organization.name)},
      {"identifier", yaml_text(ostel.organization.identifier)},
      {"owner", yaml_text(ostel.users.empty() ? std::string() : ostel.users.front().username)},
      {"auto_configure", YamlNode::boolean(true)},
  }));
  YamlNode tokens = YamlNode::sequence();
  // Each token is tied to the same organization and hub identifier as the rest of the document.
  // Both limits are written as explicit nulls, so the keys are present without a value.
  for (const records::OstelRedeemToken& token : ostel.redeem_tokens) {
    tokens.items.push_back(yaml_mapping_from_entries({
        {"token", yaml_text(token.token)},
        {"user", yaml_text(token.user)},
        {"organization", yaml_text(ostel.organization.identifier)},
        {"hub", yaml_text(ostel.hub_identifier)},
        {"expires_in_days", YamlNode::null()},
        {"max_redemptions", YamlNode::null()},
    }));
  }
  // The single partner is this hub itself. Its manifest is the one place where `described` enters
  // the document, so a changed service description changes this section alone.
  YamlNode partners = YamlNode::sequence();
  partners.items.push_back(yaml_mapping_from_entries({
      {"identifier", yaml_text("zimbrel")},
      {"name", yaml_text("This hub")},
      {"partner_kind", yaml_text("preauthorized")},
      {"auto_configure", YamlNode::boolean(true)},
      {"preconfigured_hub", records::hub_manifest_to_yaml_value(ostel_hub_manifest(config, ostel, described))},
  }));

  YamlNode postgres = YamlNode::mapping();
  // The server's own database goes through the same helper as those of `render_database_entries`,
  // so their connection settings cannot drift apart.
  postgres = database_entry(ostel.db, config);
  // The key id and public key appear twice, in the issuer list and under `ostel`, and the private
  // key once. All come from the same block, so replacing the pair means rendering the whole
  // document again. Redis and the object store are given by their internal ports because the
  // server reaches them inside the hub's network, not through exposed ports. The local nodes are
  // moved from here and must not be read afterwards.
  return yaml_mapping_from_entries({
      {"django", std::move(django)},
      {"postgres", std::move(postgres)},
      {"redis", yaml_mapping_from_entries({{"host", yaml_text(config.local_redis.host)},
                                           {"port", YamlNode::integer(config.local_redis.internal_port)}})},
      {"trevalt", yaml_mapping_from_entries({{"audience", yaml_text("*")},
                                             {"issuers", std::move(issuers)},
                                             {"static_tokens", YamlNode::mapping()}})},
      {"datalayer", yaml_mapping_from_entries({
                        {"access_key", yaml_text(config.minio.access_key)},
                        {"secret_key", yaml_text(config.minio.secret_key)},
                        {"host", yaml_text(config.minio.host)},
                        {"port", YamlNode::integer(config.minio.internal_port)},
                        {"protocol", yaml_text("http")},
                        {"media", yaml_mapping_from_entries({{"bucket", yaml_text(ostel.media_bucket.bucket_name)}})},
                    })},
      {"deployment", yaml_mapping_from_entries({{"name", yaml_text(ostel.hub_identifier)}})},
      {"ostel", yaml_mapping_from_entries({{"key_id", yaml_text(ostel.key_id)},
                                           {"public_key", yaml_text(ostel.key_pair.public_key)}})},
      {"private_key", yaml_text(ostel.key_pair.private_key)},
      {"oidc_issuer", yaml_text(ostel.issuer)},
      {"discovery_follows_request", YamlNode::boolean(true)},
      {"users", std::move(users)},
      {"organizations", std::move(organizations)},
      {"memberships", std::move(memberships)},
      {"redeem_tokens", std::move(tokens)},
      {"brannock_partners", std::move(partners)},
  });
}

}  // namespace zimbrel::core
