/*
 * Applies recorded contracts to the hub's service blocks and lists what the enabled services
 * gained by it. Two checks come first; then the contracts are applied in place and the result is
 * compared with a copy taken before. The caller gets either the new names or a single error, which
 * for waiting hosts names just the first.
 */
#include "core/generate/reconcile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_contracts.hpp"
#include "core/generate/contract_ops.hpp"

namespace zimbrel::core {

std::expected<NewNeeds, InstanceKeyError> reconcile_hub_config(records::HubConfig& config,
                                                               const DescribedServices& contracts) {
  if (auto waiting = hosts_awaiting_instance_keys(config, contracts); !waiting.empty()) {
    return std::unexpected(InstanceKeyError{InstanceKeyError::NeedsAuthorization{waiting.front()}});
  }
  if (auto problem = service_set_problem(config, contracts)) {
    return std::unexpected(InstanceKeyError{InstanceKeyError::Unacceptable{std::move(*problem)}});
  }
  // The copy serves twice: it undoes contracts that were applied only in part, and it is the base
  // of the comparison below. It must therefore be taken before the contracts are applied.
  const records::HubConfig before = config;
  if (auto applied = apply_contracts_to_services(config, contracts); !applied) {
    config = before;
    return std::unexpected(InstanceKeyError{InstanceKeyError::Unacceptable{applied.error().message() + "."}});
  }
  NewNeeds needs;
  for (const auto& name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    const records::ServiceBlock* old = find_hub_service(before, name);
    // Only keys are compared, so a database that merely changed its name under an old key is not
    // listed. With keys {a} before and {a, b} now, just b's database is new.
    for (const auto& [key, database] : block.databases) {
      if (old == nullptr || !old->databases.contains(key)) needs.databases.push_back(database);
    }
    for (const auto& [purpose, bucket] : block.buckets) {
      const bool known = old != nullptr && std::ranges::any_of(old->buckets, [&](const auto& entry) {
                           return entry.first == purpose;
                         });
      if (!known) needs.buckets.push_back(bucket.bucket_name);
    }
    for (const auto& [key, value] : block.secrets) {
      if (old == nullptr || !old->secrets.contains(key)) needs.secrets.push_back(fmt::format("secrets/{}.{}", block.host, key));
    }
  }
  return needs;
}

}  // namespace zimbrel::core
