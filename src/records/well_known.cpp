#include "records/well_known.hpp"

#include <array>
#include <utility>

namespace zimbrel::records {

namespace {

constexpr std::array well_known_fields{
    json_field<&WellKnownPlenn::name>("name", Need::optional),
    json_field<&WellKnownPlenn::version>("version", Need::optional),
    json_field<&WellKnownPlenn::description>("description", Need::optional),
    json_field<&WellKnownPlenn::issuer>("issuer", Need::optional),
    json_field<&WellKnownPlenn::base_url>("base_url", Need::optional),
    json_field<&WellKnownPlenn::token_endpoint>("token_endpoint", Need::optional),
    json_field<&WellKnownPlenn::jwks_uri>("jwks_uri", Need::optional),
    json_field<&WellKnownPlenn::hub_authorization_endpoint>("hub_authorization_endpoint", Need::optional),
    json_field<&WellKnownPlenn::hub_configured>("hub_configured", Need::optional),
    json_field<&WellKnownPlenn::device_authorization_endpoint>("device_authorization_endpoint", Need::optional),
};

// Peers spell key 9 both ways: "hub_configure" reads into the same field as "hub_configured".
constexpr std::string_view kHubConfigureSpelling = "hub_configure";
constexpr std::size_t kHubConfiguredField = 8;
static_assert(well_known_fields[kHubConfiguredField].key == "hub_configured");

bool keep_text(JsonReader& reader, WellKnownPlenn& out, std::string key) {
  if (key == kHubConfigureSpelling) return well_known_fields[kHubConfiguredField].read_text(reader, out);
  nlohmann::json value;
  if (!reader.parse_value(value)) return false;
  out.extra.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool keep_value(const nlohmann::json& value, WellKnownPlenn& out, const std::string& key, ReadingError& error) {
  if (key == kHubConfigureSpelling) return well_known_fields[kHubConfiguredField].read_value(value, out, error);
  out.extra.insert_or_assign(key, value);
  return true;
}

constexpr RecordSpec<WellKnownPlenn> well_known_spec{
    "WellKnownPlenn", well_known_fields, false, UnknownKeys::skip, keep_text, keep_value,
};

}  // namespace

std::optional<std::string> WellKnownPlenn::extra_text(std::string_view key) const {
  const auto it = extra.find(std::string(key));
  if (it == extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool read_well_known_json(JsonReader& reader, WellKnownPlenn& out) {
  return read_json_record(reader, out, well_known_spec);
}

}  // namespace zimbrel::records
