#pragma once

// The health reporter's state (reporter.json): its rotating credentials.

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

struct ReporterState {
  std::string client_id;
  std::string refresh_token;
  std::string seeded_from;

  friend bool operator==(const ReporterState&, const ReporterState&) = default;
};

[[nodiscard]] bool read_reporter_state_json(JsonReader& reader, ReporterState& out);

// `client_id`, `refresh_token`, `seeded_from`, in that order.
nlohmann::ordered_json write_reporter_state_json(const ReporterState& state);
// The pretty form with no line feed after the closing brace, as handed over on deregistration.
std::string reporter_state_text(const ReporterState& state);

}  // namespace zimbrel::records
