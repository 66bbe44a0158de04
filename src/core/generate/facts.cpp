/*
 * Builds the YAML document that tells one service about itself, what the hub gives it and which
 * peers it can call. Values flow from service_base_settings, which is reshaped into the me, hub,
 * databases, redis, storage and instance sections, then from the service's own block for the
 * secrets, and last from the configuration and the recorded contracts for the peers. Some keys are
 * written with a null value when their source is missing, others are left out altogether, so a
 * reader of the document has to handle both. Nothing is written to disk and the inputs are not
 * changed.
 */
#include "core/generate/facts.hpp"

#include <fmt/format.h>

#include "core/config/hub.hpp"

namespace zimbrel::core {

using records::HubConfig;
using records::ServiceBlock;
using records::YamlNode;

namespace {

// A missing section and a missing key both give a YAML null, so the caller's key stays in the
// document. Without a django section, for example, secret_key, debug, allowed_hosts and origins
// all come out as null.
YamlNode copy_or_null(const YamlNode* section, std::string_view key) {
  if (section == nullptr) return YamlNode::null();
  const YamlNode* value = find_entry(*section, key);
  return value == nullptr ? YamlNode::null() : *value;
}

std::string service_url(const ServiceBlock& block) {
  return fmt::format("http://{}:{}/{}", block.host, block.internal_port, block.host);
}

// Both lists are created before they are filled, so a service that hosts only signals still shows
// an empty structures list. The ordered JSON type keeps structures ahead of signals in the result.
YamlNode hosts_value(const records::Hosts& hosts) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["structures"] = nlohmann::ordered_json::array();
  for (const records::Structure& structure : hosts.structures) {
    data["structures"].push_back(records::write_structure_json(structure));
  }
  data["signals"] = nlohmann::ordered_json::array();
  for (const records::Signal& signal : hosts.signals) data["signals"].push_back(records::write_signal_json(signal));
  return json_to_yaml(data, "what a service hosts is plain data");
}

// Sorts the datalayer entries by whether they hold a bucket key. One that does is flattened to its
// bucket value under buckets, the rest are copied as they are: endpoint: x with media: {bucket:
// m1} becomes endpoint: x with buckets: {media: m1}. The buckets mapping is added even when it is
// empty.
YamlNode storage_section(const YamlNode& datalayer) {
  YamlNode out = YamlNode::mapping();
  YamlNode buckets = YamlNode::mapping();
  for (const records::YamlEntry& entry : datalayer.entries) {
    const YamlNode* bucket = find_entry(entry.value, "bucket");
    if (bucket != nullptr) {
      put_entry(buckets, entry.key.text, *bucket);
    } else {
      put_entry(out, entry.key.text, entry.value);
    }
  }
  put_entry(out, "buckets", std::move(buckets));
  return out;
}

}  // namespace

