#pragma once

// The contracts of a hub's deployable services, from the lock's `described` records, describing
// again (all at once) only the images whose reference changed since they were recorded.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/generate/shared.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Describes images all at once: one answer per image, in input order; none when an image gave no
// description.
using DescribeImages = std::function<std::vector<std::optional<records::Description>>(std::span<const std::string>)>;

// Host -> contract of every deployable service whose image described itself. Stale records are
// replaced (an image that gave nothing is recorded without a description, so it is not run again
// under the same reference) and the lock is written only when one was stale; a failed write is
// ignored. Never fails.
DescribedServices collect_service_contracts(const std::filesystem::path& folder, const records::HubConfig& config,
                                            const DescribeImages& describe);

}  // namespace zimbrel::core
