/*
 * Reads and edits the service and container settings of a hub configuration that the caller passes
 * in; it keeps no state of its own. Queries start from the map of services, put the names in a
 * fixed order and filter them by whether a service is enabled, has an image or is retained. Edits
 * switch services on and off or replace images, keeping dependent fields in step. Lookups come in
 * two forms: one throws for an unknown name, the other returns a null pointer. The remaining
 * functions derive names, addresses, health paths and overview rows from the same blocks.
 */
#include "core/config/hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/engine/image_reference.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

// The position in this list is a service's rank when names are sorted, so moving an entry changes
// the order of every sorted list of names.
constexpr std::array<std::string_view, 12> kServicePlaces = {
    "tarrow", "cobbard", "pimsel", "wendle", "voskel", "zephran",
    "gryne",  "coffrel", "postrel", "lumbry", "pagerly", "wayfell",
};

// An unknown name counts as a programming error, hence `logic_error`; callers with unchecked names
// should use `find_hub_service` instead.
[[noreturn]] void missing_service(std::string_view name) {
  throw std::logic_error(fmt::format("this hub has no service called `{}`", name));
}

// Keeps the order and any repeats of `names`, and throws if one of them has no entry in the
// configuration.
std::vector<ServiceName> keep_services(const HubConfig& config, std::span<const ServiceName> names,
                                       bool (*keep)(const ServiceBlock&)) {
  std::vector<ServiceName> kept;
  for (ServiceName name : names) {
    if (keep(hub_service_by_name(config, name))) kept.push_back(name);
  }
  return kept;
}

std::vector<ServiceName> entries_where(const HubConfig& config, bool (*keep)(const ServiceBlock&)) {
  std::vector<ServiceName> kept;
  for (ServiceName name : service_entries(config)) {
    // The iterator needs no check against `end()`, because the names were just read from this same
    // map.
    if (keep(config.services.find(name)->second)) kept.push_back(name);
  }
  return kept;
}

}  // namespace

// "pimsel" gives {2, "pimsel"}; a name outside the list gets the largest 32-bit number and so
// sorts after the twelve known ones, alphabetically among its kind. The returned view is the
// caller's own, so the text behind `name` must outlive the key.
std::pair<std::uint32_t, std::string_view> service_order_key(std::string_view name) {
  const auto at = std::find(kServicePlaces.begin(), kServicePlaces.end(), name);
  const std::uint32_t place = at == kServicePlaces.end() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(at - kServicePlaces.begin());
  return {place, name};
}

void sort_in_service_order(std::vector<ServiceName>& names) {
  std::sort(names.begin(), names.end(),
            [](ServiceName a, ServiceName b) { return service_order_key(a) < service_order_key(b); });
  // `unique` removes only neighbouring repeats, so it depends on the sort just above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

const ServiceBlock& hub_service_by_name(const HubConfig& config, std::string_view name) {
  const auto found = config.services.find(name);
  if (found == config.services.end()) missing_service(name);
  return found->second;
}

ServiceBlock& hub_service_by_name_mut(HubConfig& config, std::string_view name) {
  const auto found = config.services.find(name);
  if (found == config.services.end()) missing_service(name);
  return found->second;
}

const ServiceBlock* find_hub_service(const HubConfig& config, std::string_view name) {
  const auto found = config.services.find(name);
  return found == config.services.end() ? nullptr : &found->second;
}

// Being enabled is not enough: without an image there is nothing to run. Enabled services left out
// for that reason are the ones `collect_hosts_missing_image` reports.
bool is_deployable(const ServiceBlock& block) { return block.enabled && block.image.has_value(); }

bool service_is_active(const HubConfig& config, std::string_view name) {
  const ServiceBlock* block = find_hub_service(config, name);
  return block != nullptr && is_deployable(*block);
}

// Covers every entry of the map, disabled services included.
std::vector<ServiceName> service_entries(const HubConfig& config) {
  std::vector<ServiceName> names;
  names.reserve(config.services.size());
  for (const auto& [name, block] : config.services) names.push_back(name);
  sort_in_service_order(names);
  return names;
}

std::vector<ServiceName> enabled_service_names(const HubConfig& config) { return entries_where(config, is_deployable); }

std::vector<ServiceName> services_enabled_or_retained(const HubConfig& config) {
  return keep_deployed_or_retained_services(config, service_entries(config));
}

// Returns container hosts rather than service names; the two can differ, as the host is a field of
// the block.
std::vector<std::string> collect_hosts_missing_image(const HubConfig& config, std::span<const ServiceName> names) {
  std::vector<std::string> out;
  for (ServiceName name : names) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    if (block.enabled && !block.image) out.push_back(block.host);
  }
  return out;
}

