#pragma once

// The contract of one service of a hub.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/collect.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The contract of one host: from the hub's collected contracts, else for the enabled identity
// server its image's description (never cached), else none. Fails when an image could not be asked.
std::expected<std::optional<records::Description>, ContractUnknown> service_contract(
    const std::filesystem::path& folder, const records::HubConfig& config, std::string_view host,
    const DescribeImages& describe);

// The hosts whose jobs `job list` shows when no service is named: every enabled service that names
// an image, in the service order, then the identity server when it is enabled.
std::vector<std::string> job_list_services(const records::HubConfig& config);

}  // namespace zimbrel::core
