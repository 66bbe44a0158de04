#pragma once

// Lookups and changes on a hub's configuration: which services run, which containers the stack
// holds, turning services on and off, and the list steps other operations run over service names.
//
// Lists of a hub's services come in the service order (`service_order_key`): a fixed table of
// places, any other name after them, ties by bytes. That is not the catalogue's row order.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/catalogue.hpp"
#include "core/config/hub_rules.hpp"
#include "core/config/status_docs.hpp"
#include "platform/random.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/manifest_json.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

// (place, name): the key of the service order.
std::pair<std::uint32_t, std::string_view> service_order_key(std::string_view name);
// Sorts names into the service order and drops repeats.
void sort_in_service_order(std::vector<ServiceName>& names);

// The block of `name`; a name the hub lacks is a broken invariant and throws std::logic_error
// "this hub has no service called `{}`".
const ServiceBlock& hub_service_by_name(const HubConfig& config, std::string_view name);
ServiceBlock& hub_service_by_name_mut(HubConfig& config, std::string_view name);
const ServiceBlock* find_hub_service(const HubConfig& config, std::string_view name);

// A block is deployable when it is enabled and has an image.
bool is_deployable(const ServiceBlock& block);
// The service exists and is deployable.
bool service_is_active(const HubConfig& config, std::string_view name);

// Names of all services / deployable ones / deployable or retained ones, in the service order.
std::vector<ServiceName> service_entries(const HubConfig& config);
std::vector<ServiceName> enabled_service_names(const HubConfig& config);
std::vector<ServiceName> services_enabled_or_retained(const HubConfig& config);
// The host of each named service that is enabled and names no image, in list order.
std::vector<std::string> collect_hosts_missing_image(const HubConfig& config, std::span<const ServiceName> names);
// The host of every enabled service without an image, in the service order.
std::vector<std::string> services_missing_image(const HubConfig& config);

// The names of the list, in list order, whose service is deployable.
std::vector<ServiceName> keep_deployable_services(const HubConfig& config, std::span<const ServiceName> names);

const records::OstelBlock* ostel_block_if_enabled(const HubConfig& config);

// A container of the stack: (compose service name, image).
struct ContainerImage {
  std::string host;
  std::string image;
  bool operator==(const ContainerImage&) const = default;
};

// Every container of the hub: deployable services, the periodic runner, the infrastructure.
std::vector<ContainerImage> hub_container_images(const HubConfig& config);
// Sets the image of the first container whose host matches; nothing when none does.
void set_container_image(HubConfig& config, std::string_view host, std::string_view image);

// Turns a service on (inserting its default block when the hub has none) and gives it the
// catalogue image when it has none.
void enable_hub_service(HubConfig& config, std::string_view name,
                        platform::RandomSource& random = platform::system_random());
// Turns a service off and marks its data as kept. Nothing happens for a name the hub lacks.
void disable_hub_service(HubConfig& config, std::string_view name);
// Turns a service on and sets its image, trimmed.
void set_service_image(HubConfig& config, std::string_view name, std::string_view image,
                       platform::RandomSource& random = platform::system_random());
// Sets the media server's announced address from this machine's address texts.
void set_livekit_node_ip(HubConfig& config, std::span<const std::string> hosts);

// "{task service host}-ricker" when the task service runs, else nothing.
std::optional<std::string> ricker_container_name(const HubConfig& config);
// "http://{runner}:8080/{task service host}" when the task service runs, else nothing.
std::optional<std::string> ricker_agent_url(const HubConfig& config);

// "configs/{host}.yaml" of each named service.
std::vector<std::string> service_config_paths(const HubConfig& config, std::span<const ServiceName> names);
// The named services that run from a mounted source but have neither an override nor a source.
std::vector<ServiceName> services_missing_source(const HubConfig& config, std::span<const ServiceName> names);
// Whether one of the named services has that container host; the first such name.
bool any_service_has_host(const HubConfig& config, std::span<const ServiceName> names, std::string_view host);
std::optional<ServiceName> first_service_with_host(const HubConfig& config, std::span<const ServiceName> names,
                                                   std::string_view host);

// The keys whose values differ between the maps (present in one only, or different), keys of
// `a` first, then those only `b` has.
std::vector<std::string> keys_with_changed_values(const std::map<std::string, std::string>& a,
                                                  const std::map<std::string, std::string>& b);

// Each (key, text) pair with its text as a YAML string, quoted where it would read as another type.
std::vector<std::pair<std::string, records::YamlNode>> yaml_string_pairs(
    std::span<const std::pair<std::string, std::string>> pairs);

// The names of the entries of the default set.
std::vector<std::string> default_template_slugs(std::span<const CatalogueEntry> entries);

// Copies of an instance's aliases whose challenge is the contract's health path without white
// space and '/' around it, or "ht" when that leaves nothing.
std::vector<records::StagingAlias> aliases_with_health_challenge(std::span<const records::StagingAlias> aliases,
                                                                 const records::Description& contract);
// Copies of the object storage's aliases with no path and the challenge "rustfs/health".
std::vector<records::StagingAlias> aliases_with_storage_health(std::span<const records::StagingAlias> aliases);

// Status rows of the services. The gateway address is the base of each row's `url`; the health
// address on localhost is left out on a mesh-only hub.
using HubServiceRow = ServiceStatusRow;
HubServiceRow hub_service_row(std::string_view name, const records::ServiceMap& services,
                              std::span<const CatalogueEntry> catalogue, std::string_view gateway_url, bool mesh_only,
                              std::string_view scheme, std::uint16_t port);
// One row per listed service, in list order.
std::vector<HubServiceRow> service_overview_rows(const HubConfig& config, std::span<const ServiceName> names,
                                                 std::span<const CatalogueEntry> catalogue,
                                                 std::string_view gateway_url, std::string_view scheme,
                                                 std::uint16_t port, bool mesh_only);

}  // namespace zimbrel::core
