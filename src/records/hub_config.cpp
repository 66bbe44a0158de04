/*
 * Turns the YAML text of a hub profile into a Profile, and a Profile back into YAML text or JSON.
 * read_profile parses the text into a node tree and goes down it through nested readers, most of
 * them a table of keys, members and value readers. The writers build a node tree by hand, which
 * write_profile_text serializes and profile_json converts. A field has to stand both in its
 * reader's table and in the matching writer, or it is lost on a round trip. Given a defaults
 * callback, reading also adds the catalogue services that the text leaves out.
 */
#include "records/hub_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "records/advertised_host.hpp"
#include "records/yaml_record.hpp"

namespace zimbrel::records {

namespace {

using namespace yaml_read;

// The position of each text is the numeric value of its HostCategory, since both functions below
// cast between index and enumerator. "loopback" is 0 and "verified-fqdn" is 10, so a category
// added to the enum needs its text at the same place here.
constexpr std::array<std::string_view, 11> kHostCategoryTexts = {
    "loopback", "private", "mesh", "other-mesh", "public", "virtual",
    "link-local", "mdns-name", "bare-hostname", "fqdn", "verified-fqdn",
};

}  // namespace

// Indexes with no bounds check, so the value has to be one of the eleven positions, 0 to 10; a
// number cast into HostCategory elsewhere must be checked before it gets here.
std::string_view host_category_text(HostCategory category) {
  return kHostCategoryTexts[static_cast<std::size_t>(category)];
}

// Compares whole texts byte for byte, so "mesh" gives index 2 while "Mesh" gives nullopt. The
// caller chooses how to report that; host_category turns it into an error with a position.
std::optional<HostCategory> host_category_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kHostCategoryTexts.size(); ++i) {
    if (kHostCategoryTexts[i] == text) return static_cast<HostCategory>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Readers

namespace {

Result<HostCategory> host_category(const YamlNode& node) {
  auto value = text(node);
  if (!value) return std::unexpected(value.error());
  if (auto category = host_category_from_text(*value)) return *category;
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kHostCategoryTexts.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", kHostCategoryTexts[i]);
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", *value, expected), node.position);
}

template <class T>
using Fields = std::vector<Field<T>>;

// A name the container engine takes for a volume: an ASCII letter or digit, then letters, digits,
// '_', '.' and '-'. Anything else ("/:/host:rw") would be read as a folder to bind or as more
// fields of the mount. The empty text names no volume and stays as it is written (a block left
// at its defaults holds it).
Result<std::string> volume_name(const YamlNode& node) {
  auto value = text(node);
  if (!value) return value;
  // Spelled out as ASCII ranges because std::isalnum follows the locale and has undefined
  // behaviour for a negative char, which a byte of a UTF-8 letter can be.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test comes first because front() on an empty string is undefined. "pg_data-1"
  // passes; "-data" stops at its first character and "a/b" at the slash.
  const bool plain = !value->empty() && alnum(value->front()) &&
                     std::all_of(value->begin(), value->end(),
                                 [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
  if (plain || value->empty()) return value;
  return fail(fmt::format("invalid value: `{}` cannot name a volume, expected letters, digits, '_', '.' and '-', "
                          "starting with a letter or a digit",
                          *value),
              node.position);
}

Result<OstelOrganization> read_organization(const YamlNode& node) {
  // A static table is built once, on the first call, and shared by later ones. That works because
  // nothing in it belongs to one call; the tables of read_hub_config and read_profile differ in
  // this.
  static const Fields<OstelOrganization> fields = {
      required("identifier", &OstelOrganization::identifier, text),
      required("name", &OstelOrganization::name, text),
  };
  return record(node, "struct OstelOrganization", fields);
}

Result<OstelUser> read_user(const YamlNode& node) {
  static const Fields<OstelUser> fields = {
      required("username", &OstelUser::username, text),
      required("password", &OstelUser::password, text),
      optional_field("email", &OstelUser::email, text),
  };
  return record(node, "struct OstelUser", fields);
}

Result<OstelRedeemToken> read_redeem_token(const YamlNode& node) {
  static const Fields<OstelRedeemToken> fields = {
      required("token", &OstelRedeemToken::token, text),
      required("user", &OstelRedeemToken::user, text),
  };
  return record(node, "struct OstelRedeemToken", fields);
}

// `kind` goes through host_category, so a text outside the eleven known categories makes the read
// fail instead of being kept as text.
Result<AdvertisedHost> read_advertised_host(const YamlNode& node) {
  static const Fields<AdvertisedHost> fields = {
      required("host", &AdvertisedHost::host, text),
      required("kind", &AdvertisedHost::kind, host_category),
  };
  return record(node, "struct AdvertisedHost", fields);
}

}  // namespace

// Both keys are optional here, while read_profile requires the same two, so this can look at a
// text's version and kind without asking for a whole profile. It parses the text on its own; a
// later read_profile parses it again.
std::expected<Envelope, YamlError> read_envelope(std::string_view text_in) {
  auto root = parse_yaml(text_in);
  if (!root) return std::unexpected(root.error());
  static const Fields<Envelope> fields = {
      optional_field("version", &Envelope::version, text),
      optional_field("kind", &Envelope::kind, text),
  };
  return record(*root, "struct Envelope", fields);
}

// Holds on to `kind` only, and kinded_node writes only that back. A setting added beside it would
// need a member in Kinded and a line in both functions.
std::expected<Kinded, YamlError> read_kinded(const YamlNode& node) {
  static const Fields<Kinded> fields = {required("kind", &Kinded::kind, text)};
  return record(node, "struct Kinded", fields);
}

// `path` may be missing and then keeps its default, but write_source_yaml writes it in any case,
// so a source read without a path gains the key when it is written.
std::expected<Source, YamlError> read_source_yaml(const YamlNode& node) {
  static const Fields<Source> fields = {
      required("repository", &Source::repository, text),
      optional_field("revision", &Source::revision, text),
      defaulted("path", &Source::path, text),
  };
  return record(node, "struct Source", fields);
}

std::expected<KeyPair, YamlError> read_key_pair(const YamlNode& node) {
  static const Fields<KeyPair> fields = {
      required("key_type", &KeyPair::key_type, text),
      required("public_key", &KeyPair::public_key, text),
      required("private_key", &KeyPair::private_key, text),
  };
  return record(node, "struct KeyPair", fields);
}

std::expected<LocalBucket, YamlError> deserialize_local_bucket(const YamlNode& node) {
  static const Fields<LocalBucket> fields = {
      required("kind", &LocalBucket::kind, text),
      required("bucket_name", &LocalBucket::bucket_name, text),
  };
  return record(node, "struct LocalBucket", fields);
}

// Returns pairs in the order of the node's entries, which service_block_yaml keeps when it writes
// them. Nothing here merges equal purposes: a node with "media" twice would give both pairs,
// unlike deserialize_services_value, where the later entry wins.
std::expected<std::vector<std::pair<std::string, LocalBucket>>, YamlError> deserialize_service_buckets(
    const YamlNode& node) {
  std::vector<std::pair<std::string, LocalBucket>> buckets;
  // Tested before the kind, so that a key with nothing after it means no buckets; the next line
  // would otherwise report a type error for an empty value that isn't a mapping.
  if (node.is_empty_value()) return buckets;
  if (node.kind != YamlNode::Kind::Mapping) return type_error(node, "a map from a purpose to its bucket");
  for (const auto& [key, value] : node.entries) {
    auto purpose = text(key);
    if (!purpose) return std::unexpected(purpose.error());
    auto bucket = deserialize_local_bucket(value);
    if (!bucket) return std::unexpected(bucket.error());
    buckets.emplace_back(std::move(*purpose), std::move(*bucket));
  }
  return buckets;
}

// The table runs in the same order as service_block_yaml, which makes the two easy to compare when
// a key is added. The four defaulted fields, `databases`, `buckets`, `secrets` and `retained`, are
// the ones the writer leaves out when they are empty or false.
std::expected<ServiceBlock, YamlError> read_service_block(const YamlNode& node) {
  using S = ServiceBlock;
  static const Fields<S> fields = {
      optional_field("admin_config", &S::admin_config, read_kinded),
      required("allowed_hosts", &S::allowed_hosts, list(text)),
      required("auth_config", &S::auth_config, read_kinded),
      defaulted("databases", &S::databases, text_map),
      required("debug", &S::debug, boolean),
      required("enabled", &S::enabled, boolean),
      optional_field("source", &S::source, read_source_yaml),
      optional_field("source_override", &S::source_override, text),
      required("host", &S::host, text),
      optional_field("identifier", &S::identifier, text),
      optional_field("health", &S::health, text),
      optional_field("image", &S::image, text),
      required("internal_port", &S::internal_port, u16),
      required("mount_github", &S::mount_github, boolean),
      required("path_config", &S::path_config, read_kinded),
      optional_field("redis_config", &S::redis_config, read_kinded),
      required("secret_key", &S::secret_key, text),
      defaulted("buckets", &S::buckets, deserialize_service_buckets),
      optional_field("instance_key_pair", &S::instance_key_pair, read_key_pair),
      defaulted("secrets", &S::secrets, text_map),
      optional_field("ollama_config", &S::ollama_config, read_kinded),
      optional_field("ensured_repositories", &S::ensured_repositories, list(text)),
      optional_field("provenance_issuer", &S::provenance_issuer, text),
      optional_field("provenance_kid", &S::provenance_kid, text),
      defaulted("retained", &S::retained, boolean),
  };
  return record(node, "struct ServiceBlock", fields);
}

std::expected<GatewayBlock, YamlError> read_gateway_block(const YamlNode& node) {
  using B = GatewayBlock;
  static const Fields<B> fields = {
      required("auto_https", &B::auto_https, boolean),
      required("enabled", &B::enabled, boolean),
      optional_field("exposed_http_port", &B::exposed_http_port, u16),
      optional_field("exposed_https_port", &B::exposed_https_port, u16),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("internal_port", &B::internal_port, u16),
      required("ssl", &B::ssl, boolean),
      optional_field("ssl_cert", &B::ssl_cert, text),
  };
  return record(node, "struct GatewayBlock", fields);
}

// `volume_name` uses the stricter reader, so "/srv/data" is refused there, while `mount` is read
// as plain text and may hold such a path.
std::expected<DbBlock, YamlError> read_db_block(const YamlNode& node) {
  using B = DbBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("github_repo", &B::github_repo, text),
      required("host", &B::host, text),
      required("image", &B::image, text),
      optional_field("mount", &B::mount, text),
      required("postgres_password", &B::postgres_password, text),
      required("postgres_user", &B::postgres_user, text),
      required("volume_name", &B::volume_name, volume_name),
  };
  return record(node, "struct DbBlock", fields);
}

std::expected<MinioBlock, YamlError> read_minio_block(const YamlNode& node) {
  using B = MinioBlock;
  static const Fields<B> fields = {
      required("access_key", &B::access_key, text),
      required("console_port", &B::console_port, u16),
      required("enabled", &B::enabled, boolean),
      optional_field("exposed_console_port", &B::exposed_console_port, u16),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("init_container_host", &B::init_container_host, text),
      required("init_container_image", &B::init_container_image, text),
      required("internal_port", &B::internal_port, u16),
      optional_field("mount", &B::mount, text),
      required("root_password", &B::root_password, text),
      required("root_user", &B::root_user, text),
      required("secret_key", &B::secret_key, text),
      required("volume_name", &B::volume_name, volume_name),
  };
  return record(node, "struct MinioBlock", fields);
}

std::expected<RedisBlock, YamlError> read_redis_block(const YamlNode& node) {
  using B = RedisBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("internal_port", &B::internal_port, u16),
  };
  return record(node, "struct RedisBlock", fields);
}

std::expected<OllamaBlock, YamlError> read_ollama_block(const YamlNode& node) {
  using B = OllamaBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("url", &B::url, text),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("internal_port", &B::internal_port, u16),
      required("volume_name", &B::volume_name, volume_name),
  };
  return record(node, "struct OllamaBlock", fields);
}

