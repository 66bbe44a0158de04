/*
 * Keeps a reporter logged in through a refresh token that may change with each use, and shapes
 * what it reports. read_reporter_state and current_reporter_state settle which token to start
 * from, and refresh_reporter_token trades it for an access token, updating the caller's state and
 * the file when a new refresh token comes back. hub_health_endpoint gives the address for the
 * reports, health_report_body the text to post, and next_report_in reads the wait from the answer.
 * No state is held here between calls: the caller owns it.
 */
#include "core/bringup/reporter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/connect/wellknown.hpp"
#include "platform/files.hpp"
#include "platform/text_file.hpp"
#include "records/device_grant.hpp"
#include "records/json_documents.hpp"
#include "records/json_output.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

// A missing file and a damaged one look the same to the caller. Given none, current_reporter_state
// falls back to the envelope's token.
std::optional<ReporterState> read_reporter_state(const fs::path& folder) {
  const auto text = platform::read_text_file(folder / kReporterStateFileName, kReporterStateFileLimit);
  if (!text) return std::nullopt;
  auto state = records::parse_reporter_state(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<void, std::error_code> write_reporter_state(const fs::path& folder, const ReporterState& state) {
  // A folder that is there already (the reporter's volume) keeps its owner and mode.
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    // Reached also when the check above failed with an error; that error is dropped and the one
    // from creating the folder is returned.
    if (auto made = platform::create_private_folder(folder); !made) return made;
  }
  const fs::path path = folder / kReporterStateFileName;
  // The partial file sits in the same folder so that the rename stays within one file system.
  const fs::path partial = folder / fmt::format("{}.partial", kReporterStateFileName);
  return platform::write_file_through(path, partial, records::reporter_state_text(state),
                                      platform::FileAccess::OwnerOnly);
}

std::expected<ReporterState, ReporterError> current_reporter_state(const records::HubEnvelope& envelope,
                                                                   const std::optional<ReporterState>& stored) {
  const std::string& key = envelope.client_id;
  // The client id marks the grant. While it matches, the stored token wins even if the envelope's
  // differs, because the envelope's may have been spent; an envelope with another client id makes
  // the stored state void.
  if (stored && stored->seeded_from == key) return *stored;
  if (envelope.refresh_token && !envelope.refresh_token->empty())
    return ReporterState{key, *envelope.refresh_token, key};
  return std::unexpected(ReporterError{ReporterError::NoRefreshToken{}});
}

std::chrono::milliseconds token_use_period(std::optional<std::uint64_t> expires_in) {
  // Lifetimes beyond a year are taken as a year, so that the sums below cannot overflow.
  const std::uint64_t seconds = std::min<std::uint64_t>(expires_in.value_or(300), 366ULL * 24 * 3600);
  const auto lifetime = std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
  // Half the lifetime counts only below 120 s. 300 s gives a margin of 60 s and 240 s of use; 60 s
  // gives 30 s of each; 0 gives 0, so the token is due for renewal at once.
  const auto margin = std::min<std::chrono::milliseconds>(lifetime / 2, std::chrono::seconds(60));
  return lifetime - margin;
}

// By default `now` is taken at the call, before the request goes out, so the time spent waiting
// for the answer shortens the token's use rather than stretching it past its lifetime.
std::expected<FreshToken, ReporterError> refresh_reporter_token(const platform::HttpClient& client,
                                                                std::string_view token_endpoint,
                                                                const fs::path& state_folder, ReporterState& state,
                                                                std::chrono::steady_clock::time_point now) {
  auto request = platform::HttpRequest::post(std::string(token_endpoint),
                                             form_body({{"grant_type", "refresh_token"},
                                                        {"refresh_token", state.refresh_token},
                                                        {"client_id", state.client_id}}));
  request.header("Accept", "application/json").header("Content-Type", "application/x-www-form-urlencoded");
  const auto answer = client.send(request);
  if (!answer)
    return std::unexpected(ReporterError{ReporterError::Transport{platform::ErrorChain(answer.error().text())}});
  if (!answer->success()) return std::unexpected(token_endpoint_refusal(answer->status, answer->body));

  const nlohmann::json body = answer_json(answer->body);
  records::TokenResponse token;
  records::ReadingError reading;
  if (!records::read_token_response(body, token, reading))
    return std::unexpected(unreadable_token_response(answer->status, reading.to_string()));
  // A missing or empty refresh token means the current one stays in use, and nothing is written.
  if (token.refresh_token && !token.refresh_token->empty()) {
    state.refresh_token = *token.refresh_token;
    // On failure the new access token is not handed out either, so the caller has to refresh again
    // with the token now in `state`.
    if (auto written = write_reporter_state(state_folder, state); !written)
      return std::unexpected(ReporterError{ReporterError::State{written.error()}});
  }
  return FreshToken{std::move(token.access_token), now + token_use_period(token.expires_in)};
}

std::chrono::seconds next_report_in(std::string_view body) {
  const nlohmann::json answer = answer_json(body);
  if (answer.is_object()) {
    const auto it = answer.find("next_report_in");
    // Negative numbers, fractions and text fail this test and give 60. Clamping comes before the
    // conversion to seconds, so a huge value cannot overflow: 5 becomes 15 and 3600 becomes 600.
    if (it != answer.end() && it->is_number_unsigned())
      return std::chrono::seconds(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 15, 600));
  }
  return std::chrono::seconds(60);
}

std::optional<std::string> hub_health_endpoint(const records::WellKnownPlenn& document) {
  if (auto own = document.extra_text("hub_health_endpoint")) return own;
  if (!document.token_endpoint) return std::nullopt;
  std::string_view endpoint = *document.token_endpoint;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (!endpoint.ends_with("o/token")) return std::nullopt;
  // Drops the 7 characters of "o/token" and keeps the slash before them: "host/o/token/" loses its
  // last slash, becomes "host/" and ends as "host/f/hubhealth/".
  endpoint.remove_suffix(7);
  return fmt::format("{}f/hubhealth/", endpoint);
}

nlohmann::ordered_json write_health_report_json(const HealthReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["healthy"] = report.healthy;
  out["version"] = report.version;
  // The key is written even without a mesh status, so a report has the same three keys either way.
  out["mesh"] = report.mesh ? write_mesh_status_json(*report.mesh) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string health_report_body(const HealthReport& report) {
  // A mesh name is the sidecar's text: bytes that are not UTF-8 are replaced rather than refused.
  return records::render_compact_json(write_health_report_json(report));
}

}  // namespace zimbrel::core
