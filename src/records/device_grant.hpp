#pragma once

// The coordination server's answers that open a device authorization (a hub's grant and an
// app's grant) and its answer to a refresh-token grant. Each is read from a body parsed before:
// keys in byte order, a repeated key keeping its later value, other keys skipped, no positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

// A hub authorization endpoint's grant. Every field but `issuer` is required.
struct HubGrant {
  std::optional<std::string> issuer;
  std::string device_code;
  std::string user_code;
  std::string client_id;
  std::string token_endpoint;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds; 0 stands for the default lifetime
  std::uint64_t interval = 0;    // seconds between polls; 0 stands for the default

  friend bool operator==(const HubGrant&, const HubGrant&) = default;
};

// The keys of a HubGrant, in declared order, and none for any other key.
enum class HubGrantField : std::uint8_t {
  issuer,
  device_code,
  user_code,
  client_id,
  token_endpoint,
  verification_uri,
  verification_uri_complete,
  expires_in,
  interval,
  none,
};

// The field a whole key names (byte for byte, case-sensitive), or none.
HubGrantField device_grant_field_from_str(std::string_view key) noexcept;

// A device authorization endpoint's grant for an app: the same fields, `issuer` last, with
// `client_id`, `verification_uri`, `expires_in` and `interval` defaulted when absent.
struct AppGrant {
  std::string device_code;
  std::string user_code;
  std::string client_id;
  std::string token_endpoint;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  std::optional<std::string> issuer;

  friend bool operator==(const AppGrant&, const AppGrant&) = default;
};

// A token endpoint's answer to a refresh-token grant.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// An object by key (whole keys, case-sensitive; others skipped), an array by position; any other
// value fails naming the record.
[[nodiscard]] bool read_hub_grant(const nlohmann::json& value, HubGrant& out, ReadingError& error);
[[nodiscard]] bool read_app_grant(const nlohmann::json& value, AppGrant& out, ReadingError& error);
[[nodiscard]] bool read_token_response(const nlohmann::json& value, TokenResponse& out, ReadingError& error);

}  // namespace zimbrel::records
