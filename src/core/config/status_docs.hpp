#pragma once

// The JSON form of a hub's status, as `status --json` prints it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/hub_config.hpp"

namespace zimbrel::core {

struct ServiceStatusRow {
  std::string id;
  std::string name;
  std::string host;
  std::string url;
  std::optional<std::string> health_url;
  std::optional<std::string> image;
  std::optional<std::string> tag;
  bool operator==(const ServiceStatusRow&) const = default;
};

struct ChannelSummary {
  std::optional<std::string> tag;
  std::vector<std::string> tags;
  bool operator==(const ChannelSummary&) const = default;
};

enum class StorageKind { DockerVolumes, DeploymentFolder };

struct HubStatus {
  records::Profile profile;
  bool authorized = false;
  std::optional<std::string> identifier;
  std::optional<std::string> authorized_at;
  std::optional<std::string> credentials_unreadable;  // why an existing credentials file does not read
  std::string gateway_url;
  std::string admin_user;
  std::string admin_password;
  std::vector<ServiceStatusRow> services;
  std::optional<std::string> mesh_hostname;
  std::uint16_t advertised_port = 0;
  std::vector<records::AdvertisedHost> advertised_hosts;
  ChannelSummary channel;
  StorageKind storage = StorageKind::DockerVolumes;
};

// The distinct tags in ascending order, and the one tag when all tagged services share it.
ChannelSummary summarize_channel(const std::vector<ServiceStatusRow>& services);

// deployment-folder when the database or object-storage block has a non-empty mount.
StorageKind storage_kind_of(const records::HubConfig& config);

// The profile as JSON with every secret value replaced by "********" (an empty one stays empty):
// members whose name holds "password", "secret" or "token", the members `access_key`, `api_key`,
// `auth_key` and `private_key`, and every value of a service's `secrets`.
nlohmann::json masked_profile_json(const records::Profile& profile);

// Members in byte order; the profile as hub_config.yaml holds it.
nlohmann::json serialize_hub_status(const HubStatus& status);

}  // namespace zimbrel::core
