/*
 * Derives a service's settings from the hub configuration and from what the coordination server's
 * authorization gave. service_base_settings assembles the sections and calls trevalt_settings for
 * the token issuers; that in turn picks between a key written inline and an address to fetch keys
 * from, both for the hub's own issuer and for provenance. Optional sections are left out when the
 * block has no use for them. The JSON conversion serves the key sets, which are built as JSON and
 * end up as YAML.
 */
#include "core/generate/service_settings.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/connect/discovery.hpp"
#include "core/generate/ostel_config.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

using records::HubConfig;
using records::ServiceBlock;
using records::YamlNode;

// Compares the key's text alone, so a quoted and a plain key of the same text both match, and the
// first match wins. A node that is not a mapping gives null. The pointer leads into `mapping` and
// does not outlive it.
const YamlNode* find_entry(const YamlNode& mapping, std::string_view key) {
  if (mapping.kind != YamlNode::Kind::Mapping) return nullptr;
  for (const records::YamlEntry& entry : mapping.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

namespace {

// One template serves both JSON types, and the member order is that of the input: sorted for
// nlohmann::json, as inserted for ordered_json. Floating-point numbers and binary values match no
// branch and end in the throw, at whatever depth they occur.
template <class Json>
YamlNode convert(const Json& value, const char* fault) {
  if (value.is_object()) {
    YamlNode out = YamlNode::mapping();
    for (auto it = value.begin(); it != value.end(); ++it) out.add(it.key(), convert(it.value(), fault));
    return out;
  }
  if (value.is_array()) {
    YamlNode out = YamlNode::sequence();
    for (const auto& item : value) out.items.push_back(convert(item, fault));
    return out;
  }
  if (value.is_string()) return yaml_text(value.template get_ref<const std::string&>());
  if (value.is_boolean()) return YamlNode::boolean(value.template get<bool>());
  if (value.is_null()) return YamlNode::null();
  // Must stay ahead of is_number_integer, which also holds for unsigned values:
  // 18446744073709551615 would not fit the signed 64-bit read below.
  if (value.is_number_unsigned()) return YamlNode::integer(value.template get<std::uint64_t>());
  if (value.is_number_integer()) {
    YamlNode out = YamlNode::scalar(std::to_string(value.template get<std::int64_t>()));
    // Only negative values get here. The flag marks the text as one to be read by its form, so
    // that -5 stays a number instead of becoming the text "-5".
    out.verbatim = true;
    return out;
  }
  throw std::logic_error(fault);
}

YamlNode port_value(std::uint16_t port) { return YamlNode::integer(port); }

// Removes every leading and trailing slash and keeps those inside: `//a/b/` gives `a/b`, and a
// text of slashes alone gives an empty one.
std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Carries the public key itself, so a service can verify the identity server's tokens without
// fetching a key set. Of the key pair only the public half is written.
YamlNode inline_key_issuer(const records::OstelBlock& ostel) {
  YamlNode out = YamlNode::mapping();
  out.add("iss", yaml_text(ostel.issuer));
  out.add("kid", yaml_text(ostel.key_id));
  out.add("kind", yaml_text("rsa"));
  out.add("public_key", yaml_text(ostel.key_pair.public_key));
  return out;
}

YamlNode inline_key_set_issuer(std::string_view issuer, YamlNode jwks) {
  YamlNode out = YamlNode::mapping();
  out.add("iss", yaml_text(issuer));
  out.add("jwks", std::move(jwks));
  out.add("kind", yaml_text("jwks_dict"));
  return out;
}

// Picks the issuer by what is known, best source first. An enabled task service with an identifier
// is looked up at the hub's key address; failing that, its public key is written inline; failing
// that, its keys are fetched from the container. When it is disabled, an outside server may take
// its place, and without one there is no provenance issuer.
std::optional<YamlNode> provenance_issuer(const HubConfig& config, const CoordinationTrust& trust) {
  const ServiceBlock& tarrow = hub_service_by_name(config, "tarrow");
  const std::string server(platform::trim_ascii(config.tarrow_server));
  if (tarrow.enabled) {
    const std::string iss = tarrow.provenance_issuer.value_or("");
    if (tarrow.identifier && trust.hub_keys_url) {
      return jwks_uri_issuer(iss, *trust.hub_keys_url + "?service=" + *tarrow.identifier);
    }
    if (tarrow.identifier && tarrow.instance_key_pair) {
      if (auto jwk = public_key_jwk(*tarrow.instance_key_pair, *tarrow.identifier)) {
        return inline_key_set_issuer(iss, jwks_document({*jwk}));
      }
    }
    // The host appears twice, as the network name and as the first path segment, because
    // service_base_settings makes the host the service's `force_script_name`. Host `a` on port 80
    // is asked for /a/.well-known/jwks.json.
    return jwks_uri_issuer(
        iss, fmt::format("http://{}:{}/{}/.well-known/jwks.json", tarrow.host, tarrow.internal_port, tarrow.host));
  }
  // The words "none" and "local" stand for no outside server. The value was trimmed above, so "
  // none " counts too, but the comparison is case-sensitive.
  if (!server.empty() && server != "none" && server != "local") {
    return jwks_uri_issuer(server, normalize_server_url(server) + "/.well-known/jwks.json");
  }
  return std::nullopt;
}

// An address for the hub's keys wins over keys written inline. Without one, the keys of the
// enabled services are embedded, and if there are none the result is nothing, so that no empty key
// set is written.
std::optional<YamlNode> instance_trust(const HubConfig& config, const CoordinationTrust& trust) {
  YamlNode out = YamlNode::mapping();
  if (trust.hub_keys_url) {
    out.add("jwks_uri", yaml_text(*trust.hub_keys_url));
    return out;
  }
  std::vector<nlohmann::json> keys = collect_service_jwks(config, enabled_service_names(config));
  if (keys.empty()) return std::nullopt;
  out.add("jwks", jwks_document(keys));
  return out;
}

}  // namespace

YamlNode json_to_yaml(const nlohmann::json& value, const char* fault) { return convert(value, fault); }
YamlNode json_to_yaml(const nlohmann::ordered_json& value, const char* fault) { return convert(value, fault); }

YamlNode jwks_uri_issuer(std::string_view issuer, std::string_view address) {
  YamlNode out = YamlNode::mapping();
  out.add("iss", yaml_text(issuer));
  out.add("jwks_uri", yaml_text(address));
  out.add("kind", yaml_text("jwks_uri"));
  return out;
}

YamlNode jwks_document(const std::vector<nlohmann::json>& keys) {
  nlohmann::json document = nlohmann::json::object();
  document["keys"] = nlohmann::json::array();
  for (const nlohmann::json& key : keys) document["keys"].push_back(key);
  return json_to_yaml(document, "a JWKS is plain data");
}

std::string coordination_jwks_address(const HubConfig& config, const CoordinationTrust& trust) {
  if (!trust.jwks_url) return normalize_server_url(config.coord_server) + "/.well-known/jwks.json";
  const std::string& url = *trust.jwks_url;
  const auto scheme_end = url.find("://");
  // An address without a scheme is taken as a bare server: `a/` becomes host `a` under https with
  // the well-known path added.
  if (scheme_end == std::string::npos) return "https://" + trim_slashes(url) + "/.well-known/jwks.json";
  const std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  // 21 is the length of `.well-known/jwks.json`, so the size test makes sure that the ending lies
  // wholly after `://`. Whatever path stood before it is dropped: on host `a`,
  // /x/.well-known/jwks.json becomes /.well-known/jwks.json. A full address with another ending is
  // returned unchanged.
  if (rest.size() >= 21 && url.ends_with(".well-known/jwks.json")) {
    const std::string_view authority = rest.substr(0, rest.find('/'));
    return fmt::format("{}://{}/.well-known/jwks.json", url.substr(0, scheme_end), authority);
  }
  return url;
}

YamlNode trevalt_settings(const HubConfig& config, const CoordinationTrust& trust) {
  YamlNode own;
  // An enabled identity server replaces the coordination server as issuer; the two are not listed
  // together.
  if (config.ostel && config.ostel->enabled) {
    own = inline_key_issuer(*config.ostel);
  } else {
    own = jwks_uri_issuer(trust.issuer.value_or(config.coord_server), coordination_jwks_address(config, trust));
  }
  YamlNode out = YamlNode::mapping();
  out.add("audience", yaml_text("*"));
  YamlNode& issuers = out.add("issuers", YamlNode::sequence());
  issuers.items.push_back(std::move(own));
  out.add("static_tokens", YamlNode::mapping());
  if (auto provenance = provenance_issuer(config, trust)) {
    YamlNode& section = out.add("provenance", YamlNode::mapping());
    section.add("audience", yaml_text("*"));
    section.add("issuers", YamlNode::sequence()).items.push_back(std::move(*provenance));
  }
  return out;
}

YamlNode service_base_settings(const HubConfig& config, std::string_view service, const CoordinationTrust& trust) {
  const ServiceBlock& block = hub_service_by_name(config, service);
  YamlNode out = YamlNode::mapping();

  // `django` refers to a node held by `out`, so the section is filled before the next one is
  // added. The later sections keep the same order.
  YamlNode& django = out.add("django", YamlNode::mapping());
  if (block.admin_config) {
    YamlNode& admin = django.add("admin", YamlNode::mapping());
    admin.add("email", config.global_admin_email ? yaml_text(*config.global_admin_email) : YamlNode::null());
    admin.add("password", yaml_text(config.global_admin_password));
    admin.add("username", yaml_text(config.global_admin));
  }
  django.add("csrf_trusted_origins", config.csrf_trusted_origins
                                         ? yaml_text_list(*config.csrf_trusted_origins)
                                         : yaml_text_list({"http://localhost", "https://localhost"}));
  django.add("debug", YamlNode::boolean(block.debug));
  django.add("force_script_name", yaml_text(block.host));
  django.add("hosts", yaml_text_list(block.allowed_hosts));
  django.add("secret_key", yaml_text(block.secret_key));

  YamlNode& databases = out.add("databases", YamlNode::mapping());
  render_database_entries(block.databases, config, databases);

  if (block.redis_config) {
    YamlNode& redis = out.add("redis", YamlNode::mapping());
    redis.add("host", yaml_text(config.local_redis.host));
    redis.add("port", port_value(config.local_redis.internal_port));
  }

  out.add("trevalt", trevalt_settings(config, trust));

  if (!block.buckets.empty()) {
    YamlNode& datalayer = out.add("datalayer", YamlNode::mapping());
    datalayer.add("role_arn", yaml_text("arn:aws:iam::000000000000:role/datalayer"));
    datalayer.add("session_duration_seconds", YamlNode::integer(3600));
    datalayer.add("access_key", yaml_text(config.minio.access_key));
    datalayer.add("secret_key", yaml_text(config.minio.secret_key));
    datalayer.add("host", yaml_text(config.minio.host));
    datalayer.add("port", port_value(config.minio.internal_port));
    datalayer.add("protocol", yaml_text("http"));
    datalayer.add("region", yaml_text("us-east-1"));
    // put_entry rather than add: a purpose that occurs twice leaves one entry, holding the last
    // bucket.
    for (const auto& [purpose, bucket] : block.buckets) {
      YamlNode entry = YamlNode::mapping();
      entry.add("bucket", yaml_text(bucket.bucket_name));
      put_entry(datalayer, purpose, std::move(entry));
    }
  }

  // Without a key pair the whole section is missing. With one, `trust` may still be missing, when
  // instance_trust finds neither an address nor a key.
  if (block.instance_key_pair) {
    YamlNode& instance = out.add("instance", YamlNode::mapping());
    instance.add("private_key", yaml_text(block.instance_key_pair->private_key));
    if (auto trust_entry = instance_trust(config, trust)) instance.add("trust", std::move(*trust_entry));
  }
  return out;
}

}  // namespace zimbrel::core
