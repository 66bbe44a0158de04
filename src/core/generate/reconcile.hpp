#pragma once

// Bringing a hub's service blocks in line with what their recorded contracts now ask for, before
// the hub's files are written again, and naming what is new so that it can be provisioned.

#include <expected>
#include <string>
#include <vector>

#include "core/generate/shared.hpp"
#include "core/state/profile_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// A service waits for a key of its own, or its contract cannot be applied.
using InstanceKeyError = ProvideError;

// What the blocks gained: database names, bucket names and "secrets/{host}.{key}" files, each by
// service in service order and within a service in the order of its block.
struct NewNeeds {
  std::vector<std::string> databases;
  std::vector<std::string> buckets;
  std::vector<std::string> secrets;
  bool empty() const { return databases.empty() && buckets.empty() && secrets.empty(); }
  bool operator==(const NewNeeds&) const = default;
};

// Writes the contracts into the deployable services' blocks. On failure the configuration is as
// it was.
std::expected<NewNeeds, InstanceKeyError> reconcile_hub_config(records::HubConfig& config,
                                                               const DescribedServices& contracts);

}  // namespace zimbrel::core