// Gathers the nested readers above: a bucket, a key pair, an organization and three lists whose
// elements each go through their own reader. The lists are required as keys, so the block has to
// name them even when they have no elements.
std::expected<OstelBlock, YamlError> read_ostel_block(const YamlNode& node) {
  using B = OstelBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("internal_port", &B::internal_port, u16),
      required("db", &B::db, text),
      required("media_bucket", &B::media_bucket, deserialize_local_bucket),
      required("secret_key", &B::secret_key, text),
      required("key_pair", &B::key_pair, read_key_pair),
      required("key_id", &B::key_id, text),
      required("issuer", &B::issuer, text),
      required("hub_identifier", &B::hub_identifier, text),
      required("advertised_hosts", &B::advertised_hosts, list(read_advertised_host)),
      required("organization", &B::organization, read_organization),
      required("users", &B::users, list(read_user)),
      required("redeem_tokens", &B::redeem_tokens, list(read_redeem_token)),
  };
  return record(node, "struct OstelBlock", fields);
}

// `coord_url`, `login` and `mesh_only` may be missing, matching mesh_block_yaml, which leaves out
// the first two when unset and `mesh_only` when false.
std::expected<MeshBlock, YamlError> read_mesh_block(const YamlNode& node) {
  using B = MeshBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("hostname", &B::hostname, text),
      required("auth_key", &B::auth_key, text),
      optional_field("coord_url", &B::coord_url, text),
      required("volume_name", &B::volume_name, volume_name),
      defaulted("mesh_only", &B::mesh_only, boolean),
      optional_field("login", &B::login, text),
  };
  return record(node, "struct MeshBlock", fields);
}

