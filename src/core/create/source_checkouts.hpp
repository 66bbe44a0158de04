#pragma once

// The checkouts of services that a hub runs from their source: cloned under mounts/<host> (or a
// folder on this machine used where it is), recorded in the lock, and left alone when present.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/create/create_error.hpp"
#include "core/create/create_options.hpp"
#include "core/progress.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

// The branch a service's checkout uses, or none for the repository's default (or the image's
// commit).
using BranchForService = std::function<std::optional<std::string>(std::string_view service)>;

// Makes the checkout of every named service whose block runs from source, in the given order. The
// first failure ends the walk; checkouts made before it stay, with their lock records.
std::expected<void, CreateError> check_out_service_sources(const std::filesystem::path& folder,
                                                           const records::HubConfig& config,
                                                           std::span<const records::ServiceName> names,
                                                           const BranchForService& branch_of,
                                                           ProgressCallback<CreationEvent> progress);

}  // namespace zimbrel::core
