/*
 * Turns an already parsed token answer into an `AppEnvelope`: the field table drives the shared
 * record reader, and a key outside the table goes to a hook that keeps it in `extra`.
 */
#include "records/app_envelope.hpp"

#include <array>

namespace zimbrel::records {

namespace {

constexpr std::array app_envelope_fields{
    json_field<&AppEnvelope::token_type>("token_type", Need::defaulted),
    json_field<&AppEnvelope::access_token>("access_token", Need::defaulted),
    json_field<&AppEnvelope::refresh_token>("refresh_token", Need::optional),
    json_field<&AppEnvelope::expires_in>("expires_in", Need::optional),
    json_field<&AppEnvelope::scope>("scope", Need::optional),
    json_field<&AppEnvelope::client_id>("client_id"),
    json_field<&AppEnvelope::client_secret>("client_secret", Need::optional),
    json_field<&AppEnvelope::self>("self", Need::optional),
    json_field<&AppEnvelope::mesh>("mesh", Need::optional),
};

// Returning true after storing means an unknown key cannot fail the reading.
bool keep_value(const nlohmann::json& value, AppEnvelope& out, const std::string& key, ReadingError&) {
  out.extra.insert_or_assign(key, value);
  return true;
}

// `false` turns the array form off, and the text hook is null because this record is read from
// parsed values alone.
constexpr RecordSpec<AppEnvelope> app_envelope_spec{
    "AppEnvelope", app_envelope_fields, false, UnknownKeys::skip, nullptr, keep_value,
};

}  // namespace

bool read_app_envelope_answer(const nlohmann::json& value, AppEnvelope& out, ReadingError& error) {
  return read_json_record(value, out, app_envelope_spec, error);
}

}  // namespace zimbrel::records