// Unlike the other blocks it has no `enabled` key, so the config can only say whether the block is
// there. `node_ip` may be missing.
std::expected<LivekitBlock, YamlError> read_livekit_block(const YamlNode& node) {
  using B = LivekitBlock;
  static const Fields<B> fields = {
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("api_key", &B::api_key, text),
      required("api_secret", &B::api_secret, text),
      required("signal_port", &B::signal_port, u16),
      required("rtc_tcp_port", &B::rtc_tcp_port, u16),
      required("rtc_udp_port", &B::rtc_udp_port, u16),
      optional_field("node_ip", &B::node_ip, text),
  };
  return record(node, "struct LivekitBlock", fields);
}

std::expected<ReporterBlock, YamlError> read_reporter_block(const YamlNode& node) {
  using B = ReporterBlock;
  static const Fields<B> fields = {
      required("enabled", &B::enabled, boolean),
      required("host", &B::host, text),
      required("image", &B::image, text),
      required("volume_name", &B::volume_name, volume_name),
  };
  return record(node, "struct ReporterBlock", fields);
}

// An empty value gives an empty map, and the first bad name or block fails the whole read. No
// catalogue defaults are added at this stage; deserialize_services_with_catalogue builds on the
// result.
std::expected<ServiceMap, YamlError> deserialize_services_value(const YamlNode& node) {
  ServiceMap services;
  if (node.is_empty_value()) return services;
  if (node.kind != YamlNode::Kind::Mapping) return type_error(node, "a map");
  for (const auto& [key, value] : node.entries) {
    auto name = text(key);
    if (!name) return std::unexpected(name.error());
    ServiceName service = intern_service_name(*name);
    auto block = read_service_block(value);
    if (!block) return std::unexpected(block.error());
    // For a repeated name the later block replaces the earlier one whole; their fields aren't
    // mixed. emplace would keep the first instead.
    services.insert_or_assign(service, std::move(*block));
  }
  return services;
}

