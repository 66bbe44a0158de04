/*
 * Reads and writes a token answer without losing keys that the program does not know. Declared
 * keys go through the field table, while each undeclared key reaches keep_text or keep_value,
 * depending on whether the input is a stream or a parsed value, and lands in `extra`. The writer
 * emits the declared keys first and then the contents of `extra`.
 */
#include "records/hub_envelope.hpp"

#include <array>
#include <utility>

namespace zimbrel::records {

namespace {

using AnyMapCodec = MapCodec<nlohmann::json, AnyJsonCodec>;

constexpr std::array hub_envelope_fields{
    json_field<&HubEnvelope::token_type>("token_type"),
    json_field<&HubEnvelope::access_token>("access_token"),
    json_field<&HubEnvelope::refresh_token>("refresh_token", Need::optional),
    json_field<&HubEnvelope::expires_in>("expires_in", Need::optional),
    json_field<&HubEnvelope::scope>("scope", Need::optional),
    json_field<&HubEnvelope::client_id>("client_id"),
    json_field<&HubEnvelope::self>("self", Need::optional),
    json_field<&HubEnvelope::mesh>("mesh", Need::defaulted),
    json_field<&HubEnvelope::auth>("auth", Need::optional),
    json_field<&HubEnvelope::instances, AnyMapCodec>("instances", Need::defaulted),
    json_field<&HubEnvelope::clients, AnyMapCodec>("clients", Need::defaulted),
};

// The value is parsed completely before anything is stored, so a parse failure leaves `extra`
// untouched. If a key is kept twice, the later value wins: 1 and then 2 leaves 2.
bool keep_text(JsonReader& reader, HubEnvelope& out, std::string key) {
  nlohmann::json value;
  if (!reader.parse_value(value)) return false;
  out.extra.insert_or_assign(std::move(key), std::move(value));
  return true;
}

// Copies the value, since the parsed document belongs to the caller, and cannot report an error of
// its own.
bool keep_value(const nlohmann::json& value, HubEnvelope& out, const std::string& key, ReadingError&) {
  out.extra.insert_or_assign(key, value);
  return true;
}

// The initialisers are positional, so their order has to follow the members of RecordSpec.
constexpr RecordSpec<HubEnvelope> hub_envelope_spec{
    "HubEnvelope", hub_envelope_fields, false, UnknownKeys::skip, keep_text, keep_value,
};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // Both branches are wrapped in ordered_json because the conditional operator needs one common
  // type.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The source is a sorted map, so the keys come out in byte order, and an empty map gives {} and
// not null.
nlohmann::ordered_json any_map_json(const std::map<std::string, nlohmann::json>& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

// The argument only selects the overload by its type. The returned reference names a constant with
// static lifetime, so it stays valid for any caller.
const RecordSpec<HubEnvelope>& json_record_spec(std::type_identity<HubEnvelope>) { return hub_envelope_spec; }

bool read_hub_envelope_answer(const nlohmann::json& value, HubEnvelope& out, ReadingError& error) {
  return read_json_record(value, out, hub_envelope_spec, error);
}

nlohmann::ordered_json write_hub_envelope_json(const HubEnvelope& envelope) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token_type"] = envelope.token_type;
  out["access_token"] = envelope.access_token;
  out["refresh_token"] = or_null(envelope.refresh_token);
  out["expires_in"] = or_null(envelope.expires_in);
  out["scope"] = or_null(envelope.scope);
  out["client_id"] = envelope.client_id;
  // Absent `self` and `auth` lose their key, whereas the optionals above keep theirs with null.
  if (envelope.self) out["self"] = write_hub_self_json(*envelope.self);
  out["mesh"] = write_hub_mesh_grant_json(envelope.mesh);
  if (envelope.auth) out["auth"] = write_hub_mesh_grant_json(*envelope.auth);
  out["instances"] = any_map_json(envelope.instances);
  out["clients"] = any_map_json(envelope.clients);
  // Read envelopes hold only undeclared keys in `extra`.
  for (const auto& [key, value] : envelope.extra) out[key] = value;
  return out;
}

}  // namespace zimbrel::records
