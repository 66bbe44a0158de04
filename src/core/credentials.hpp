#pragma once

// hub_credentials.json: the authorization a coordination server gave a hub. Read here for what the
// status of a hub shows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/hub_config.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kCredentialsFileName = "hub_credentials.json";

struct HubCredentials {
  std::uint8_t version = 0;
  std::string server;
  std::string identifier;
  std::string authorized_at;  // `authorizedAt`
  std::optional<std::string> issuer;
  std::vector<records::AdvertisedHost> advertised_hosts;
  bool operator==(const HubCredentials&) const = default;
};

std::filesystem::path hub_credentials_path(const std::filesystem::path& folder);

// The credentials of the file's text; nothing when it is not JSON, a required member (`version`,
// `server`, `identifier`, `authorizedAt`, `envelope` with `token_type`, `access_token` and
// `client_id`) is missing, or a member has the wrong type.
std::optional<HubCredentials> parse_hub_credentials(std::string_view text);

// The folder's credentials; nothing when the file is missing, unreadable or does not parse.
std::optional<HubCredentials> load_hub_credentials(const std::filesystem::path& folder);

}  // namespace zimbrel::core
