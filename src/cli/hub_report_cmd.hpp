#pragma once

// `hub-report`: what a hub's reporter container runs for as long as the hub runs. Each cycle asks
// every enabled service through the gateway, reports the verdict to the coordination server's
// hub-health endpoint with an access token of the reporter's own login, and waits as long as the
// server asks. One line per event goes to standard output.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args/records.hpp"
#include "core/bringup/hubhealth_error.hpp"
#include "core/bringup/reporter.hpp"
#include "core/connect/wellknown.hpp"

namespace zimbrel::cli {

// What the loop asks of the world, so that tests can fix the clock and the waits.
struct ReportLoopOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits before the next cycle; answering false ends the loop (the command itself never does).
  std::function<bool(std::chrono::seconds)> wait;
  std::function<void(std::string_view)> line;
  // How the discovery document is fetched.
  core::CoordinationOptions discovery;
  // The loop's own client, for the gateway, the token endpoint and the reports.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
  std::optional<std::string> ca_file;
};

// The options of the command: real time, real waits, lines on standard output.
ReportLoopOptions default_report_loop_options();

inline constexpr std::chrono::seconds kRetryAfterRefusal{300};
inline constexpr std::chrono::seconds kRetryAfterFailure{30};

// "reported {healthy|unhealthy} (mesh: {})": "none" without a mesh status, else the node's name
// when connected with one, "connected" without one, "not connected" otherwise.
std::string reported_line(const core::HealthReport& report);

// Cycles until a fatal error (no credentials in the seed folder, a grant without a refresh token,
// no HTTP client) and answers it; answers success only when `wait` ends the loop.
std::expected<void, core::ReporterError> run_report_loop(const HubReportArgs& args, const ReportLoopOptions& options);

}  // namespace zimbrel::cli
