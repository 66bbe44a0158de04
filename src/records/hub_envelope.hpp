#pragma once

// The coordination server's token answer that accepts a hub, kept whole: the eleven keys the
// program knows, and every other key with its value in `extra`. Read as an object only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/hub_self.hpp"
#include "records/json_record.hpp"

namespace zimbrel::records {

struct HubEnvelope {
  std::string token_type;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  std::string client_id;
  std::optional<HubSelf> self;  // `self`
  HubMeshGrant mesh;            // all fields none when absent; null is refused
  std::optional<HubMeshGrant> auth;
  std::map<std::string, nlohmann::json> instances;
  std::map<std::string, nlohmann::json> clients;
  std::map<std::string, nlohmann::json> extra;  // the keys above do not name

  friend bool operator==(const HubEnvelope&, const HubEnvelope&) = default;
};

const RecordSpec<HubEnvelope>& json_record_spec(std::type_identity<HubEnvelope>);

// The stored copy (the `envelope` of hub_credentials.json) reads through JsonCodec, with positions.
// The token endpoint's answer parsed before; no positions.
[[nodiscard]] bool read_hub_envelope_answer(const nlohmann::json& value, HubEnvelope& out, ReadingError& error);

// Keys in declared order; `refresh_token`, `expires_in` and `scope` null when none, `self` and
// `auth` left out when none, then the entries of `extra` in key order.
nlohmann::ordered_json write_hub_envelope_json(const HubEnvelope& envelope);

}  // namespace zimbrel::records
