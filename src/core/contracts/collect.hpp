#pragma once

// The contracts of a hub's deployable services, from the lock's `described` records, describing
// again (all at once) only the images whose reference changed since they were recorded.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contracts/describe.hpp"
#include "core/generate/shared.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Describes images all at once: one answer per image, in input order.
using DescribeImages = std::function<std::vector<DescribeAnswer>(std::span<const std::string>)>;

// A service whose image could not be asked what it is.
struct ContractUnknown {
  std::string host;
  DescribeFailure failure;
  // "`{host}` could not be set up: {why}. Nothing was recorded for it, so the next run asks again."
  std::string message() const;
};

// Host -> contract of every deployable service whose image described itself. Stale records are
// replaced by what the images answered (an image that answered without a description is recorded
// without one, so it is not run again under the same reference) and the lock is written only when
// one was replaced; a failed write is ignored. A run that got no answer is not recorded and fails
// the collection, after the answers of the others were recorded.
std::expected<DescribedServices, ContractUnknown> collect_service_contracts(const std::filesystem::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const DescribeImages& describe);

}  // namespace zimbrel::core
