/*
 * Reads and writes the HubSelf and HubMeshGrant records through two field tables in which no field
 * is required. Three fields of HubSelf, `sub`, `organization` and `hub`, go through lenient_text,
 * which accepts numbers as well as strings and turns other kinds of value into none. The writers
 * then choose for each empty field between an explicit null and leaving the key out.
 */
#include "records/hub_self.hpp"

#include <array>

namespace zimbrel::records {

namespace {

// Lets the field table use the lenient conversion for both input forms. The parsed form cannot
// fail, as an unsuitable value simply becomes none.
struct LenientTextCodec {
  static bool read(JsonReader& reader, std::optional<std::string>& out) { return read_lenient_text(reader, out); }
  static bool read(const nlohmann::json& value, std::optional<std::string>& out, ReadingError&) {
    out = lenient_text(value);
    return true;
  }
};

using AnyOptionalCodec = OptionalCodec<nlohmann::json, AnyJsonCodec>;

// Every field may be left out, also at the end of the array form.
constexpr std::array hub_self_fields{
    json_field<&HubSelf::deployment_name>("deployment_name", Need::defaulted),
    json_field<&HubSelf::alias, AnyOptionalCodec>("alias", Need::defaulted),
    json_field<&HubSelf::jwks_url>("jwks_url", Need::defaulted),
    json_field<&HubSelf::hub_keys_url>("hub_keys_url", Need::defaulted),
    json_field<&HubSelf::sub, LenientTextCodec>("sub", Need::defaulted),
    json_field<&HubSelf::organization, LenientTextCodec>("organization", Need::defaulted),
    json_field<&HubSelf::hub, LenientTextCodec>("hub", Need::defaulted),
};

constexpr RecordSpec<HubSelf> hub_self_spec{"HubSelf", hub_self_fields};

// With each field defaulted, an empty object is a valid grant whose fields are all none.
constexpr std::array hub_mesh_grant_fields{
    json_field<&HubMeshGrant::jwks_url>("jwks_url", Need::defaulted),
    json_field<&HubMeshGrant::ionscale_auth_key>("ionscale_auth_key", Need::defaulted),
    json_field<&HubMeshGrant::ionscale_coord_url>("ionscale_coord_url", Need::defaulted),
};

constexpr RecordSpec<HubMeshGrant> hub_mesh_grant_spec{"HubMeshGrant", hub_mesh_grant_fields};

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Reduces a JSON value to text: "abc" stays as it is, 42 gives "42" and -7 gives "-7", while true,
// null, arrays and objects give none.
std::optional<std::string> lenient_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // An empty string counts as absent, so write_hub_self_json later leaves out the key for
      // `sub`, `organization` or `hub`.
      if (text.empty()) return std::nullopt;
      return text;
    }
    // Unsigned and signed numbers need separate cases: 18446744073709551615 fits std::uint64_t but
    // not std::int64_t.
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return json_float_text(value.get<double>());
    default: return std::nullopt;
  }
}

bool read_lenient_text(JsonReader& reader, std::optional<std::string>& out) {
  nlohmann::json value;
  // False means only that the JSON could not be parsed. A well-formed value of the wrong kind sets
  // `out` to none and still returns true, and parsing it whole moves the reader past nested
  // content.
  if (!reader.parse_value(value)) return false;
  out = lenient_text(value);
  return true;
}

const RecordSpec<HubSelf>& json_record_spec(std::type_identity<HubSelf>) { return hub_self_spec; }
const RecordSpec<HubMeshGrant>& json_record_spec(std::type_identity<HubMeshGrant>) { return hub_mesh_grant_spec; }

nlohmann::ordered_json write_hub_self_json(const HubSelf& self) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deployment_name"] = text_or_null(self.deployment_name);
  // The alias may be any JSON value and is written back unchanged, so a stored null and a missing
  // alias look the same in the output.
  out["alias"] = self.alias ? nlohmann::ordered_json(*self.alias) : nlohmann::ordered_json(nullptr);
  out["jwks_url"] = text_or_null(self.jwks_url);
  // From here on an empty field drops its key, while the three above are written in every case.
  if (self.hub_keys_url) out["hub_keys_url"] = *self.hub_keys_url;
  if (self.sub) out["sub"] = *self.sub;
  if (self.organization) out["organization"] = *self.organization;
  if (self.hub) out["hub"] = *self.hub;
  return out;
}

// Only `jwks_url` is dropped when empty, so a grant with nothing set gives {"ionscale_auth_key":
// null, "ionscale_coord_url": null} and not an empty object.
nlohmann::ordered_json write_hub_mesh_grant_json(const HubMeshGrant& grant) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (grant.jwks_url) out["jwks_url"] = *grant.jwks_url;
  out["ionscale_auth_key"] = text_or_null(grant.ionscale_auth_key);
  out["ionscale_coord_url"] = text_or_null(grant.ionscale_coord_url);
  return out;
}

}  // namespace zimbrel::records