YamlNode build_service_facts(const HubConfig& config, std::string_view service, const CoordinationTrust& trust,
                             const RecordedContracts& contracts) {
  const ServiceBlock& block = hub_service_by_name(config, service);
  const YamlNode base = service_base_settings(config, service, trust);
  // This points into base, which therefore has to stay alive and unchanged while the sections
  // below are filled.
  const YamlNode* django = find_entry(base, "django");

  YamlNode facts = YamlNode::mapping();
  facts.add("facts", YamlNode::integer(1));

  YamlNode me = YamlNode::mapping();
  me.add("name", yaml_text(block.host));
  me.add("path", yaml_text(block.host));
  me.add("url", yaml_text(service_url(block)));
  if (block.identifier) me.add("identifier", yaml_text(*block.identifier));
  me.add("secret_key", copy_or_null(django, "secret_key"));
  me.add("debug", copy_or_null(django, "debug"));
  me.add("allowed_hosts", copy_or_null(django, "hosts"));
  // Unlike the three keys above, admin is left out when the settings have none. The outer test is
  // needed because find_entry takes a reference.
  if (django != nullptr) {
    if (const YamlNode* admin = find_entry(*django, "admin")) me.add("admin", *admin);
  }
  if (block.provenance_issuer) {
    YamlNode settings = YamlNode::mapping();
    settings.add("provenance_issuer", yaml_text(*block.provenance_issuer));
    me.add("settings", std::move(settings));
  }
  facts.add("me", std::move(me));

  YamlNode hub = YamlNode::mapping();
  hub.add("origins", copy_or_null(django, "csrf_trusted_origins"));
  hub.add("auth", copy_or_null(&base, "trevalt"));
  facts.add("hub", std::move(hub));

  YamlNode databases = YamlNode::mapping();
  // Each database keeps its key, but db_name is given as name. A missing field becomes null, and
  // settings without databases leave an empty mapping rather than no key.
  if (const YamlNode* source = find_entry(base, "databases")) {
    for (const records::YamlEntry& entry : source->entries) {
      YamlNode database = YamlNode::mapping();
      database.add("host", copy_or_null(&entry.value, "host"));
      database.add("port", copy_or_null(&entry.value, "port"));
      database.add("name", copy_or_null(&entry.value, "db_name"));
      database.add("username", copy_or_null(&entry.value, "username"));
      database.add("password", copy_or_null(&entry.value, "password"));
      put_entry(databases, entry.key.text, std::move(database));
    }
  }
  facts.add("databases", std::move(databases));

  if (const YamlNode* redis = find_entry(base, "redis")) facts.add("redis", *redis);
  if (const YamlNode* datalayer = find_entry(base, "datalayer")) facts.add("storage", storage_section(*datalayer));
  if (const YamlNode* instance = find_entry(base, "instance")) facts.add("instance", *instance);
  if (!block.secrets.empty()) {
    YamlNode secrets = YamlNode::mapping();
    // Only the path of each secret goes into the document, never its value: key json of host abc
    // gives /secrets/abc.json.
    for (const auto& [key, value] : block.secrets) {
      (void)value;
      secrets.add(key, yaml_text(fmt::format("/secrets/{}.{}", block.host, key)));
    }
    facts.add("secrets", std::move(secrets));
  }

  const auto own_contract = contracts.find(block.host);
  // What peers host is shown only to a service whose own recorded contract has the catalogue job.
  // A service with no recorded contract does not see it.
  const bool show_hosting = own_contract != contracts.end() && own_contract->second.jobs.contains("catalogue");
  const std::optional<std::string> ricker = ricker_agent_url(config);

  YamlNode peers = YamlNode::mapping();
  for (ServiceName name : enabled_service_names(config)) {
    // The service is skipped by its name, while peers are keyed by host, the name used in their
    // addresses.
    if (name == service) continue;
    const ServiceBlock& peer = hub_service_by_name(config, name);
    const std::string url = service_url(peer);
    const auto contract = contracts.find(peer.host);
    YamlNode entry = YamlNode::mapping();
    if (peer.identifier) entry.add("identifier", yaml_text(*peer.identifier));
    entry.add("url", yaml_text(url));
    YamlNode offers = YamlNode::mapping();
    // A peer without a recorded contract is still listed with its address; its offers then stay
    // empty, apart from the agent added below.
    if (contract != contracts.end()) {
      for (const auto& [offer, path] : contract->second.offers.endpoints) {
        put_entry(offers, offer, yaml_text(url + "/" + path));
      }
    }
    // This offer comes from the configuration, so it does not depend on a contract having been
    // recorded for the peer.
    if (name == "tarrow" && ricker) put_entry(offers, "agent", yaml_text(*ricker));
    entry.add("offers", std::move(offers));
    if (show_hosting && contract != contracts.end() &&
        (!contract->second.hosts.structures.empty() || !contract->second.hosts.signals.empty())) {
      entry.add("hosts", hosts_value(contract->second.hosts));
    }
    put_entry(peers, peer.host, std::move(entry));
  }
  // Other services see this address only as the agent offer of tarrow; tarrow itself gets it as a
  // peer of its own, together with the socket path.
  if (service == "tarrow" && ricker) {
    YamlNode entry = YamlNode::mapping();
    entry.add("url", yaml_text(*ricker));
    YamlNode settings = YamlNode::mapping();
    settings.add("socket", yaml_text("/run/ricker/internal.sock"));
    entry.add("settings", std::move(settings));
    put_entry(peers, "ricker", std::move(entry));
  }
  if (config.local_ollama) {
    YamlNode entry = YamlNode::mapping();
    entry.add("url", yaml_text(config.local_ollama->url));
    put_entry(peers, "ollama", std::move(entry));
  }
  if (config.livekit) {
    // The lookup that can answer null is used here because a hub may have no lumbry. The media
    // server is listed only when lumbry is enabled and has an image.
    const ServiceBlock* lumbry = find_hub_service(config, "lumbry");
    if (lumbry != nullptr && lumbry->enabled && lumbry->image) {
      YamlNode entry = YamlNode::mapping();
      entry.add("url", yaml_text(fmt::format("http://{}:7880", config.livekit->host)));
      YamlNode settings = YamlNode::mapping();
      settings.add("api_key", yaml_text(config.livekit->api_key));
      settings.add("api_secret", yaml_text(config.livekit->api_secret));
      entry.add("settings", std::move(settings));
      put_entry(peers, "livekit", std::move(entry));
    }
  }
  facts.add("peers", std::move(peers));
  return facts;
}

}  // namespace zimbrel::core
