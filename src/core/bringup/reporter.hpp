#pragma once

// The health reporter's login with the coordination server: its state file (reporter.json, the
// refresh token to use next and the grant it was seeded from), the refresh-token grant, where
// reports go and when the next one is due, and the report itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/bringup/hubhealth_error.hpp"
#include "core/bringup/mesh_status.hpp"
#include "platform/http.hpp"
#include "records/hub_envelope.hpp"
#include "records/reporter_state.hpp"
#include "records/well_known.hpp"

namespace zimbrel::core {

using records::ReporterState;

inline constexpr std::string_view kReporterStateFileName = "reporter.json";
// The most the reporter's state is read of: a few tokens and names.
inline constexpr std::size_t kReporterStateFileLimit = std::size_t{1} << 20;

// The folder's reporter.json; none when it is missing, cannot be read or does not read.
std::optional<ReporterState> read_reporter_state(const std::filesystem::path& folder);

// Creates the folder (owner-only) when it is missing, writes the state to "reporter.json.partial"
// owner-only and renames that over reporter.json, so that readers never see half a file.
std::expected<void, std::error_code> write_reporter_state(const std::filesystem::path& folder,
                                                          const ReporterState& state);

// The stored state while it was seeded from the envelope's grant (its refresh token may be newer);
// else a state seeded from the envelope's refresh token; NoRefreshToken when it has none.
std::expected<ReporterState, ReporterError> current_reporter_state(const records::HubEnvelope& envelope,
                                                                   const std::optional<ReporterState>& stored);

struct FreshToken {
  std::string access_token;
  std::chrono::steady_clock::time_point renew_at;  // refresh again once this has passed
};

// How long an access token is used: its lifetime (300 s when the answer gives none) less half of
// it, the margin being at most 60 s.
std::chrono::milliseconds token_use_period(std::optional<std::uint64_t> expires_in);

// The refresh-token grant at the token endpoint. When the server rotates the refresh token, `state`
// takes the new one at once and is written to the state folder; when that write fails the answer is
// State and the rotated token lives in `state` alone: the caller must keep it, since the server
// has spent the old one.
std::expected<FreshToken, ReporterError> refresh_reporter_token(
    const platform::HttpClient& client, std::string_view token_endpoint, const std::filesystem::path& state_folder,
    ReporterState& state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The wait before the next report: the answer's `next_report_in` when it is a whole number of
// seconds of at least 0, kept within 15 to 600; else 60.
std::chrono::seconds next_report_in(std::string_view body);

// Where reports go: the document's own `hub_health_endpoint` text, else its token endpoint (trailing
// slashes aside) with a final "o/token" turned into "f/hubhealth/"; else none.
std::optional<std::string> hub_health_endpoint(const records::WellKnownPlenn& document);

// What each report says.
struct HealthReport {
  bool healthy = false;
  std::string version;
  std::optional<MeshStatus> mesh;  // null when there is no mesh status
  bool operator==(const HealthReport&) const = default;
};

// `healthy`, `version`, `mesh` (null without one).
nlohmann::ordered_json write_health_report_json(const HealthReport& report);
// The compact form that is posted.
std::string health_report_body(const HealthReport& report);

}  // namespace zimbrel::core
