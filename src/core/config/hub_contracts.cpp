/*
 * Brings a hub's service blocks into line with their contracts and answers questions about those
 * contracts. apply_contracts_to_services finds contracts by each block's host, checks their bucket
 * names together, and only then lets apply_contract_to_block write. Descriptive fields are
 * overwritten, while databases, buckets, secrets and keys already present stay, so a second run
 * with the same contracts reports no change. Database names are judged apart, by
 * find_database_name_clash, because applying a contract merely skips a name that cannot be formed.
 */
#include "core/config/hub_contracts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/error_debug.hpp"
#include "core/config/secrets.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// Blanks go first and slashes after them, so "/health/" gives "health". "/", blank text and "/ht/"
// all give nothing: `ht` counts as no path of its own.
std::optional<std::string> health_path(std::string_view offered) {
  std::string_view path = platform::trim_ascii(offered);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "ht") return std::nullopt;
  return std::string(path);
}

// The first storage need of the contract whose bucket the object storage could not hold.
std::optional<BucketNameError> refused_bucket(std::string_view host, const records::Description& contract) {
  for (const std::string& purpose : contract.needs.storage) {
    // Host and purpose are joined without a separator: "blog" and "media" give "blogmedia".
    // apply_contract_to_block forms the bucket the same way, and the two must stay alike, or this
    // check would judge a name that is never used.
    std::string bucket = fmt::format("{}{}", host, purpose);
    if (!is_valid_bucket_name(bucket)) return BucketNameError{std::string(host), purpose, std::move(bucket)};
  }
  return std::nullopt;
}

// The pointer leads into `contracts` and is good only while that entry lives. Null means the host
// has no contract, which callers treat as nothing to do.
const records::Description* contract_of(const ContractsByHost& contracts, std::string_view host) {
  const auto found = contracts.find(host);
  return found == contracts.end() ? nullptr : &found->second;
}

}  // namespace

std::string BucketNameError::message() const {
  return fmt::format(
      "`{}` asks for the storage `{}`, which would be the bucket `{}`: a bucket's name is 3 to 63 lower-case letters, "
      "digits and hyphens, and starts and ends with a letter or a digit",
      service, purpose, bucket);
}

std::string BucketNameError::debug_text() const {
  return debug::record("BucketNameError",
                       {{"service", debug::of(service)}, {"purpose", debug::of(purpose)}, {"bucket", debug::of(bucket)}});
}

std::expected<bool, BucketNameError> apply_contract_to_block(ServiceBlock& block, const records::Description& contract,
                                                             platform::RandomSource& random) {
  if (auto refused = refused_bucket(block.host, contract)) return std::unexpected(std::move(*refused));
  // The whole block is compared with this copy at the end, so writing a value equal to the old one
  // does not count as a change.
  const ServiceBlock before = block;
  const records::Needs& needs = contract.needs;

  block.identifier = contract.identifier;
  block.source = contract.source;
  block.health = health_path(contract.offers.health);
  for (const std::string& key : needs.databases) {
    // A refused key is reported by the hub-wide check of database names.
    if (auto name = database_name(block.host, key); name && !block.databases.contains(key)) {
      block.databases.emplace(key, std::move(*name));
    }
  }
  // Redis and admin follow the contract in both directions: a need that is absent clears the
  // setting, and a setting of another kind is replaced.
  block.redis_config = needs.redis ? std::optional(records::Kinded{"local"}) : std::nullopt;
  block.admin_config = needs.admin ? std::optional(records::Kinded{"global"}) : std::nullopt;
  for (const std::string& purpose : needs.storage) add_bucket_if_missing(block.buckets, purpose, block.host + purpose);
  // The key pair and the secrets are drawn only where none exists, because a new draw on each run
  // would replace values already in use. A need that the contract drops does not remove them.
  if (needs.instance_key && !block.instance_key_pair) block.instance_key_pair = generate_ed25519_key_pair(random);
  for (const std::string& name : needs.secrets) {
    if (!block.secrets.contains(name)) block.secrets.emplace(name, random_urlsafe_padded_key_32(random));
  }
  return block != before;
}

