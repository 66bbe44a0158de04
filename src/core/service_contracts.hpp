#pragma once

// The contract of one service of a hub.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/contracts/collect.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The contract of one host: from the hub's collected contracts, else for the enabled identity
// server its image's description (never cached), else none.
std::optional<records::Description> service_contract(const std::filesystem::path& folder,
                                                     const records::HubConfig& config, std::string_view host,
                                                     const DescribeImages& describe);

}  // namespace zimbrel::core
