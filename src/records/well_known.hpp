#pragma once

// The coordination server's discovery document at /.well-known/plenn: ten optional texts and
// every other key with its value. Read from the body's text; nothing is required.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// An object only; whole keys, case-sensitive, name its fields, any other is set aside in `extra`.
// A repeated declared key fails with "duplicate field", also after a null.
[[nodiscard]] bool read_well_known_json(JsonReader& reader, WellKnownPlenn& out);

}  // namespace zimbrel::records
