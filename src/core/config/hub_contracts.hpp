#pragma once

// Applying what services' images say of themselves (their contracts) to a hub's configuration:
// databases, buckets, secrets and keys of each block, and the checks that go with them.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/hub_rules.hpp"
#include "platform/random.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The contract each service's image gave, by the service's container host.
using ContractsByHost = std::map<std::string, records::Description, std::less<>>;

// A bucket that a contract's storage need would name, and that the object storage cannot hold.
struct BucketNameError {
  std::string service;  // the service's host
  std::string purpose;  // the storage need
  std::string bucket;   // the name it would make

  std::string message() const;
  std::string debug_text() const;
  bool operator==(const BucketNameError&) const = default;
};

// Applies a contract to its block: identifier, source, health path, Redis and admin needs, and the
// databases, buckets, secrets and instance key it asks for (existing ones stay). Answers whether
// the block changed. A storage need that would make an invalid bucket name refuses the contract
// and leaves the block as it was.
std::expected<bool, BucketNameError> apply_contract_to_block(
    ServiceBlock& block, const records::Description& contract,
    platform::RandomSource& random = platform::system_random());

// Applies each deployable service's contract, then adds the media server when the live media
// service runs and the hub has none. Answers whether anything changed.
std::expected<bool, BucketNameError> apply_contracts_to_services(
    HubConfig& config, const ContractsByHost& contracts, platform::RandomSource& random = platform::system_random());

// The first database that the contracts ask for and that cannot be made: a key given twice, a name
// that is not plain or too long, or a name another owner already holds.
std::optional<DatabaseNameError> find_database_name_clash(const HubConfig& config, const ContractsByHost& contracts);

// The first named service without an instance key pair whose contract asks for one; nothing on a
// mesh-only hub (its mesh block enabled and `mesh_only`).
std::optional<ServiceName> first_service_missing_instance_key(const HubConfig& config,
                                                              std::span<const ServiceName> names,
                                                              const ContractsByHost& contracts);

// Whether a contract ties its service to the task service: "tarrow" among its peers, or an
// endpoint "tarrow_hook". Names compare byte for byte.
bool uses_task_service(const records::Description& contract);
// The same for the contract of a service, found by its host; false when it has none.
bool service_uses_task_service(const HubConfig& config, std::string_view name, const ContractsByHost& contracts);

}  // namespace zimbrel::core
