#pragma once

// hub_credentials.json: the authorization a coordination server gave a hub, with the token
// answer kept whole and the addresses the hub advertised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/advertised_host.hpp"
#include "records/hub_config.hpp"
#include "records/hub_envelope.hpp"
#include "records/json_record.hpp"

namespace zimbrel::records {

struct HubCredentials {
  std::uint8_t version = 0;
  std::string server;
  std::string identifier;
  std::string authorized_at;  // `authorizedAt`, not parsed
  std::optional<std::string> issuer;
  HubEnvelope envelope;
  std::vector<AdvertisedHost> advertised_hosts;

  friend bool operator==(const HubCredentials&, const HubCredentials&) = default;
};

// The keys of a HubCredentials, in declared order, and none for any other key (whose value the
// reader skips).
enum class HubCredentialsField : std::uint8_t {
  version,
  server,
  identifier,
  authorized_at,
  issuer,
  envelope,
  advertised_hosts,
  none,
};

// The field a whole key names (byte for byte, case-sensitive), or none.
HubCredentialsField hub_credentials_field_from_str(std::string_view key) noexcept;

[[nodiscard]] bool read_hub_credentials_json(JsonReader& reader, HubCredentials& out);

// Keys in declared order; `issuer` only when set, `advertised_hosts` always.
nlohmann::ordered_json write_hub_credentials_json(const HubCredentials& credentials);

}  // namespace zimbrel::records