std::vector<std::string> services_missing_image(const HubConfig& config) {
  return collect_hosts_missing_image(config, service_entries(config));
}

std::vector<ServiceName> keep_deployable_services(const HubConfig& config, std::span<const ServiceName> names) {
  return keep_services(config, names, is_deployable);
}

// The pointer refers into `config` and is valid only while its ostel block stays in place.
const records::OstelBlock* ostel_block_if_enabled(const HubConfig& config) {
  return config.ostel && config.ostel->enabled ? &*config.ostel : nullptr;
}

// Lists services first, in service order, then the supporting containers. The database, Redis,
// object storage with its init container, and the gateway are listed unconditionally; the optional
// ones depend on their own switch or on the service that uses them.
std::vector<ContainerImage> hub_container_images(const HubConfig& config) {
  std::vector<ContainerImage> out;
  for (ServiceName name : enabled_service_names(config)) {
    if (auto container = service_block_host_and_image(config, name)) {
      out.push_back({std::move(container->first), std::move(container->second)});
    }
  }
  if (const auto runner = ricker_container_name(config)) {
    const ServiceBlock& tarrow = hub_service_by_name(config, "tarrow");
    // The image can be dereferenced because a runner name exists only when `tarrow` is deployable,
    // which includes having an image. An explicitly configured runner image takes precedence over
    // the derived one.
    out.push_back({*runner, config.ricker_image ? *config.ricker_image : derive_ricker_image(*tarrow.image)});
  }
  out.push_back({"db", config.db.image});
  out.push_back({config.local_redis.host, config.local_redis.image});
  out.push_back({config.minio.host, config.minio.image});
  out.push_back({config.minio.init_container_host, config.minio.init_container_image});
  out.push_back({config.gateway.host, config.gateway.image});
  if (config.mesh && config.mesh->enabled) out.push_back({config.mesh->host, config.mesh->image});
  if (config.local_ollama && config.local_ollama->enabled && hub_service_by_name(config, "zephran").enabled) {
    out.push_back({config.local_ollama->host, config.local_ollama->image});
  }
  if (config.livekit && service_is_active(config, "lumbry")) out.push_back({config.livekit->host, config.livekit->image});
  if (config.ostel && config.ostel->enabled) out.push_back({config.ostel->host, config.ostel->image});
  if (config.reporter && config.reporter->enabled) out.push_back({config.reporter->host, config.reporter->image});
  return out;
}

// The first matching host wins, and supporting containers are tried before services. Unlike the
// listing above, the optional containers are matched as soon as their block is present, even if it
// is disabled. A host that matches nothing leaves the configuration unchanged, and the caller is
// not told.
void set_container_image(HubConfig& config, std::string_view host, std::string_view image) {
  const std::string text(image);
  if (host == "db") {
    config.db.image = text;
  } else if (host == config.gateway.host) {
    config.gateway.image = text;
  } else if (host == config.local_redis.host) {
    config.local_redis.image = text;
  } else if (host == config.minio.host) {
    config.minio.image = text;
  } else if (host == config.minio.init_container_host) {
    config.minio.init_container_image = text;
  } else if (config.mesh && host == config.mesh->host) {
    config.mesh->image = text;
  } else if (config.local_ollama && host == config.local_ollama->host) {
    config.local_ollama->image = text;
  } else if (config.ostel && host == config.ostel->host) {
    config.ostel->image = text;
  } else if (config.reporter && host == config.reporter->host) {
    config.reporter->image = text;
  } else if (config.livekit && host == config.livekit->host) {
    config.livekit->image = text;
  } else if (const auto runner = config.services.contains("tarrow") ? ricker_container_name(config) : std::nullopt;
             runner && host == *runner) {
    config.ricker_image = text;
  } else {
    for (auto& [name, block] : config.services) {
      // Only enabled services are considered, so an image cannot be set on a disabled one this
      // way.
      if (block.enabled && block.host == host) {
        block.image = text;
        return;
      }
    }
  }
}

