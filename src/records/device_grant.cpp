/*
 * Reads three answers of a coordination server from parsed JSON into HubGrant, AppGrant and
 * TokenResponse. Each reader hands read_json_record a constant spec that pairs a record name with
 * a table of keys, members and needs. The hub's spec also carries its own key lookup, which ties
 * the order of its table to HubGrantField.
 */
#include "records/device_grant.hpp"

#include <array>

namespace zimbrel::records {

namespace {

// `issuer` is settled as none before the next field is missed, so an empty array is one
// element short of `device_code`.
constexpr std::array hub_grant_fields{
    json_field<&HubGrant::issuer>("issuer", Need::defaulted),
    json_field<&HubGrant::device_code>("device_code"),
    json_field<&HubGrant::user_code>("user_code"),
    json_field<&HubGrant::client_id>("client_id"),
    json_field<&HubGrant::token_endpoint>("token_endpoint"),
    json_field<&HubGrant::verification_uri>("verification_uri"),
    json_field<&HubGrant::verification_uri_complete>("verification_uri_complete"),
    json_field<&HubGrant::expires_in>("expires_in"),
    json_field<&HubGrant::interval>("interval"),
};

// The order matters for an array, which is read by position: `device_code` comes first here and
// `issuer` last, whereas the hub table opens with `issuer`.
constexpr std::array app_grant_fields{
    json_field<&AppGrant::device_code>("device_code"),
    json_field<&AppGrant::user_code>("user_code"),
    json_field<&AppGrant::client_id>("client_id", Need::defaulted),
    json_field<&AppGrant::token_endpoint>("token_endpoint"),
    json_field<&AppGrant::verification_uri>("verification_uri", Need::defaulted),
    json_field<&AppGrant::verification_uri_complete>("verification_uri_complete"),
    json_field<&AppGrant::expires_in>("expires_in", Need::defaulted),
    json_field<&AppGrant::interval>("interval", Need::defaulted),
    json_field<&AppGrant::issuer>("issuer", Need::defaulted),
};

constexpr std::array token_response_fields{
    json_field<&TokenResponse::access_token>("access_token"),
    json_field<&TokenResponse::refresh_token>("refresh_token", Need::defaulted),
    json_field<&TokenResponse::expires_in>("expires_in", Need::defaulted),
};

// A table index is cast to a HubGrantField, so the table needs one entry for each enumerator
// before `none`: nine entries, and `none` is 9. Only the count is checked here, so two swapped
// entries would still compile.
static_assert(hub_grant_fields.size() == static_cast<std::size_t>(HubGrantField::none));

constexpr RecordSpec<HubGrant> hub_grant_spec{
    .name = "HubGrant",
    .fields = hub_grant_fields,
    .field_of =
        [](std::string_view key) {
          const HubGrantField field = device_grant_field_from_str(key);
          // `none` becomes -1, since its own value 9 would be an index past the last entry, 8.
          return field == HubGrantField::none ? -1 : static_cast<int>(field);
        },
};
constexpr RecordSpec<AppGrant> app_grant_spec{"AppGrant", app_grant_fields};
constexpr RecordSpec<TokenResponse> token_response_spec{"TokenResponse", token_response_fields};

}  // namespace

HubGrantField device_grant_field_from_str(std::string_view key) noexcept {
  for (std::size_t i = 0; i < hub_grant_fields.size(); ++i) {
    // "user_code" is found at index 2, the value of HubGrantField::user_code; "User_Code" matches
    // nothing.
    if (hub_grant_fields[i].key == key) return static_cast<HubGrantField>(i);
  }
  return HubGrantField::none;
}

bool read_hub_grant(const nlohmann::json& value, HubGrant& out, ReadingError& error) {
  return read_json_record(value, out, hub_grant_spec, error);
}
bool read_app_grant(const nlohmann::json& value, AppGrant& out, ReadingError& error) {
  return read_json_record(value, out, app_grant_spec, error);
}
bool read_token_response(const nlohmann::json& value, TokenResponse& out, ReadingError& error) {
  return read_json_record(value, out, token_response_spec, error);
}

}  // namespace zimbrel::records
