#pragma once

// The deployment as a coordination server knows it (`self` of a token answer) and the grant for
// joining the mesh (`mesh` and `auth`). Read from the stored copy in text and from an answer
// parsed before; every field may be absent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

struct HubSelf {
  std::optional<std::string> deployment_name;
  std::optional<nlohmann::json> alias;  // any JSON value, kept whole
  std::optional<std::string> jwks_url;
  std::optional<std::string> hub_keys_url;
  // Lenient texts: a number becomes its decimal text; an empty string or any other kind, none.
  std::optional<std::string> sub;
  std::optional<std::string> organization;
  std::optional<std::string> hub;

  friend bool operator==(const HubSelf&, const HubSelf&) = default;
};

struct HubMeshGrant {
  std::optional<std::string> jwks_url;
  std::optional<std::string> ionscale_auth_key;
  std::optional<std::string> ionscale_coord_url;

  friend bool operator==(const HubMeshGrant&, const HubMeshGrant&) = default;
};

// Any JSON value, as read.
struct AnyJsonCodec {
  static bool read(JsonReader& reader, nlohmann::json& out) { return reader.parse_value(out); }
  static bool read(const nlohmann::json& value, nlohmann::json& out, ReadingError&) {
    out = value;
    return true;
  }
};

// Lenient text of one value: a non-empty string as it is, a number as its decimal text
// ("42", "-3", "1.5", "2.0", "1e16"), anything else none.
std::optional<std::string> lenient_text(const nlohmann::json& value);
[[nodiscard]] bool read_lenient_text(JsonReader& reader, std::optional<std::string>& out);

// Read through JsonCodec inside the envelope: from the stored copy (object or array form,
// positions, duplicate keys refused) and from the token endpoint's answer (no positions).
const RecordSpec<HubSelf>& json_record_spec(std::type_identity<HubSelf>);
const RecordSpec<HubMeshGrant>& json_record_spec(std::type_identity<HubMeshGrant>);

// Written forms: `deployment_name`, `alias` and `jwks_url` always (null when none), the other
// four only when present; a grant's `jwks_url` only when present, its key and address always.
nlohmann::ordered_json write_hub_self_json(const HubSelf& self);
nlohmann::ordered_json write_hub_mesh_grant_json(const HubMeshGrant& grant);

}  // namespace zimbrel::records
