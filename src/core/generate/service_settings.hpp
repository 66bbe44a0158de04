#pragma once

// The settings a hub configuration alone fixes for one of its services: Django, databases, Redis,
// token trust, object storage and the instance key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/generate/shared.hpp"
#include "core/state/credentials.hpp"
#include "records/hub_config.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

// The service's base settings mapping. A name the hub lacks throws std::logic_error.
records::YamlNode service_base_settings(const records::HubConfig& config, std::string_view service,
                                        const CoordinationTrust& trust);

// The `trevalt` section: the issuers a service trusts.
records::YamlNode trevalt_settings(const records::HubConfig& config, const CoordinationTrust& trust);

// { iss, jwks_uri, kind: jwks_uri }
records::YamlNode jwks_uri_issuer(std::string_view issuer, std::string_view address);

// { keys: [...] } of the JWKs, converted member by member.
records::YamlNode jwks_document(const std::vector<nlohmann::json>& keys);

// The address of a coordination server's key set from what its authorization gave.
std::string coordination_jwks_address(const records::HubConfig& config, const CoordinationTrust& trust);

// The value under `key` of a mapping, or nothing.
const records::YamlNode* find_entry(const records::YamlNode& mapping, std::string_view key);

// A JSON value as YAML; throws std::logic_error with `fault` for a value that is not plain data.
records::YamlNode json_to_yaml(const nlohmann::json& value, const char* fault);
records::YamlNode json_to_yaml(const nlohmann::ordered_json& value, const char* fault);

}  // namespace zimbrel::core
