#pragma once

// The hub manifest records a hub sends to its coordination server, and their writers: compact JSON
// (the wire form) and YAML (embedded in generated configuration), same keys, order and omissions.
// A plugin engine's app manifest, which leaves absent values out instead of writing null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/yaml.hpp"

namespace zimbrel::records {

struct ManifestEntry {
  std::string key;
  std::string description;
  bool operator==(const ManifestEntry&) const = default;
};

struct PublicSource {
  std::string kind;
  std::string url;
  bool operator==(const PublicSource&) const = default;
};

enum class AliasScope { Local, Network, Public, Ionscale };
std::string_view alias_scope_text(AliasScope scope);

struct StagingAlias {
  std::string id;
  std::string name;
  std::string host;  // left out when empty
  std::uint16_t port = 0;
  std::optional<std::string> path;
  bool ssl = false;
  std::optional<std::string> challenge;
  std::string kind;
  AliasScope scope = AliasScope::Local;
  bool is_public = false;  // key "public"
  bool operator==(const StagingAlias&) const = default;
};

struct ServiceManifest {
  std::string identifier;
  std::string version = "1.0.0";
  std::optional<std::string> description;
  std::optional<std::string> logo;
  std::vector<ManifestEntry> roles;
  std::vector<ManifestEntry> scopes;
  std::optional<std::string> node_id;
  std::string instance_id = "default";
  std::vector<PublicSource> public_sources;
  std::optional<std::string> challenge_key;  // left out when absent
  bool operator==(const ServiceManifest&) const = default;
};

struct InstanceRequest {
  std::string identifier;
  std::optional<std::string> description;
  ServiceManifest manifest;
  std::vector<StagingAlias> aliases;
  bool operator==(const InstanceRequest&) const = default;
};

struct HubManifest {
  std::string identifier;
  std::optional<std::string> description;
  std::optional<std::string> logo;
  std::vector<InstanceRequest> instances;
  std::vector<nlohmann::json> clients;
  bool request_auth_key = false;
  bool operator==(const HubManifest&) const = default;
};

struct HubAuthorizationRequest {
  HubManifest hub;
  std::uint64_t expiration_time_seconds = 600;
  bool operator==(const HubAuthorizationRequest&) const = default;
};

// What a plugin engine tells the coordination server about itself.
struct AppManifest {
  std::string identifier;
  std::string version = "1.0.0";
  std::optional<std::string> description;  // left out when absent, as are logo and node_id
  std::optional<std::string> logo;
  std::vector<std::string> scopes;
  std::string instance_id;
  std::optional<std::string> node_id;
  bool operator==(const AppManifest&) const = default;
};

struct AppAuthorizationRequest {
  AppManifest manifest;
  bool request_auth_key = false;  // written only when true
  bool operator==(const AppAuthorizationRequest&) const = default;
};

nlohmann::ordered_json staging_alias_json(const StagingAlias& alias);
nlohmann::ordered_json service_manifest_json(const ServiceManifest& manifest);
nlohmann::ordered_json instance_request_json(const InstanceRequest& instance);
nlohmann::ordered_json hub_manifest_json(const HubManifest& manifest);
nlohmann::ordered_json hub_authorization_request_json(const HubAuthorizationRequest& request);
// The wire text: no spaces or line breaks.
std::string hub_authorization_request_text(const HubAuthorizationRequest& request);

nlohmann::ordered_json app_manifest_json(const AppManifest& manifest);
nlohmann::ordered_json app_authorization_request_json(const AppAuthorizationRequest& request);
// The wire text: no spaces or line breaks.
std::string app_authorization_request_text(const AppAuthorizationRequest& request);

// The YAML value of a JSON value (null, boolean, number, string, sequence, mapping).
YamlNode json_to_yaml_value(const nlohmann::json& value);
YamlNode staging_alias_yaml(const StagingAlias& alias);
YamlNode service_manifest_yaml(const ServiceManifest& manifest);
YamlNode instance_request_yaml(const InstanceRequest& instance);
YamlNode hub_manifest_to_yaml_value(const HubManifest& manifest);

}  // namespace zimbrel::records
