/*
 * A single field table drives both the reading of stored credentials and the look-up from key text
 * to HubCredentialsField. The writer does not use that table: it names the keys again by hand, so
 * a renamed or added key has to be changed in both places.
 */
#include "records/hub_credentials.hpp"

#include <array>

namespace zimbrel::records {

namespace {

// Two overloads let the same field be read from a streaming JsonReader or from an already parsed
// value; only the second reports through a ReadingError.
struct AdvertisedHostListCodec {
  static bool read(JsonReader& reader, std::vector<AdvertisedHost>& out) {
    return deserialize_advertised_host_list(reader, out);
  }
  static bool read(const nlohmann::json& value, std::vector<AdvertisedHost>& out, ReadingError& error) {
    return deserialize_advertised_host_list(value, out, error);
  }
};

// The order must match HubCredentialsField, because a table index is cast straight to the enum:
// "issuer" is at index 4, which is HubCredentialsField::issuer.
constexpr std::array hub_credentials_fields{
    json_field<&HubCredentials::version>("version"),
    json_field<&HubCredentials::server>("server"),
    json_field<&HubCredentials::identifier>("identifier"),
    json_field<&HubCredentials::authorized_at>("authorizedAt"),
    json_field<&HubCredentials::issuer>("issuer", Need::optional),
    json_field<&HubCredentials::envelope>("envelope"),
    json_field<&HubCredentials::advertised_hosts, AdvertisedHostListCodec>("advertised_hosts", Need::defaulted),
};

// Compares only the counts, 7 and 7, so a missing entry stops the build but two swapped entries do
// not.
static_assert(hub_credentials_fields.size() == static_cast<std::size_t>(HubCredentialsField::none));

constexpr RecordSpec<HubCredentials> hub_credentials_spec{
    .name = "HubCredentials",
    .fields = hub_credentials_fields,
    .field_of =
        [](std::string_view key) {
          const HubCredentialsField field = hub_credentials_field_from_str(key);
          // `none` has the value 7, one past the last index, so it is turned into -1 rather than
          // passed on as a field number.
          return field == HubCredentialsField::none ? -1 : static_cast<int>(field);
        },
};

}  // namespace

HubCredentialsField hub_credentials_field_from_str(std::string_view key) noexcept {
  for (std::size_t i = 0; i < hub_credentials_fields.size(); ++i) {
    if (hub_credentials_fields[i].key == key) return static_cast<HubCredentialsField>(i);
  }
  return HubCredentialsField::none;
}

bool read_hub_credentials_json(JsonReader& reader, HubCredentials& out) {
  return read_json_record(reader, out, hub_credentials_spec);
}

nlohmann::ordered_json write_hub_credentials_json(const HubCredentials& credentials) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = credentials.version;
  out["server"] = credentials.server;
  out["identifier"] = credentials.identifier;
  out["authorizedAt"] = credentials.authorized_at;
  if (credentials.issuer) out["issuer"] = *credentials.issuer;
  out["envelope"] = write_hub_envelope_json(credentials.envelope);
  // Starting from array() makes an empty host list come out as [] and not as null.
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const auto& host : credentials.advertised_hosts) hosts.push_back(advertised_host_json(host));
  out["advertised_hosts"] = std::move(hosts);
  return out;
}

}  // namespace zimbrel::records