std::expected<bool, BucketNameError> apply_contracts_to_services(HubConfig& config, const ContractsByHost& contracts,
                                                                 platform::RandomSource& random) {
  const std::vector<ServiceName> deployable = enabled_service_names(config);
  // Every contract is checked before any block changes, so a refusal leaves the hub as it was.
  for (ServiceName name : deployable) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    if (const auto* contract = contract_of(contracts, block.host)) {
      if (auto refused = refused_bucket(block.host, *contract)) return std::unexpected(std::move(*refused));
    }
  }
  bool changed = false;
  for (ServiceName name : deployable) {
    ServiceBlock& block = hub_service_by_name_mut(config, name);
    if (const auto* contract = contract_of(contracts, block.host)) {
      // The result can be dereferenced because the first pass checked the same hosts and needs.
      // The call stands left of `||` so that it runs even when `changed` is already true; the
      // other way round, later blocks would be skipped.
      changed = *apply_contract_to_block(block, *contract, random) || changed;
    }
  }
  const ServiceBlock* media = find_hub_service(config, "lumbry");
  // An existing livekit block is kept, so this branch draws new values once and later runs fall
  // through to `changed`.
  if (media != nullptr && media->enabled && media->image && !config.livekit) {
    config.livekit = new_livekit_block(random);
    return true;
  }
  return changed;
}

// Collects the names already held, then walks the enabled services' contracts and claims each new
// name as it goes. Two contracts can therefore clash with each other: host "a" with key "b_c" and
// host "a_b" with key "c" both form "a_b_c", and the second is reported as Taken.
std::optional<DatabaseNameError> find_database_name_clash(const HubConfig& config, const ContractsByHost& contracts) {
  std::map<std::string, std::string, std::less<>> taken;  // database name -> owner
  if (config.ostel) taken[config.ostel->db] = config.ostel->host;
  for (ServiceName name : service_entries(config)) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    for (const auto& [key, database] : block.databases) taken[database] = block.host;
  }
  for (ServiceName name : enabled_service_names(config)) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    const auto* contract = contract_of(contracts, block.host);
    if (contract == nullptr) continue;
    const std::vector<std::string>& keys = contract->needs.databases;
    for (auto key = keys.begin(); key != keys.end(); ++key) {
      // Searches only the keys before this one, so for the keys x, y, x the third finds the first
      // and is reported as Twice.
      if (std::find(keys.begin(), key, *key) != key) {
        return DatabaseNameError{DatabaseNameError::Kind::Twice, block.host, *key, {}, {}};
      }
      auto database = database_name(block.host, *key);
      if (!database) return database.error();
      // A key the block already has keeps its stored name, so the newly formed one is not claimed.
      // The name was still checked for form just above.
      if (block.databases.contains(*key)) continue;
      const auto owner = taken.find(*database);
      if (owner != taken.end() && owner->second != block.host) {
        return DatabaseNameError{DatabaseNameError::Kind::Taken, block.host, *key, *database, owner->second};
      }
      taken[*database] = block.host;
    }
  }
  return std::nullopt;
}

std::optional<ServiceName> first_service_missing_instance_key(const HubConfig& config,
                                                              std::span<const ServiceName> names,
                                                              const ContractsByHost& contracts) {
  // A mesh-only hub's services trust what the mesh vouches for: no key of theirs needs vouching.
  if (config.mesh && config.mesh->enabled && config.mesh->mesh_only) return std::nullopt;
  // The answer follows the order of `names`, and a service without a contract is passed over.
  for (ServiceName name : names) {
    const ServiceBlock& block = hub_service_by_name(config, name);
    if (block.instance_key_pair) continue;
    const auto* contract = contract_of(contracts, block.host);
    if (contract != nullptr && contract->needs.instance_key) return name;
  }
  return std::nullopt;
}

bool uses_task_service(const records::Description& contract) {
  const auto& peers = contract.needs.peers;
  return std::find(peers.begin(), peers.end(), "tarrow") != peers.end() ||
         contract.offers.endpoints.contains("tarrow_hook");
}

bool service_uses_task_service(const HubConfig& config, std::string_view name, const ContractsByHost& contracts) {
  // `name` finds the block, but contracts are keyed by host, which may differ from the name.
  const auto* contract = contract_of(contracts, hub_service_by_name(config, name).host);
  return contract != nullptr && uses_task_service(*contract);
}

}  // namespace zimbrel::core
