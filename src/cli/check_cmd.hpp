#pragma once

// `check`: every service of a hub asked through every address it advertises.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bringup/gateway_check.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::cli {

// The one line shown when no address was checked: the hub was never authorized, it is reached
// over the mesh alone and the sidecar gave no name, or it names no address at all.
std::string_view no_address_text(bool has_credentials, const records::HubConfig& config);

// The lines of the text report, without the empty lines around it: for a reachable address its
// heading in bold, then one marked line per service; for another, the heading and why, dimmed.
std::vector<std::string> host_check_lines(std::span<const core::HostCheckRow> rows);

inline constexpr std::string_view kSomeServicesDoNotAnswerText =
    "some services do not answer on an address this hub advertises";

}  // namespace zimbrel::cli