// Adds a block for each catalogue slug the document doesn't mention. If the catalogue held "one"
// and "two" and the document only "one", then "one" would keep its block and "two" would get the
// default; an empty `services` value would get both defaults. A service outside the catalogue
// stays as read. With no callback set, nothing is added.
std::expected<ServiceMap, YamlError> deserialize_services_with_catalogue(const YamlNode& node,
                                                                         const DefaultServiceBlock& defaults) {
  auto services = deserialize_services_value(node);
  if (!services) return services;
  if (defaults) {
    for (std::string_view slug : kCatalogueSlugs) {
      // A block from the document wins even when it is disabled, since only its presence is
      // tested.
      if (services->find(slug) != services->end()) continue;
      ServiceName name = intern_service_name(slug);
      services->emplace(name, defaults(name));
    }
  }
  return services;
}

// `services` is required as a key, yet an empty value under it is accepted and then filled from
// `defaults`. The blocks livekit, local_ollama, ostel, mesh and reporter may be absent; db,
// gateway, local_redis and minio may not.
std::expected<HubConfig, YamlError> read_hub_config(const YamlNode& node, const DefaultServiceBlock& defaults) {
  using H = HubConfig;
  auto services = [&defaults](const YamlNode& value) { return deserialize_services_with_catalogue(value, defaults); };
  // Not static, unlike the tables above: a static one would keep the lambda of the first call, and
  // later calls would use a reference to a `defaults` that may be gone.
  const Fields<H> fields = {
      required("coord_server", &H::coord_server, text),
      optional_field("csrf_trusted_origins", &H::csrf_trusted_origins, list(text)),
      required("db", &H::db, read_db_block),
      required("default_service_grace_period_seconds", &H::default_service_grace_period_seconds, u32),
      optional_field("device_id", &H::device_id, text),
      optional_field("domain", &H::domain, text),
      required("gateway", &H::gateway, read_gateway_block),
      required("global_admin", &H::global_admin, text),
      optional_field("global_admin_email", &H::global_admin_email, text),
      required("global_admin_password", &H::global_admin_password, text),
      optional_field("global_description", &H::global_description, text),
      required("internal_network", &H::internal_network, text),
      optional_field("livekit", &H::livekit, read_livekit_block),
      required("local_redis", &H::local_redis, read_redis_block),
      optional_field("local_ollama", &H::local_ollama, read_ollama_block),
      optional_field("ostel", &H::ostel, read_ostel_block),
      optional_field("mesh", &H::mesh, read_mesh_block),
      required("minio", &H::minio, read_minio_block),
      required("tarrow_server", &H::tarrow_server, text),
      optional_field("ricker_image", &H::ricker_image, text),
      optional_field("reporter", &H::reporter, read_reporter_block),
      required("services", &H::services, services),
  };
  return record(node, "struct HubConfig", fields);
}

