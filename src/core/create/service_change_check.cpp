/*
 * Decides from a hub's stored profile and credentials whether its services may change, and gathers
 * what the new authorization needs. The checks run in order and the first refusal wins, so a hub
 * with its own coordination server is turned away before its credentials are loaded.
 */
#include "core/create/service_change_check.hpp"

#include "core/config/hub.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::expected<ServiceChangeAuthorization, ServiceChangeError> check_service_change_allowed(
    const std::filesystem::path& folder, const ServiceChange& change) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(ServiceChangeError{profile.error().message()});
  const records::HubConfig& config = profile->config;
  if (ostel_block_if_enabled(config) != nullptr) {
    return std::unexpected(ServiceChangeError{
        "this hub runs its own coordination server, and its services are part of what that server was set up with "
        "\u2014 create the hub again with the services you want"});
  }
  auto credentials = load_hub_credentials(folder);
  if (!credentials) {
    return std::unexpected(
        ServiceChangeError{"this hub has never been authorized \u2014 authorize it first, then change its services"});
  }
  // A disabled mesh block does not count even if its mesh_only flag is set; such a hub still needs
  // a recorded address.
  const bool mesh_only = config.mesh && config.mesh->enabled && config.mesh->mesh_only;
  if (credentials->advertised_hosts.empty() && !mesh_only) {
    return std::unexpected(ServiceChangeError{
        "this hub does not record the addresses it advertises, and changing its services would send none \u2014 "
        "authorize it once with `zimbrel authorize --host/--reach` (or the Authorize screen) so it records them"});
  }
  ServiceChangeAuthorization options;
  options.folder = folder;
  // Trimming only decides whether the recorded server is blank, in which case the profile's is
  // used; otherwise the recorded text is passed on untrimmed.
  options.server = platform::trim_ascii(credentials->server).empty() ? config.coord_server : credentials->server;
  options.identifier = credentials->identifier;
  options.hosts = credentials->advertised_hosts;
  options.change = change;
  options.mesh_key = config.mesh && config.mesh->enabled ? MeshKeyRequest::Auto : MeshKeyRequest::Never;
  return options;
}

}  // namespace zimbrel::core
