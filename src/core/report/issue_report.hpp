#pragma once

// The texts of an issue report about one service: the environment table, the Markdown body with
// the masked log, and the address of a prefilled new-issue page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/engine_report.hpp"

namespace zimbrel::core {

// How many log lines a report carries.
inline constexpr std::size_t kReportLogLines = 200;

// Every byte but ASCII letters, digits and "-._~" as "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// A two-column Markdown table: version, platform, engine, compose, service, image, container.
std::string report_environment_table(std::string_view version, std::string_view service,
                                     const std::optional<std::string>& image,
                                     const std::optional<std::string>& container_state, const EngineReport& engine);

// The whole issue body: what happened, the environment, and the log (or why there is none).
std::string report_body(std::string_view environment, std::string_view masked_log,
                        const std::optional<std::string>& log_error, std::string_view service);

// "{repository}/issues/new?title=…&body=…"; the body holds the environment table but no log, and
// says where the log is: in the report `report` printed on standard output.
std::string new_issue_url(std::string_view repository, std::string_view title, std::string_view environment);

}  // namespace zimbrel::core
