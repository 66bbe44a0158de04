/*
 * Maps the reporter's three texts to and from JSON: a field table drives the reading, and the
 * writer builds an ordered object that is then rendered as pretty text.
 */
#include "records/reporter_state.hpp"

#include <array>

#include "records/json_output.hpp"

namespace zimbrel::records {

namespace {

// None of the three keys is marked optional or defaulted, unlike some of the registry's.
constexpr std::array reporter_state_fields{
    json_field<&ReporterState::client_id>("client_id"),
    json_field<&ReporterState::refresh_token>("refresh_token"),
    json_field<&ReporterState::seeded_from>("seeded_from"),
};

constexpr RecordSpec<ReporterState> reporter_state_spec{"ReporterState", reporter_state_fields};

}  // namespace

bool read_reporter_state_json(JsonReader& reader, ReporterState& out) {
  return read_json_record(reader, out, reporter_state_spec);
}

nlohmann::ordered_json write_reporter_state_json(const ReporterState& state) {
  // An ordered object keeps the order of the assignments below, which sets the key order of the
  // text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["client_id"] = state.client_id;
  out["refresh_token"] = state.refresh_token;
  out["seeded_from"] = state.seeded_from;
  return out;
}

std::string reporter_state_text(const ReporterState& state) { return render_pretty_json(write_reporter_state_json(state)); }

}  // namespace zimbrel::records
