#include "records/well_known.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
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

constexpr std::string_view kHubConfigureSpelling = "hub_configure";

std::optional<WellKnownField> declared_field(std::string_view key) noexcept {
  if (key == kHubConfigureSpelling) return WellKnownField::hub_configured;
  for (std::size_t i = 0; i < well_known_fields.size(); ++i) {
    if (well_known_fields[i].key == key) return static_cast<WellKnownField>(i);
  }
  return std::nullopt;
}

template <class Key>
int field_place(const Key& key) noexcept {
  const auto* field = std::get_if<WellKnownField>(&key);
  return field == nullptr ? -1 : static_cast<int>(*field);
}

bool keep_text(JsonReader& reader, WellKnownPlenn& out, std::string key) {
  nlohmann::json value;
  if (!reader.parse_value(value)) return false;
  out.extra.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool keep_value(const nlohmann::json& value, WellKnownPlenn& out, const std::string& key, ReadingError&) {
  out.extra.insert_or_assign(key, value);
  return true;
}

constexpr RecordSpec<WellKnownPlenn> well_known_spec{
    .name = "WellKnownPlenn",
    .fields = well_known_fields,
    .array_form = false,
    .keep_text = keep_text,
    .keep_value = keep_value,
    .field_of = [](std::string_view key) { return field_place(wellknown_field_from_str(key)); },
    .field_of_copied = [](std::string_view key) { return field_place(wellknown_field_from_bytes(key)); },
};

}  // namespace

WellKnownKey wellknown_field_from_str(std::string_view key) noexcept {
  if (const auto field = declared_field(key)) return *field;
  return key;
}

WellKnownKeyCopy wellknown_field_from_bytes(std::string_view key) {
  if (const auto field = declared_field(key)) return *field;
  return std::string(key);
}

std::optional<std::string> WellKnownPlenn::extra_text(std::string_view key) const {
  const auto it = extra.find(std::string(key));
  if (it == extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool read_well_known_json(JsonReader& reader, WellKnownPlenn& out) {
  return read_json_record(reader, out, well_known_spec);
}

}  // namespace zimbrel::records
