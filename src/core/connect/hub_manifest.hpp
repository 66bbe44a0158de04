#pragma once

// Building the hub manifest from the configuration and the contracts the service images gave.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/manifest_json.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kStorageServiceIdentifier = "org.molvane.s3";
inline constexpr std::string_view kMediaServerIdentifier = "io.livekit.server";

struct HubManifestInput {
  std::optional<std::uint64_t> expiration_seconds;
  std::string identifier;
  std::vector<records::AdvertisedHost> advertised_hosts;
  std::vector<std::string> public_hosts;
  std::optional<std::string> description;
  std::optional<std::string> node_id;
  std::optional<std::string> internal_host;
  std::map<std::string, records::Description, std::less<>> contracts;  // by service host
  bool request_auth_key = false;
  bool mesh = false;
};

// The input with the gateway's port and TLS flag, computed once per build.
struct AliasContext {
  const HubManifestInput& input;
  std::uint16_t port = 80;
  bool ssl = false;
};

AliasContext alias_context(const records::HubConfig& config, const HubManifestInput& input);

records::AliasScope alias_scope_of_host(std::string_view host, records::HostCategory category);

records::StagingAlias host_alias(const AliasContext& context, const records::AdvertisedHost& host,
                                 std::string_view path);
records::StagingAlias mesh_alias(bool ssl, std::string_view path);
records::StagingAlias internal_alias(std::string_view host, bool ssl, std::string_view path);
std::vector<records::StagingAlias> instance_aliases(const AliasContext& context, std::string_view path);

// None when the service has no contract. A name the hub lacks is a fault (std::logic_error).
std::optional<records::InstanceRequest> service_instance_request(const records::HubConfig& config,
                                                                 const AliasContext& context, std::string_view name);
std::vector<records::InstanceRequest> collect_instance_requests(const records::HubConfig& config,
                                                                std::span<const records::ServiceName> names,
                                                                const AliasContext& context);

records::HubAuthorizationRequest build_hub_authorization_request(const records::HubConfig& config,
                                                                 const HubManifestInput& input);

}  // namespace zimbrel::core
