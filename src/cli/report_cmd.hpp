#pragma once

// `zimbrel report SERVICE`: an issue report on standard output, with the deployment's secrets
// masked in the service's log, and the address of a prefilled new-issue page.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/compose.hpp"

namespace zimbrel::cli {

// The service's last log lines, or why they could not be read.
struct ServiceLog {
  std::string text;
  std::optional<std::string> error;
};

// "compose --ansi never logs --tail 200 SERVICE".
core::ComposeArgs report_log_args(const std::string& service);

// Runs the log command in the deployment folder and waits for it.
ServiceLog read_service_log(const std::filesystem::path& folder, const std::string& service);

// The address without its trailing slashes.
std::string without_trailing_slashes(std::string_view address);

}  // namespace zimbrel::cli
