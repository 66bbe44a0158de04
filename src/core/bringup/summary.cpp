/*
 * Builds the status of a hub from its configuration and, where they exist, its credentials,
 * without changing either. Loading a deployment reads the folder and hands both to the summary,
 * which derives the gateway address and port first because the service rows are built from them.
 * The image channel is then worked out from those finished rows.
 */
#include "core/bringup/summary.hpp"

#include <fmt/format.h>

#include "core/config/catalogue.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::core {

ImageChannel image_channel(std::span<const HubServiceRow> rows) {
  return summarize_channel(std::vector<HubServiceRow>(rows.begin(), rows.end()));
}

bool hub_is_mesh_only(const records::HubConfig& config) {
  return config.mesh && config.mesh->enabled && config.mesh->mesh_only;
}

std::uint16_t hub_advertised_port(const records::HubConfig& config) {
  if (config.gateway.ssl) return config.gateway.exposed_https_port.value_or(443);
  return config.gateway.exposed_http_port.value_or(80);
}

std::string hub_gateway_url(const records::HubConfig& config) {
  const std::string_view scheme = config.gateway.ssl ? "https" : "http";
  if (hub_is_mesh_only(config)) return fmt::format("{}://{}", scheme, config.mesh->hostname);
  const std::uint16_t port = hub_advertised_port(config);
  const std::string host = config.domain ? *config.domain : "localhost";
  const std::uint16_t default_port = config.gateway.ssl ? 443 : 80;
  if (port == default_port) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

HubStatus summarize_hub(records::Profile profile, const std::optional<HubCredentials>& credentials) {
  HubStatus status;
  const records::HubConfig& config = profile.config;
  status.authorized = credentials.has_value();
  if (credentials) {
    status.identifier = credentials->identifier;
    status.authorized_at = credentials->authorized_at;
  }
  status.gateway_url = hub_gateway_url(config);
  status.advertised_port = hub_advertised_port(config);
  // Only enabled services with an image get a row. The rows keep the order in which the
  // configuration's map yields its names.
  const std::vector<ServiceName> names = [&] {
    std::vector<ServiceName> all;
    for (const auto& [name, block] : config.services) all.push_back(name);
    return keep_deployable_services(config, all);
  }();
  const std::vector<CatalogueEntry> catalogue = catalogue_entries();
  status.services = service_overview_rows(config, names, catalogue, status.gateway_url,
                                          config.gateway.ssl ? "https" : "http", status.advertised_port,
                                          hub_is_mesh_only(config));
  status.channel = image_channel(status.services);
  status.admin_user = config.global_admin;
  status.admin_password = config.global_admin_password;
  if (config.mesh && config.mesh->enabled) status.mesh_hostname = config.mesh->hostname;
  // Hosts stored with the credentials win, even when that list is empty; the enabled ostel block
  // is consulted only without credentials.
  if (credentials)
    status.advertised_hosts = credentials->advertised_hosts;
  else if (const records::OstelBlock* ostel = ostel_block_if_enabled(config))
    status.advertised_hosts = ostel->advertised_hosts;
  status.storage = storage_kind_of(config);
  // Has to come last: `config` refers into `profile`, so nothing may read it after this move.
  status.profile = std::move(profile);
  return status;
}

std::expected<HubStatus, ProfileError> summarize_deployment(const std::filesystem::path& folder) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto credentials = read_hub_credentials(folder);
  // Unreadable credentials do not fail the summary. The hub is reported as unauthorized, and the
  // reason travels in `credentials_unreadable`.
  if (!credentials) {
    HubStatus status = summarize_hub(std::move(*profile), std::nullopt);
    status.credentials_unreadable = credentials.error().message();
    return status;
  }
  return summarize_hub(std::move(*profile), *credentials);
}

}  // namespace zimbrel::core