// Works for a service that is missing, disabled or already enabled. An image already in the block
// is kept, so re-enabling does not reset it to the catalogue's. A name outside the catalogue may
// end up enabled without an image and is then not deployable.
void enable_hub_service(HubConfig& config, std::string_view name, platform::RandomSource& random) {
  // `tarrow_server` follows this one service: "local" when it is enabled here, "none" when it is
  // disabled below.
  if (name == "tarrow") config.tarrow_server = "local";
  auto found = config.services.find(name);
  if (found == config.services.end()) {
    // The interned name, not the caller's view, becomes the map key, since the key has to outlast
    // this call.
    const ServiceName lasting = intern_service_name(name);
    found = config.services.emplace(lasting, service_block_defaults(lasting, false, random)).first;
  }
  ServiceBlock& block = found->second;
  block.enabled = true;
  block.retained = false;
  if (!block.image) {
    if (const auto image = catalogue_default_image(name)) block.image = std::string(*image);
  }
}

// The block stays in the map with its image and settings and is marked retained, so enabling it
// later picks them up again. An unknown name returns early and changes nothing, `tarrow_server`
// included.
void disable_hub_service(HubConfig& config, std::string_view name) {
  const auto found = config.services.find(name);
  if (found == config.services.end()) return;
  found->second.enabled = false;
  found->second.retained = true;
  if (name == "tarrow") config.tarrow_server = "none";
}

void set_service_image(HubConfig& config, std::string_view name, std::string_view image,
                       platform::RandomSource& random) {
  // Enabling comes first because it creates a missing entry, without which the lookup on the next
  // line would throw. The given image then replaces whatever was there, including a default just
  // filled in.
  enable_hub_service(config, name, random);
  hub_service_by_name_mut(config, name).image = std::string(platform::trim_ascii(image));
}

void set_livekit_node_ip(HubConfig& config, std::span<const std::string> hosts) {
  if (!config.livekit) return;
  // When no address is picked from `hosts`, the present `node_ip` is kept.
  if (auto choice = pick_private_ipv4(hosts)) config.livekit->node_ip = std::move(*choice);
}

// A `tarrow` entry must exist, even if disabled, or the lookup throws. For the host "tarrow" the
// result is "tarrow-ricker"; a service that is not deployable has no runner.
std::optional<std::string> ricker_container_name(const HubConfig& config) {
  const ServiceBlock& tarrow = hub_service_by_name(config, "tarrow");
  if (!is_deployable(tarrow)) return std::nullopt;
  return fmt::format("{}-ricker", tarrow.host);
}

std::optional<std::string> ricker_agent_url(const HubConfig& config) {
  const auto runner = ricker_container_name(config);
  if (!runner) return std::nullopt;
  return fmt::format("http://{}:{}/{}", *runner, 8080, hub_service_by_name(config, "tarrow").host);
}

std::vector<std::string> service_config_paths(const HubConfig& config, std::span<const ServiceName> names) {
  std::vector<std::string> paths;
  // The file is named after the block's host, not the service name, so changing a host also
  // changes the path.
  for (ServiceName name : names) paths.push_back(fmt::format("configs/{}.yaml", hub_service_by_name(config, name).host));
  return paths;
}

std::vector<ServiceName> services_missing_source(const HubConfig& config, std::span<const ServiceName> names) {
  std::vector<ServiceName> missing;
  for (ServiceName name : names) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    // Reports a service only if it wants its source mounted and has neither an override nor a
    // source of its own.
    if (block.mount_github && !block.source_override && !block.source) missing.push_back(name);
  }
  return missing;
}

bool any_service_has_host(const HubConfig& config, std::span<const ServiceName> names, std::string_view host) {
  return first_service_with_host(config, names, host).has_value();
}

// If several services share a host, the first in the order of `names` is returned.
std::optional<ServiceName> first_service_with_host(const HubConfig& config, std::span<const ServiceName> names,
                                                   std::string_view host) {
  for (ServiceName name : names) {
    if (hub_service_by_name(config, name).host == host) return name;
  }
  return std::nullopt;
}

