#pragma once

// Taking a hub off its coordination server before it is destroyed. The hub's refresh token
// rotates and the health reporter keeps the newest one in its volume, so the reporter is stopped,
// its login read out, renewed here and put back, with a copy kept in `.reporter-rescue` until it
// is back; then the server is asked to remove the hub with the renewed access token.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bringup/deregister_error.hpp"
#include "core/connect/wellknown.hpp"

namespace zimbrel::core {

enum class DeregisterOutcome { Removed, AlreadyGone, NotAuthorized };

inline constexpr std::string_view kReporterRescueFolder = ".reporter-rescue";

struct DeregisterOptions {
  CoordinationOptions coordination;                          // its CA bundle is used
  std::chrono::milliseconds discovery_limit = std::chrono::seconds(20);  // the whole discovery fetch
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);  // each other request
};

// Removed or AlreadyGone set hub_credentials.json aside as hub_credentials.deregistered.json;
// NotAuthorized (no credentials file) does nothing; a file that does not read is the error
// CredentialsUnreadable, before anything is asked or stopped. A failure before the reporter is stopped
// changes nothing; a later one starts a reporter that was running again, except when the renewed
// login could not be put back.
std::expected<DeregisterOutcome, HubLoginError> deregister_hub(const std::filesystem::path& folder,
                                                               const DeregisterOptions& options = {});

// The engine's program with the arguments in the folder, its output captured; `input`, when
// given, is written whole to its standard input. Answers standard output; every failure is Docker.
std::expected<std::string, HubLoginError> run_engine_with_input(const std::vector<std::string>& args,
                                                                const std::filesystem::path& folder,
                                                                const std::optional<std::string>& input);

}  // namespace zimbrel::core
