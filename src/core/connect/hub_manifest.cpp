/*
 * Builds the request that asks a coordination server to authorize a hub. The configuration and the
 * input first give an AliasContext; then each deployable service with a contract becomes an
 * instance carrying its manifest and the aliases it can be reached under. Object storage and the
 * media server have no contract here, so their instances are written out by hand and appended
 * after the services. All instances start from the same alias list, which the media server then
 * rewrites.
 */
#include "core/connect/hub_manifest.hpp"

#include <algorithm>

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/git.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

using records::AliasScope;
using records::HostCategory;
using records::StagingAlias;

}  // namespace

// The context keeps a reference to `input`, so the input must outlive it. The port is the one
// exposed for the scheme in use: with TLS on and no exposed https port it is 443, whatever the
// http port says.
AliasContext alias_context(const records::HubConfig& config, const HubManifestInput& input) {
  const records::GatewayBlock& gateway = config.gateway;
  const std::uint16_t port =
      gateway.ssl ? gateway.exposed_https_port.value_or(443) : gateway.exposed_http_port.value_or(80);
  return AliasContext{input, port, gateway.ssl};
}

AliasScope alias_scope_of_host(std::string_view host, HostCategory category) {
  // These names and the suffix below are tested before the category, so they get their scope even
  // when the host was classified otherwise: "box.example.ts.net" marked Public still gives
  // Ionscale.
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return AliasScope::Local;
  if (host.ends_with(".ts.net")) return AliasScope::Ionscale;
  switch (category) {
    case HostCategory::Loopback: return AliasScope::Local;
    case HostCategory::Private: return AliasScope::Network;
    case HostCategory::Mesh: return AliasScope::Ionscale;
    case HostCategory::OtherMesh: return AliasScope::Network;
    case HostCategory::Public: return AliasScope::Public;
    case HostCategory::Virtual: return AliasScope::Local;
    case HostCategory::LinkLocal: return AliasScope::Local;
    case HostCategory::MdnsName: return AliasScope::Network;
    case HostCategory::BareHostname: return AliasScope::Network;
    case HostCategory::Fqdn: return AliasScope::Network;
    // Only a verified name counts as public; a plain Fqdn stays at Network scope.
    case HostCategory::VerifiedFqdn: return AliasScope::Public;
  }
  // Reached only by a value outside the enumerators above; the switch has no default.
  return AliasScope::Network;
}


StagingAlias host_alias(const AliasContext& context, const records::AdvertisedHost& host, std::string_view path) {
  StagingAlias alias;
  alias.id = alias.name = alias.host = host.host;
  alias.port = context.port;
  alias.path = std::string(path);
  alias.ssl = context.ssl;
  alias.challenge = "ht";
  alias.kind = "absolute";
  alias.scope = alias_scope_of_host(host.host, host.kind);
  const auto& publics = context.input.public_hosts;
  // Public means listed in `public_hosts` with exactly the same text. It is decided apart from the
  // scope, so the two can differ.
  alias.is_public = std::find(publics.begin(), publics.end(), host.host) != publics.end();
  return alias;
}

// The host is left empty and the kind is "mesh" instead of "absolute", so this alias names no
// address itself. The port is 443 or 80 by TLS alone; the gateway's exposed ports play no part.
StagingAlias mesh_alias(bool ssl, std::string_view path) {
  return StagingAlias{"mesh", "mesh", "", static_cast<std::uint16_t>(ssl ? 443 : 80), std::string(path), ssl,
                      "ht", "mesh", AliasScope::Ionscale, false};
}

// Uses the standard port for the scheme as mesh_alias does, not the exposed port that host_alias
// takes from the context.
StagingAlias internal_alias(std::string_view host, bool ssl, std::string_view path) {
  return StagingAlias{"internal", "internal", std::string(host), static_cast<std::uint16_t>(ssl ? 443 : 80),
                      std::string(path), ssl, "ht", "absolute", AliasScope::Local, false};
}

// The order is fixed: advertised hosts as given, then the mesh, then the internal host. Without
// hosts, mesh or internal name the list is empty.
std::vector<StagingAlias> instance_aliases(const AliasContext& context, std::string_view path) {
  std::vector<StagingAlias> aliases;
  for (const records::AdvertisedHost& host : context.input.advertised_hosts) {
    aliases.push_back(host_alias(context, host, path));
  }
  if (context.input.mesh) aliases.push_back(mesh_alias(context.ssl, path));
  if (context.input.internal_host && !context.input.internal_host->empty()) {
    aliases.push_back(internal_alias(*context.input.internal_host, context.ssl, path));
  }
  return aliases;
}