// Keys of `a` that are missing from `b` or differ come first, then keys found only in `b`. With a
// = {x:1, y:2} and b = {y:3, z:4} the result is x, y, z. No key appears twice, because the second
// loop skips everything `a` contains; the combined list is not sorted as a whole.
std::vector<std::string> keys_with_changed_values(const std::map<std::string, std::string>& a,
                                                  const std::map<std::string, std::string>& b) {
  std::vector<std::string> changed;
  for (const auto& [key, value] : a) {
    const auto other = b.find(key);
    if (other == b.end() || other->second != value) changed.push_back(key);
  }
  for (const auto& [key, value] : b) {
    if (!a.contains(key)) changed.push_back(key);
  }
  return changed;
}

std::vector<std::pair<std::string, records::YamlNode>> yaml_string_pairs(
    std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::pair<std::string, records::YamlNode>> out;
  out.reserve(pairs.size());
  for (const auto& [key, text] : pairs) out.emplace_back(key, records::YamlNode::scalar(text));
  return out;
}

std::vector<std::string> default_template_slugs(std::span<const CatalogueEntry> entries) {
  std::vector<std::string> slugs;
  for (const CatalogueEntry& entry : entries) {
    if (entry.in_default_template) slugs.push_back(entry.name);
  }
  return slugs;
}

std::vector<records::StagingAlias> aliases_with_health_challenge(std::span<const records::StagingAlias> aliases,
                                                                 const records::Description& contract) {
  std::string_view path = platform::trim_unicode(contract.offers.health);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "/health/" becomes "health", while a blank path or one made only of slashes falls back to
  // "ht". The challenge is set on copies, so the given aliases keep theirs.
  const std::string challenge = path.empty() ? std::string("ht") : std::string(path);
  std::vector<records::StagingAlias> out(aliases.begin(), aliases.end());
  for (auto& alias : out) alias.challenge = challenge;
  return out;
}

std::vector<records::StagingAlias> aliases_with_storage_health(std::span<const records::StagingAlias> aliases) {
  std::vector<records::StagingAlias> out(aliases.begin(), aliases.end());
  for (auto& alias : out) {
    // The path is cleared along with setting the fixed challenge, so no copy carries over the path
    // of its original.
    alias.path.reset();
    alias.challenge = "rustfs/health";
  }
  return out;
}

}  // namespace zimbrel::core

namespace zimbrel::core {

// The display name starts as the service name and is replaced by the catalogue title if there is
// one, so services outside the catalogue still get a row. `gateway_url` is expected without a
// trailing slash, as one is added before the host.
HubServiceRow hub_service_row(std::string_view name, const records::ServiceMap& services,
                              std::span<const CatalogueEntry> catalogue, std::string_view gateway_url, bool mesh_only,
                              std::string_view scheme, std::uint16_t port) {
  const auto found = services.find(name);
  if (found == services.end()) missing_service(name);
  const ServiceBlock& block = found->second;
  HubServiceRow row;
  row.id = std::string(name);
  row.name = row.id;
  for (const CatalogueEntry& entry : catalogue) {
    if (entry.name == name) {
      row.name = entry.title;
      break;
    }
  }
  row.host = block.host;
  row.url = fmt::format("{}/{}", gateway_url, block.host);
  if (!mesh_only)
    row.health_url = fmt::format("{}://localhost:{}/{}/{}?format=json", scheme, port, block.host,
                                 block.health.value_or("ht"));
  row.image = block.image;
  if (block.image) row.tag = image_reference_tag(*block.image);
  return row;
}

// Gives one row per name in the given order, and throws if a name has no entry in the
// configuration.
std::vector<HubServiceRow> service_overview_rows(const HubConfig& config, std::span<const ServiceName> names,
                                                 std::span<const CatalogueEntry> catalogue,
                                                 std::string_view gateway_url, std::string_view scheme,
                                                 std::uint16_t port, bool mesh_only) {
  std::vector<HubServiceRow> rows;
  rows.reserve(names.size());
  for (const ServiceName& name : names)
    rows.push_back(hub_service_row(name, config.services, catalogue, gateway_url, mesh_only, scheme, port));
  return rows;
}

}  // namespace zimbrel::core
