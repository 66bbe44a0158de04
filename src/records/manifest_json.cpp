/*
 * Builds the JSON form of manifests and authorization requests, and a YAML tree for the hub
 * manifest. Each record has its own function that calls those of the records inside it, from the
 * hub down through instances to service manifests and aliases. The JSON and YAML functions for a
 * hub's records run in parallel, with the same keys in the same order and the same rules for
 * absent values, so a change to one belongs in the other. App manifests and both kinds of request
 * have a JSON form only, which the *_text functions render compactly.
 */
#include "records/manifest_json.hpp"

#include <fmt/format.h>

#include "records/json_output.hpp"

namespace zimbrel::records {

namespace {

using ojson = nlohmann::ordered_json;

// Keeps the key and writes null for an absent value; callers that want the key left out test the
// optional themselves.
ojson optional_json(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

YamlNode optional_yaml(const std::optional<std::string>& text) {
  return text ? YamlNode::scalar(*text) : YamlNode::null();
}

// Takes a view so that both string members and the result of alias_scope_text fit, then makes the
// owned string handed to the node.
YamlNode text_yaml(std::string_view text) { return YamlNode::scalar(std::string(text)); }

// Starts from an explicit array, so an empty vector gives [] and not null. Items keep the vector's
// order.
template <typename T, typename F>
ojson json_list(const std::vector<T>& items, F write) {
  ojson list = ojson::array();
  for (const T& item : items) list.push_back(write(item));
  return list;
}

template <typename T, typename F>
YamlNode yaml_list(const std::vector<T>& items, F write) {
  YamlNode list = YamlNode::sequence();
  for (const T& item : items) list.items.push_back(write(item));
  return list;
}

// nlohmann reads a braced list of pairs that each start with a string as an object, so this is an
// object with two keys, not an array of arrays.
ojson entry_json(const ManifestEntry& e) { return ojson{{"key", e.key}, {"description", e.description}}; }
ojson source_json(const PublicSource& s) { return ojson{{"kind", s.kind}, {"url", s.url}}; }

YamlNode entry_yaml(const ManifestEntry& e) {
  YamlNode node = YamlNode::mapping();
  node.add("key", text_yaml(e.key));
  node.add("description", text_yaml(e.description));
  return node;
}

YamlNode source_yaml(const PublicSource& s) {
  YamlNode node = YamlNode::mapping();
  node.add("kind", text_yaml(s.kind));
  node.add("url", text_yaml(s.url));
  return node;
}

}  // namespace

std::string_view alias_scope_text(AliasScope scope) {
  switch (scope) {
    case AliasScope::Local: return "local";
    case AliasScope::Network: return "network";
    case AliasScope::Public: return "public";
    case AliasScope::Ionscale: return "ionscale";
  }
  // Reached only by a value outside the cases above, which then reads as "local".
  return "local";
}

ojson staging_alias_json(const StagingAlias& a) {
  ojson out = ojson::object();
  out["id"] = a.id;
  out["name"] = a.name;
  // An empty host drops the key, whereas an absent `path` or `challenge` below is written as null.
  if (!a.host.empty()) out["host"] = a.host;
  out["port"] = a.port;
  out["path"] = optional_json(a.path);
  out["ssl"] = a.ssl;
  out["challenge"] = optional_json(a.challenge);
  out["kind"] = a.kind;
  // `scope` and `public` come from separate members; neither is derived from the other here.
  out["scope"] = alias_scope_text(a.scope);
  out["public"] = a.is_public;
  return out;
}

ojson service_manifest_json(const ServiceManifest& m) {
  ojson out = ojson::object();
  out["identifier"] = m.identifier;
  out["version"] = m.version;
  out["description"] = optional_json(m.description);
  out["logo"] = optional_json(m.logo);
  out["roles"] = json_list(m.roles, entry_json);
  out["scopes"] = json_list(m.scopes, entry_json);
  out["node_id"] = optional_json(m.node_id);
  out["instance_id"] = m.instance_id;
  out["public_sources"] = json_list(m.public_sources, source_json);
  // Unlike `description`, `logo` and `node_id`, an absent challenge key leaves no key at all.
  if (m.challenge_key) out["challenge_key"] = *m.challenge_key;
  return out;
}

ojson instance_request_json(const InstanceRequest& i) {
  ojson out = ojson::object();
  out["identifier"] = i.identifier;
  out["description"] = optional_json(i.description);
  out["manifest"] = service_manifest_json(i.manifest);
  out["aliases"] = json_list(i.aliases, staging_alias_json);
  return out;
}

ojson hub_manifest_json(const HubManifest& m) {
  ojson out = ojson::object();
  out["identifier"] = m.identifier;
  out["description"] = optional_json(m.description);
  out["logo"] = optional_json(m.logo);
  out["instances"] = json_list(m.instances, instance_request_json);
  ojson clients = ojson::array();
  // Clients are held as plain nlohmann::json, whose objects sort their keys. The conversion to the
  // ordered type keeps that sorted order: a client given as {"b":1,"a":2} is written with "a"
  // first.
  for (const nlohmann::json& client : m.clients) clients.push_back(ojson(client));
  out["clients"] = std::move(clients);
  out["request_auth_key"] = m.request_auth_key;
  return out;
}

ojson hub_authorization_request_json(const HubAuthorizationRequest& r) {
  ojson out = ojson::object();
  out["hub"] = hub_manifest_json(r.hub);
  out["expiration_time_seconds"] = r.expiration_time_seconds;
  return out;
}

std::string hub_authorization_request_text(const HubAuthorizationRequest& request) {
  return render_compact_json(hub_authorization_request_json(request));
}

// Absent optionals are left out here, while service_manifest_json writes the same three names as
// null. The two forms are not interchangeable for a reader that tells null from a missing key.
ojson app_manifest_json(const AppManifest& m) {
  ojson out = ojson::object();
  out["identifier"] = m.identifier;
  out["version"] = m.version;
  if (m.description) out["description"] = *m.description;
  if (m.logo) out["logo"] = *m.logo;
  out["scopes"] = m.scopes;
  out["instance_id"] = m.instance_id;
  if (m.node_id) out["node_id"] = *m.node_id;
  return out;
}

ojson app_authorization_request_json(const AppAuthorizationRequest& r) {
  ojson out = ojson::object();
  out["manifest"] = app_manifest_json(r.manifest);
  // The key appears only as true and is otherwise missing, while hub_manifest_json writes its own
  // in either case.
  if (r.request_auth_key) out["request_auth_key"] = true;
  return out;
}

std::string app_authorization_request_text(const AppAuthorizationRequest& request) {
  return render_compact_json(app_authorization_request_json(request));
}

// Converts any JSON value by its stored type, calling itself for array items and object members,
// so the depth of the recursion follows the nesting of the input.
YamlNode json_to_yaml_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return YamlNode::null();
    case nlohmann::json::value_t::boolean: return YamlNode::boolean(value.get<bool>());
    // The nlohmann parser stores non-negative integers as unsigned, so 443 comes this way and -5
    // goes to the next case. Reading it as 64 bits keeps the full range.
    case nlohmann::json::value_t::number_unsigned: return YamlNode::integer(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_float: {
      // Signed and floating numbers keep the spelling dump() gives them, such as -5 or 1.5. The
      // string "1.5" makes its scalar from the same characters, so `verbatim` is what tells the
      // number from the string.
      YamlNode node = YamlNode::scalar(value.dump());
      node.verbatim = true;
      return node;
    }
    case nlohmann::json::value_t::string: return YamlNode::scalar(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      YamlNode list = YamlNode::sequence();
      for (const nlohmann::json& item : value) list.items.push_back(json_to_yaml_value(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      YamlNode mapping = YamlNode::mapping();
      // Members arrive sorted by key, because plain nlohmann::json stores them that way.
      for (const auto& [key, item] : value.items()) mapping.add(key, json_to_yaml_value(item));
      return mapping;
    }
    // Takes the remaining types, binary and discarded, which have no form here and become null.
    default: return YamlNode::null();
  }
}

YamlNode staging_alias_yaml(const StagingAlias& a) {
  YamlNode node = YamlNode::mapping();
  node.add("id", text_yaml(a.id));
  node.add("name", text_yaml(a.name));
  // Follows the rule of staging_alias_json: no key for an empty host, null for an absent path or
  // challenge.
  if (!a.host.empty()) node.add("host", text_yaml(a.host));
  node.add("port", YamlNode::integer(a.port));
  node.add("path", optional_yaml(a.path));
  node.add("ssl", YamlNode::boolean(a.ssl));
  node.add("challenge", optional_yaml(a.challenge));
  node.add("kind", text_yaml(a.kind));
  node.add("scope", text_yaml(alias_scope_text(a.scope)));
  node.add("public", YamlNode::boolean(a.is_public));
  return node;
}

YamlNode service_manifest_yaml(const ServiceManifest& m) {
  YamlNode node = YamlNode::mapping();
  node.add("identifier", text_yaml(m.identifier));
  node.add("version", text_yaml(m.version));
  node.add("description", optional_yaml(m.description));
  node.add("logo", optional_yaml(m.logo));
  node.add("roles", yaml_list(m.roles, entry_yaml));
  node.add("scopes", yaml_list(m.scopes, entry_yaml));
  node.add("node_id", optional_yaml(m.node_id));
  node.add("instance_id", text_yaml(m.instance_id));
  node.add("public_sources", yaml_list(m.public_sources, source_yaml));
  // Left out when absent, as in the JSON form, so both show the same set of keys.
  if (m.challenge_key) node.add("challenge_key", text_yaml(*m.challenge_key));
  return node;
}

YamlNode instance_request_yaml(const InstanceRequest& i) {
  YamlNode node = YamlNode::mapping();
  node.add("identifier", text_yaml(i.identifier));
  node.add("description", optional_yaml(i.description));
  node.add("manifest", service_manifest_yaml(i.manifest));
  node.add("aliases", yaml_list(i.aliases, staging_alias_yaml));
  return node;
}

// Returns the tree, not text; rendering it is left to the caller.
YamlNode hub_manifest_to_yaml_value(const HubManifest& m) {
  YamlNode node = YamlNode::mapping();
  node.add("identifier", text_yaml(m.identifier));
  node.add("description", optional_yaml(m.description));
  node.add("logo", optional_yaml(m.logo));
  node.add("instances", yaml_list(m.instances, instance_request_yaml));
  // json_to_yaml_value serves directly as the item writer, since the clients are free-form JSON
  // with no record type of their own.
  node.add("clients", yaml_list(m.clients, json_to_yaml_value));
  node.add("request_auth_key", YamlNode::boolean(m.request_auth_key));
  return node;
}

}  // namespace zimbrel::records
