/*
 * Plain value structs nest into one tree: a Profile holds a HubConfig, which holds one block per
 * component plus the map of services. The readers turn text or a YamlNode into these records and
 * return std::expected, so a caller has to test the result before using the record. A
 * DefaultServiceBlock callback is a parameter of the profile, config and catalogue readers, while
 * the readers of single blocks need only their node. The writers go the other way, from a record
 * to a YamlNode, to the whole text or to JSON.
 */
#pragma once

// The hub profile (`hub_config.yaml`): the record types, their YAML readers and writer, and their JSON
// rendering.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/service_name.hpp"
#include "records/yaml.hpp"

namespace zimbrel::records {

// One kind of setup, such as "local".
struct Kinded {
  std::string kind;
  // The defaulted comparison covers every member, so a field added later takes part without
  // further work. The other records here compare in the same way.
  bool operator==(const Kinded&) const = default;
};

// Equality compares the PEM text and not the key itself, so the same key with different line
// breaks counts as different. The private half is held as plain text, so a record containing a
// KeyPair has to be handled as a secret.
struct KeyPair {
  std::string key_type;
  std::string public_key;   // PEM
  std::string private_key;  // PEM
  bool operator==(const KeyPair&) const = default;
};

struct LocalBucket {
  // The type does not enforce this value: a default-constructed LocalBucket has an empty kind, so
  // code that builds one must set it.
  std::string kind;  // "local": a bucket on the hub's own object storage
  std::string bucket_name;
  bool operator==(const LocalBucket&) const = default;
};

// Where a service's source lives.
struct Source {
  std::string repository;
  // No revision and an empty revision are different values, also in comparisons.
  std::optional<std::string> revision;
  std::string path = "/workspace";
  bool operator==(const Source&) const = default;
};

// The category of an address that a hub advertises, in declaration order.
enum class HostCategory {
  // The values count up from 0 here to 10 at VerifiedFqdn. Inserting or moving an enumerator
  // shifts the numbers after it and changes any comparison with < between categories.
  Loopback,
  Private,
  Mesh,
  OtherMesh,
  Public,
  Virtual,
  LinkLocal,
  MdnsName,
  BareHostname,
  Fqdn,
  VerifiedFqdn,
};

// "loopback", "other-mesh", "verified-fqdn", …
std::string_view host_category_text(HostCategory category);
// Exact, case-sensitive; nothing for any other text.
std::optional<HostCategory> host_category_from_text(std::string_view text);

struct AdvertisedHost {
  std::string host;
  // A host whose category was never set looks like a loopback address, so set both members
  // together.
  HostCategory kind = HostCategory::Loopback;
  bool operator==(const AdvertisedHost&) const = default;
};

struct GatewayBlock {
  bool auto_https = false;
  bool enabled = false;
  // The optional tells "no port given" apart from port 0. The plain internal_port has no such
  // state and starts at 0.
  std::optional<std::uint16_t> exposed_http_port;
  std::optional<std::uint16_t> exposed_https_port;
  std::string host;
  std::string image;
  std::uint16_t internal_port = 0;
  bool ssl = false;
  // Nothing in the type ties this to `ssl`: the flag can be true while no certificate is set, so
  // test both.
  std::optional<std::string> ssl_cert;
  bool operator==(const GatewayBlock&) const = default;
};

struct DbBlock {
  bool enabled = false;
  std::string github_repo;
  std::string host;
  std::string image;
  // A mount and a volume_name can both be present, and the record itself does not say which one
  // applies.
  std::optional<std::string> mount;
  std::string postgres_password;
  std::string postgres_user;
  std::string volume_name;
  bool operator==(const DbBlock&) const = default;
};

struct MinioBlock {
  std::string access_key;
  std::uint16_t console_port = 0;
  bool enabled = false;
  std::optional<std::uint16_t> exposed_console_port;
  std::string host;
  std::string image;
  std::string init_container_host;
  std::string init_container_image;
  std::uint16_t internal_port = 0;
  std::optional<std::string> mount;
  // The root login and the access_key/secret_key pair are separate members, so changing one pair
  // leaves the other as it was.
  std::string root_password;
  std::string root_user;
  std::string secret_key;
  std::string volume_name;
  bool operator==(const MinioBlock&) const = default;
};

struct RedisBlock {
  bool enabled = false;
  std::string host;
  std::string image;
  std::uint16_t internal_port = 0;
  bool operator==(const RedisBlock&) const = default;
};

struct OllamaBlock {
  bool enabled = false;
  std::string url;
  std::string host;
  std::string image;
  std::uint16_t internal_port = 0;
  std::string volume_name;
  bool operator==(const OllamaBlock&) const = default;
};

// Unlike the other component blocks, this one has no `enabled` flag. Whether HubConfig::livekit
// holds a value is the only sign of its use.
struct LivekitBlock {
  std::string host;
  std::string image;
  std::string api_key;
  std::string api_secret;
  std::uint16_t signal_port = 0;
  std::uint16_t rtc_tcp_port = 0;
  std::uint16_t rtc_udp_port = 0;
  std::optional<std::string> node_ip;
  bool operator==(const LivekitBlock&) const = default;
};

struct ReporterBlock {
  bool enabled = false;
  std::string host;
  std::string image;
  std::string volume_name;
  bool operator==(const ReporterBlock&) const = default;
};

struct MeshBlock {
  bool enabled = false;
  std::string host;
  std::string image;
  std::string hostname;
  std::string auth_key;
  std::optional<std::string> coord_url;
  std::string volume_name;
  bool mesh_only = false;
  std::optional<std::string> login;
  bool operator==(const MeshBlock&) const = default;
};

struct OstelOrganization {
  std::string identifier;
  std::string name;
  bool operator==(const OstelOrganization&) const = default;
};

struct OstelUser {
  std::string username;
  std::string password;
  std::optional<std::string> email;
  bool operator==(const OstelUser&) const = default;
};

struct OstelRedeemToken {
  std::string token;
  // Free text: the type does not check that it matches the username of an entry in
  // OstelBlock::users.
  std::string user;
  bool operator==(const OstelRedeemToken&) const = default;
};

struct OstelBlock {
  bool enabled = false;
  std::string host;
  std::string image;
  std::uint16_t internal_port = 0;
  std::string db;
  LocalBucket media_bucket;
  std::string secret_key;
  KeyPair key_pair;
  std::string key_id;
  std::string issuer;
  std::string hub_identifier;
  // These lists keep their order and may hold duplicates, and two blocks with the same entries in
  // another order compare unequal.
  std::vector<AdvertisedHost> advertised_hosts;
  OstelOrganization organization;
  std::vector<OstelUser> users;
  std::vector<OstelRedeemToken> redeem_tokens;
  bool operator==(const OstelBlock&) const = default;
};

struct ServiceBlock {
  std::optional<Kinded> admin_config;
  std::vector<std::string> allowed_hosts;
  Kinded auth_config;
  std::map<std::string, std::string> databases;  // database key -> database name
  bool debug = false;
  bool enabled = false;
  // Source and source_override are independent optionals, so all four combinations can occur and a
  // reader of the block must decide between them.
  std::optional<Source> source;
  std::optional<std::string> source_override;
  std::string host;
  std::optional<std::string> identifier;
  std::optional<std::string> health;
  std::optional<std::string> image;
  std::uint16_t internal_port = 0;
  bool mount_github = false;
  Kinded path_config;
  std::optional<Kinded> redis_config;
  std::string secret_key;
  // A vector of pairs keeps the order that a map would lose. In exchange, finding a purpose takes
  // a linear search, the type does not rule out a repeated purpose, and the lists (a, b) and (b,
  // a) compare unequal.
  std::vector<std::pair<std::string, LocalBucket>> buckets;  // purpose -> bucket, in file order
  std::optional<KeyPair> instance_key_pair;
  std::map<std::string, std::string> secrets;
  std::optional<Kinded> ollama_config;
  // There are three cases to tell apart: no list, an empty list and a list with entries. Replacing
  // none by an empty vector changes the record's equality.
  std::optional<std::vector<std::string>> ensured_repositories;
  std::optional<std::string> provenance_issuer;
  std::optional<std::string> provenance_kid;
  bool retained = false;
  bool operator==(const ServiceBlock&) const = default;
};

// The services by name: keys are interned names, in byte order; look-ups take any text.
class ServiceMap : public std::map<ServiceName, ServiceBlock, std::less<>> {
 public:
  using map::map;
};

struct HubConfig {
  std::string coord_server;
  std::optional<std::vector<std::string>> csrf_trusted_origins;
  DbBlock db;
  // Unsigned whole seconds, so subtracting more than the value holds wraps round to a huge number
  // instead of going below zero.
  std::uint32_t default_service_grace_period_seconds = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> domain;
  GatewayBlock gateway;
  std::string global_admin;
  std::optional<std::string> global_admin_email;
  std::string global_admin_password;
  std::optional<std::string> global_description;
  std::string internal_network;
  std::optional<LivekitBlock> livekit;
  RedisBlock local_redis;
  // An optional block with its own `enabled` flag has three states: absent, present but off, and
  // present and on. Code that tests only the optional would take a switched-off block for an
  // active one. The same goes for ostel, mesh and reporter.
  std::optional<OllamaBlock> local_ollama;
  std::optional<OstelBlock> ostel;
  std::optional<MeshBlock> mesh;
  MinioBlock minio;
  std::string tarrow_server;
  std::optional<std::string> ricker_image;
  std::optional<ReporterBlock> reporter;
  // Being a map, this holds one block per name and does not retain the order in which services
  // were inserted, unlike the bucket list inside each block.
  ServiceMap services;
  bool operator==(const HubConfig&) const = default;
};

// The document of `hub_config.yaml`.
struct Profile {
  // Text and not a number, so an ordering comparison would go by characters: "10" sorts before
  // "9".
  std::string version;
  std::string kind;
  std::string backend;
  HubConfig config;
  bool operator==(const Profile&) const = default;
};

// The first look at a profile: its two envelope keys, nothing else examined.
struct Envelope {
  std::optional<std::string> version;
  std::optional<std::string> kind;
  bool operator==(const Envelope&) const = default;
};

// Makes the block a catalogue service gets when the profile lacks one (source mount off).
using DefaultServiceBlock = std::function<ServiceBlock(ServiceName)>;

// Readers. Each gives its record or the first reading error.
std::expected<Envelope, YamlError> read_envelope(std::string_view text);
// An empty std::function is accepted for `defaults` but throws std::bad_function_call once it is
// called, so pass a real callable.
std::expected<Profile, YamlError> read_profile(std::string_view text, const DefaultServiceBlock& defaults);
std::expected<HubConfig, YamlError> read_hub_config(const YamlNode& node, const DefaultServiceBlock& defaults);
// Takes no callback, so a caller that wants to supply blocks for missing services needs the
// catalogue variant below.
std::expected<ServiceMap, YamlError> deserialize_services_value(const YamlNode& node);
std::expected<ServiceMap, YamlError> deserialize_services_with_catalogue(const YamlNode& node,
                                                                         const DefaultServiceBlock& defaults);
std::expected<ServiceBlock, YamlError> read_service_block(const YamlNode& node);
std::expected<Kinded, YamlError> read_kinded(const YamlNode& node);
std::expected<Source, YamlError> read_source_yaml(const YamlNode& node);
std::expected<KeyPair, YamlError> read_key_pair(const YamlNode& node);
std::expected<LocalBucket, YamlError> deserialize_local_bucket(const YamlNode& node);
// The result has the same type as ServiceBlock::buckets, so it can be moved into the block without
// losing its order.
std::expected<std::vector<std::pair<std::string, LocalBucket>>, YamlError> deserialize_service_buckets(
    const YamlNode& node);
std::expected<GatewayBlock, YamlError> read_gateway_block(const YamlNode& node);
std::expected<DbBlock, YamlError> read_db_block(const YamlNode& node);
std::expected<MinioBlock, YamlError> read_minio_block(const YamlNode& node);
std::expected<RedisBlock, YamlError> read_redis_block(const YamlNode& node);
std::expected<OllamaBlock, YamlError> read_ollama_block(const YamlNode& node);
std::expected<OstelBlock, YamlError> read_ostel_block(const YamlNode& node);
std::expected<MeshBlock, YamlError> read_mesh_block(const YamlNode& node);
std::expected<LivekitBlock, YamlError> read_livekit_block(const YamlNode& node);
std::expected<ReporterBlock, YamlError> read_reporter_block(const YamlNode& node);

// Writers: the YAML node of each record, keys in field order with the record's omissions.
YamlNode write_source_yaml(const Source& source);
YamlNode mesh_block_yaml(const MeshBlock& mesh);
YamlNode service_block_yaml(const ServiceBlock& block);
YamlNode hub_config_yaml(const HubConfig& config);
// Gives the node tree for a caller that goes on working with it; write_profile_text gives finished
// text and is the one declared to throw.
YamlNode profile_yaml(const Profile& profile);
// The whole text of `hub_config.yaml`. Throws std::logic_error if the writer fails (it never should).
std::string write_profile_text(const Profile& profile);

// The JSON rendering (members sorted by key, omissions as in YAML).
nlohmann::json profile_json(const Profile& profile);

}  // namespace zimbrel::records
