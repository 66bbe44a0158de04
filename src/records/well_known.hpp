#pragma once

// The coordination server's discovery document at /.well-known/plenn: ten optional texts and
// every other key with its value. Read from the body's text; nothing is required.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

struct WellKnownPlenn {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> issuer;
  std::optional<std::string> base_url;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> jwks_uri;
  std::optional<std::string> hub_authorization_endpoint;
  std::optional<std::string> hub_configured;  // a text, never a boolean
  std::optional<std::string> device_authorization_endpoint;
  std::map<std::string, nlohmann::json> extra;  // every other key, a repeated one keeping its later value

  // The text of an undeclared key, when its value is a string.
  std::optional<std::string> extra_text(std::string_view key) const;

  friend bool operator==(const WellKnownPlenn&, const WellKnownPlenn&) = default;
};

// The ten declared keys, in order. Key 9 is spelt both "hub_configured" and "hub_configure".
enum class WellKnownField : std::uint8_t {
  name,
  version,
  description,
  issuer,
  base_url,
  token_endpoint,
  jwks_uri,
  hub_authorization_endpoint,
  hub_configured,
  device_authorization_endpoint,
};

// A document's key: the field it names, or the key itself, to be set aside in `extra`.
using WellKnownKey = std::variant<WellKnownField, std::string_view>;
using WellKnownKeyCopy = std::variant<WellKnownField, std::string>;

// For a key as it stands in the document's text: the undeclared key refers to that text.
WellKnownKey wellknown_field_from_str(std::string_view key) noexcept;
// For a key decoded into a buffer: the undeclared key is a copy of its bytes, whatever they are.
WellKnownKeyCopy wellknown_field_from_bytes(std::string_view key);

// An object only; whole keys, case-sensitive, name its fields, any other is set aside in `extra`.
// A repeated declared key fails with "duplicate field", also after a null. A document giving both
// spellings of key 9 reads "hub_configure" into the field and keeps "hub_configured" in `extra`;
// each spelling given twice is refused.
[[nodiscard]] bool read_well_known_json(JsonReader& reader, WellKnownPlenn& out);

}  // namespace zimbrel::records