// `version`, `kind` and `backend` have to be present, but their values aren't compared with
// anything here, so a caller that supports only some of them has to check them itself. The table
// is built anew for each call because its `config` reader refers to this call's `defaults`.
std::expected<Profile, YamlError> read_profile(std::string_view text_in, const DefaultServiceBlock& defaults) {
  auto root = parse_yaml(text_in);
  if (!root) return std::unexpected(root.error());
  auto config = [&defaults](const YamlNode& value) { return read_hub_config(value, defaults); };
  const Fields<Profile> fields = {
      required("version", &Profile::version, text),
      required("kind", &Profile::kind, text),
      required("backend", &Profile::backend, text),
      required("config", &Profile::config, config),
  };
  return record(*root, "struct Profile", fields);
}

// ---------------------------------------------------------------------------------------------------
// Writers

namespace {

// For members that hold text, even when it looks like a number. yaml_to_json tells text from
// numbers, booleans and null by the node's verbatim flag, so the choice of maker decides the JSON
// type.
YamlNode text_node(const std::string& value) { return YamlNode::scalar(value); }

// For keys that are written even when unset. Optional members that should vanish from the output
// are tested with an `if` at the call instead.
YamlNode text_or_null(const std::optional<std::string>& value) {
  return value ? YamlNode::scalar(*value) : YamlNode::null();
}

YamlNode port_or_null(const std::optional<std::uint16_t>& value) {
  return value ? YamlNode::integer(*value) : YamlNode::null();
}

// No values give an empty sequence and not null, so an empty list and an unset one stay apart in
// `csrf_trusted_origins`.
YamlNode text_list(const std::vector<std::string>& values) {
  YamlNode node = YamlNode::sequence();
  for (const std::string& value : values) node.items.push_back(YamlNode::scalar(value));
  return node;
}

// std::map iterates by key, so the entries come out sorted and equal maps give equal nodes,
// whatever order the document had them in.
YamlNode text_map_node(const std::map<std::string, std::string>& values) {
  YamlNode node = YamlNode::mapping();
  for (const auto& [key, value] : values) node.add(key, text_node(value));
  return node;
}

YamlNode kinded_node(const Kinded& kinded) {
  YamlNode node = YamlNode::mapping();
  node.add("kind", text_node(kinded.kind));
  return node;
}

YamlNode key_pair_node(const KeyPair& pair) {
  YamlNode node = YamlNode::mapping();
  node.add("key_type", text_node(pair.key_type));
  node.add("public_key", text_node(pair.public_key));
  node.add("private_key", text_node(pair.private_key));
  return node;
}

YamlNode local_bucket_node(const LocalBucket& bucket) {
  YamlNode node = YamlNode::mapping();
  node.add("kind", text_node(bucket.kind));
  node.add("bucket_name", text_node(bucket.bucket_name));
  return node;
}

// Writes null for an unset port or certificate, so the block has the same nine keys whatever its
// values.
YamlNode gateway_node(const GatewayBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("auto_https", YamlNode::boolean(b.auto_https));
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("exposed_http_port", port_or_null(b.exposed_http_port));
  node.add("exposed_https_port", port_or_null(b.exposed_https_port));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  node.add("ssl", YamlNode::boolean(b.ssl));
  node.add("ssl_cert", text_or_null(b.ssl_cert));
  return node;
}

// A volume name set in code has to follow the rule of volume_name: it is written unchecked here
// and would be refused when the text is read back.
YamlNode db_node(const DbBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("github_repo", text_node(b.github_repo));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("mount", text_or_null(b.mount));
  node.add("postgres_password", text_node(b.postgres_password));
  node.add("postgres_user", text_node(b.postgres_user));
  node.add("volume_name", text_node(b.volume_name));
  return node;
}

YamlNode minio_node(const MinioBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("access_key", text_node(b.access_key));
  node.add("console_port", YamlNode::integer(b.console_port));
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("exposed_console_port", port_or_null(b.exposed_console_port));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("init_container_host", text_node(b.init_container_host));
  node.add("init_container_image", text_node(b.init_container_image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  node.add("mount", text_or_null(b.mount));
  node.add("root_password", text_node(b.root_password));
  node.add("root_user", text_node(b.root_user));
  node.add("secret_key", text_node(b.secret_key));
  node.add("volume_name", text_node(b.volume_name));
  return node;
}

YamlNode redis_node(const RedisBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  return node;
}

YamlNode ollama_node(const OllamaBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("url", text_node(b.url));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  node.add("volume_name", text_node(b.volume_name));
  return node;
}

YamlNode livekit_node(const LivekitBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("api_key", text_node(b.api_key));
  node.add("api_secret", text_node(b.api_secret));
  node.add("signal_port", YamlNode::integer(b.signal_port));
  node.add("rtc_tcp_port", YamlNode::integer(b.rtc_tcp_port));
  node.add("rtc_udp_port", YamlNode::integer(b.rtc_udp_port));
  // Left out when unset, where the gateway, db and minio blocks write null for their unset
  // members.
  if (b.node_ip) node.add("node_ip", text_node(*b.node_ip));
  return node;
}

YamlNode reporter_node(const ReporterBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("volume_name", text_node(b.volume_name));
  return node;
}

YamlNode ostel_node(const OstelBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  node.add("db", text_node(b.db));
  node.add("media_bucket", local_bucket_node(b.media_bucket));
  node.add("secret_key", text_node(b.secret_key));
  node.add("key_pair", key_pair_node(b.key_pair));
  node.add("key_id", text_node(b.key_id));
  node.add("issuer", text_node(b.issuer));
  node.add("hub_identifier", text_node(b.hub_identifier));
  // Each reference returned by add is finished with before the next add on `node`. That order has
  // to stay, as a further add may move the entries and leave an earlier reference dangling.
  YamlNode& hosts = node.add("advertised_hosts", YamlNode::sequence());
  for (const AdvertisedHost& host : b.advertised_hosts) hosts.items.push_back(advertised_host_yaml(host));
  YamlNode& organization = node.add("organization", YamlNode::mapping());
  organization.add("identifier", text_node(b.organization.identifier));
  organization.add("name", text_node(b.organization.name));
  YamlNode& users = node.add("users", YamlNode::sequence());
  for (const OstelUser& user : b.users) {
    YamlNode item = YamlNode::mapping();
    item.add("username", text_node(user.username));
    item.add("password", text_node(user.password));
    if (user.email) item.add("email", text_node(*user.email));
    users.items.push_back(std::move(item));
  }
  YamlNode& tokens = node.add("redeem_tokens", YamlNode::sequence());
  for (const OstelRedeemToken& token : b.redeem_tokens) {
    YamlNode item = YamlNode::mapping();
    item.add("token", text_node(token.token));
    item.add("user", text_node(token.user));
    tokens.items.push_back(std::move(item));
  }
  return node;
}

// Converts the tree recursively. nlohmann::json keeps object keys sorted, so the writers' key
// order is lost in the JSON, and of two entries with the same key text the later one stays.
nlohmann::json yaml_to_json(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Mapping: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : node.entries) object[key.text] = yaml_to_json(value);
      return object;
    }
    case YamlNode::Kind::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const YamlNode& item : node.items) array.push_back(yaml_to_json(item));
      return array;
    }
    case YamlNode::Kind::Scalar: break;
  }
  // Text is returned before any word is compared, so an `image` that reads "true" or "8080" stays
  // a string. Only verbatim scalars go on to be typed.
  if (!node.verbatim) return node.text;
  if (node.text == "null") return nullptr;
  if (node.text == "true") return true;
  if (node.text == "false") return false;
  // What is left is taken as an unsigned number, so a port of 8080 becomes a JSON number. A
  // verbatim text that plain_unsigned can't read yields the default PlainUnsigned value and no
  // error, so a writer that adds another kind of verbatim scalar needs a case of its own above.
  return plain_unsigned(node.text).value_or(PlainUnsigned{}).value;
}

}  // namespace

