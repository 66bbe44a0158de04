#pragma once

// The coordination server's token answer that accepts an app (a plugin engine): nine keys the
// program knows and every other key with its value in `extra`. Read as an object only, from a
// body parsed before (keys in byte order, no positions).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/hub_self.hpp"
#include "records/json_record.hpp"

namespace zimbrel::records {

struct AppEnvelope {
  std::string token_type;    // empty when absent; null is refused
  std::string access_token;  // empty when absent; null is refused
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  std::string client_id;  // required
  std::optional<std::string> client_secret;
  std::optional<HubSelf> self;  // `self`
  std::optional<HubMeshGrant> mesh;
  std::map<std::string, nlohmann::json> extra;  // the keys above do not name

  friend bool operator==(const AppEnvelope&, const AppEnvelope&) = default;
};

[[nodiscard]] bool read_app_envelope_answer(const nlohmann::json& value, AppEnvelope& out, ReadingError& error);

}  // namespace zimbrel::records
