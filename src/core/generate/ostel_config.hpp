#pragma once

// configs/<identity server host>.yaml: the identity server's settings, accounts, and the hub itself
// as a preauthorized partner.

#include <map>
#include <string>

#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

YamlNode render_ostel_config(const records::HubConfig& config, const records::OstelBlock& ostel,
                             const DescribedServices& described);

// { iss, kid, kind: rsa, public_key }
YamlNode issuer_entry(const records::OstelBlock& ostel);

// Puts one database entry per (key, name) into `target`, in key order; a key already there is
// replaced in place.
void render_database_entries(const std::map<std::string, std::string>& databases, const records::HubConfig& config,
                             YamlNode& target);

records::HubManifest ostel_hub_manifest(const records::HubConfig& config, const records::OstelBlock& ostel,
                                        const DescribedServices& described);

// Every alias whose id is "internal" gets kind "docker".
void mark_internal_aliases(std::vector<records::StagingAlias>& aliases);

}  // namespace zimbrel::core