YamlNode write_source_yaml(const Source& source) {
  YamlNode node = YamlNode::mapping();
  node.add("repository", text_node(source.repository));
  node.add("revision", text_or_null(source.revision));
  node.add("path", text_node(source.path));
  return node;
}

YamlNode mesh_block_yaml(const MeshBlock& b) {
  YamlNode node = YamlNode::mapping();
  node.add("enabled", YamlNode::boolean(b.enabled));
  node.add("host", text_node(b.host));
  node.add("image", text_node(b.image));
  node.add("hostname", text_node(b.hostname));
  node.add("auth_key", text_node(b.auth_key));
  if (b.coord_url) node.add("coord_url", text_node(*b.coord_url));
  node.add("volume_name", text_node(b.volume_name));
  // Written only when true. Reading fills a missing key with the member's default, so the round
  // trip holds only while that default is false.
  if (b.mesh_only) node.add("mesh_only", YamlNode::boolean(true));
  if (b.login) node.add("login", text_node(*b.login));
  return node;
}

// Unset optional members and empty maps are left out altogether, in contrast to gateway_node and
// db_node, which write null. read_service_block takes the missing keys as unset or default, so the
// short form reads back to the same block.
YamlNode service_block_yaml(const ServiceBlock& b) {
  YamlNode node = YamlNode::mapping();
  if (b.admin_config) node.add("admin_config", kinded_node(*b.admin_config));
  node.add("allowed_hosts", text_list(b.allowed_hosts));
  node.add("auth_config", kinded_node(b.auth_config));
  if (!b.databases.empty()) node.add("databases", text_map_node(b.databases));
  node.add("debug", YamlNode::boolean(b.debug));
  node.add("enabled", YamlNode::boolean(b.enabled));
  if (b.source) node.add("source", write_source_yaml(*b.source));
  if (b.source_override) node.add("source_override", text_node(*b.source_override));
  node.add("host", text_node(b.host));
  if (b.identifier) node.add("identifier", text_node(*b.identifier));
  if (b.health) node.add("health", text_node(*b.health));
  if (b.image) node.add("image", text_node(*b.image));
  node.add("internal_port", YamlNode::integer(b.internal_port));
  node.add("mount_github", YamlNode::boolean(b.mount_github));
  node.add("path_config", kinded_node(b.path_config));
  if (b.redis_config) node.add("redis_config", kinded_node(*b.redis_config));
  node.add("secret_key", text_node(b.secret_key));
  // An empty list writes no key at all. Otherwise the entries follow the vector's order, which is
  // the order they were read in.
  if (!b.buckets.empty()) {
    YamlNode& buckets = node.add("buckets", YamlNode::mapping());
    for (const auto& [purpose, bucket] : b.buckets) buckets.add(purpose, local_bucket_node(bucket));
  }
  if (b.instance_key_pair) node.add("instance_key_pair", key_pair_node(*b.instance_key_pair));
  if (!b.secrets.empty()) node.add("secrets", text_map_node(b.secrets));
  if (b.ollama_config) node.add("ollama_config", kinded_node(*b.ollama_config));
  // Tests the optional and not the list, so a list that is set but empty is written as an empty
  // sequence and stays distinct from an unset one.
  if (b.ensured_repositories) node.add("ensured_repositories", text_list(*b.ensured_repositories));
  if (b.provenance_issuer) node.add("provenance_issuer", text_node(*b.provenance_issuer));
  if (b.provenance_kid) node.add("provenance_kid", text_node(*b.provenance_kid));
  // Same rule as for `mesh_only`: a missing key has to mean false.
  if (b.retained) node.add("retained", YamlNode::boolean(true));
  return node;
}