std::optional<records::InstanceRequest> service_instance_request(const records::HubConfig& config,
                                                                 const AliasContext& context, std::string_view name) {
  const records::ServiceBlock& block = hub_service_by_name(config, name);
  const auto found = context.input.contracts.find(block.host);
  // A missing contract is no error: collect_instance_requests leaves the service out and goes on
  // with the next.
  if (found == context.input.contracts.end()) return std::nullopt;
  const records::Description& contract = found->second;

  records::InstanceRequest instance;
  const CatalogueRecord* row = catalogue_entry(name);
  // The catalogue's title wins; a service the catalogue lacks goes by its contract's name.
  instance.identifier = row != nullptr ? std::string(row->title) : contract.name;
  // A summary of white space alone leaves the description unset, and the manifest below copies
  // that. Otherwise the summary is kept untrimmed.
  if (!platform::trim_ascii(contract.summary).empty()) instance.description = contract.summary;

  records::ServiceManifest& manifest = instance.manifest;
  manifest.identifier = contract.identifier;
  manifest.description = instance.description;
  for (const records::Scope& role : contract.needs.roles) manifest.roles.push_back({role.key, role.description});
  for (const records::Scope& scope : contract.needs.scopes) manifest.scopes.push_back({scope.key, scope.description});
  manifest.node_id = context.input.node_id;
  if (contract.source) manifest.public_sources = collect_repository_entries(contract.source->repository);
  // Only the public key derived from the configured pair goes into the request.
  if (block.instance_key_pair) manifest.challenge_key = ed25519_public_key_base64(*block.instance_key_pair);

  // The service's host name doubles as the path of its aliases, which tells services behind the
  // one gateway apart.
  instance.aliases = aliases_with_health_challenge(instance_aliases(context, block.host), contract);
  return instance;
}

std::vector<records::InstanceRequest> collect_instance_requests(const records::HubConfig& config,
                                                                std::span<const records::ServiceName> names,
                                                                const AliasContext& context) {
  std::vector<records::InstanceRequest> instances;
  for (records::ServiceName name : names) {
    if (auto instance = service_instance_request(config, context, name)) instances.push_back(std::move(*instance));
  }
  return instances;
}

records::HubAuthorizationRequest build_hub_authorization_request(const records::HubConfig& config,
                                                                 const HubManifestInput& input) {
  const AliasContext context = alias_context(config, input);
  std::vector<records::ServiceName> names = service_entries(config);
  // collect_instance_requests keeps the order it is given, so the sorting has to happen before it.
  sort_in_service_order(names);
  const std::vector<records::ServiceName> deployable = keep_deployable_services(config, names);

  records::HubAuthorizationRequest request;
  records::HubManifest& hub = request.hub;
  hub.identifier = input.identifier;
  hub.description = input.description;
  hub.instances = collect_instance_requests(config, deployable, context);

  if (config.minio.enabled) {
    records::InstanceRequest storage;
    storage.identifier = "S3";
    storage.description = "Object storage for the hub's services";
    storage.manifest.identifier = std::string(kStorageServiceIdentifier);
    storage.manifest.description = "Local S3 / RustFS object storage datalayer";
    storage.manifest.node_id = input.node_id;
    storage.aliases = aliases_with_storage_health(instance_aliases(context, ""));
    hub.instances.push_back(std::move(storage));
  }
  const records::ServiceBlock* lumbry = find_hub_service(config, "lumbry");
  // The media server is announced only if LiveKit is configured and Lumbry is present, enabled and
  // has an image. The null test must come before the block is read, as a hub may lack Lumbry.
  if (config.livekit && lumbry != nullptr && lumbry->enabled && lumbry->image) {
    records::InstanceRequest media;
    media.identifier = "LiveKit";
    media.description = "The media server Lumbry's rooms are hosted on";
    media.manifest.identifier = std::string(kMediaServerIdentifier);
    media.manifest.description = "LiveKit media server for live audio and video";
    media.manifest.node_id = input.node_id;
    media.aliases = instance_aliases(context, "");
    // Every alias, the mesh and internal ones included, is turned from the gateway to LiveKit's
    // own signal port, without TLS, path or challenge. With signal port 7880, an alias built for
    // 443 ends up on 7880.
    for (StagingAlias& alias : media.aliases) {
      alias.path.reset();
      alias.challenge.reset();
      alias.port = config.livekit->signal_port;
      alias.ssl = false;
    }
    hub.instances.push_back(std::move(media));
  }
  hub.request_auth_key = input.request_auth_key;
  // Ten minutes when no lifetime was given; an explicit 0 is passed on as it is.
  request.expiration_time_seconds = input.expiration_seconds.value_or(600);
  return request;
}

}  // namespace zimbrel::core