// Two styles meet here. Unset text members and `csrf_trusted_origins` are written as null, except
// `ricker_image`, which is left out like the unset blocks livekit, local_ollama, ostel, mesh and
// reporter. The keys run in the order of the table in read_hub_config.
YamlNode hub_config_yaml(const HubConfig& c) {
  YamlNode node = YamlNode::mapping();
  node.add("coord_server", text_node(c.coord_server));
  node.add("csrf_trusted_origins", c.csrf_trusted_origins ? text_list(*c.csrf_trusted_origins) : YamlNode::null());
  node.add("db", db_node(c.db));
  node.add("default_service_grace_period_seconds", YamlNode::integer(c.default_service_grace_period_seconds));
  node.add("device_id", text_or_null(c.device_id));
  node.add("domain", text_or_null(c.domain));
  node.add("gateway", gateway_node(c.gateway));
  node.add("global_admin", text_node(c.global_admin));
  node.add("global_admin_email", text_or_null(c.global_admin_email));
  node.add("global_admin_password", text_node(c.global_admin_password));
  node.add("global_description", text_or_null(c.global_description));
  node.add("internal_network", text_node(c.internal_network));
  if (c.livekit) node.add("livekit", livekit_node(*c.livekit));
  node.add("local_redis", redis_node(c.local_redis));
  if (c.local_ollama) node.add("local_ollama", ollama_node(*c.local_ollama));
  if (c.ostel) node.add("ostel", ostel_node(*c.ostel));
  if (c.mesh) node.add("mesh", mesh_block_yaml(*c.mesh));
  node.add("minio", minio_node(c.minio));
  node.add("tarrow_server", text_node(c.tarrow_server));
  if (c.ricker_image) node.add("ricker_image", text_node(*c.ricker_image));
  if (c.reporter) node.add("reporter", reporter_node(*c.reporter));
  // Runs over the whole map, so blocks that deserialize_services_with_catalogue added are written
  // like the others. After one read with defaults and one write they stand in the document, and
  // later defaults no longer change them.
  YamlNode& services = node.add("services", YamlNode::mapping());
  for (const auto& [name, block] : c.services) services.add(name.str(), service_block_yaml(block));
  return node;
}

YamlNode profile_yaml(const Profile& p) {
  YamlNode node = YamlNode::mapping();
  node.add("version", text_node(p.version));
  node.add("kind", text_node(p.kind));
  node.add("backend", text_node(p.backend));
  node.add("config", hub_config_yaml(p.config));
  return node;
}

// Throws std::logic_error if write_yaml fails, unlike the readers, which return their errors. A
// caller that can't let an exception through has to catch it.
std::string write_profile_text(const Profile& profile) {
  auto text = write_yaml(profile_yaml(profile));
  if (!text) throw std::logic_error("a profile always serializes");
  return std::move(*text);
}

// Goes through the YAML tree, so it follows the same rules on nulls and left-out keys as the text,
// and it carries the profile's passwords and keys just as the text does.
nlohmann::json profile_json(const Profile& profile) { return yaml_to_json(profile_yaml(profile)); }

}  // namespace zimbrel::records
