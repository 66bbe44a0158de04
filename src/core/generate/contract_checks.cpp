/*
 * Compares what service images say about themselves with what a hub's configuration asks of them,
 * and turns the differences into sentences, lists and flags. Contracts are looked up by a
 * service's host, so the configuration's block links the service name, its image and the contract.
 * A host without a contract is passed over by the name and sidecar checks, and is what
 * undescribed_services collects. The last function works on digests of rendered facts instead and
 * decides a service's flag from what changed between two renderings.
 */
#include "core/generate/contract_checks.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/generate/contract_ops.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// Without an `@`, find gives npos and the whole reference comes back; `repo/app:1.2@sha256:ab`
// becomes `repo/app:1.2`.
std::string_view before_digest(std::string_view image) { return image.substr(0, image.find('@')); }

}  // namespace

std::optional<std::string> image_name_mismatches(const records::HubConfig& config,
                                                 const DescribedServices& contracts) {
  for (const auto& name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    auto contract = contracts.find(block.host);
    if (contract == contracts.end()) continue;
    if (platform::trim_ascii(contract->second.name) == name.text()) continue;
    return fmt::format(
        "`{}` would run {}, which says it is `{}` \u2014 a service runs under the name its image gives it.", block.host,
        block.image ? *block.image : std::string("no image"), contract->second.name);
  }
  return std::nullopt;
}

std::vector<std::string> undescribed_services(const records::HubConfig& config, const DescribedServices& contracts) {
  std::vector<std::string> out;
  if (config.ostel && config.ostel->enabled && !contracts.contains(config.ostel->host)) {
    out.push_back(fmt::format("`{}` ({})", config.ostel->host, config.ostel->image));
  }
  const std::vector<records::ServiceName> names = enabled_service_names(config);
  std::ranges::move(undescribed_service_lines(config, contracts, names, std::nullopt), std::back_inserter(out));
  return out;
}

DescribeOutcome classify_describe_exit(bool exited, int code, std::string output, std::string_view error_output) {
  if (exited && code == 0) return {DescribeOutcome::Described{std::move(output)}};
  std::string said(platform::trim_ascii(error_output));
  // The code counts only when the process exited by itself, so a process that was stopped is a
  // failure even if its code reads 0 or 78.
  if (exited && code == 78) return {DescribeOutcome::NothingDescribed{std::move(said)}};
  return {DescribeOutcome::Failed{std::move(said)}};
}

std::optional<std::pair<std::string, std::string>> sidecar_image_warnings(const records::HubConfig& config,
                                                                          const DescribedServices& contracts) {
  const auto& tarrow = hub_service_by_name(config, "tarrow");
  auto contract = contracts.find(tarrow.host);
  // A runner image set in the configuration is a deliberate choice, so it is not compared with the
  // contract.
  if (contract == contracts.end() || !tarrow.image || config.ricker_image) return std::nullopt;
  const auto runner = ricker_image_for_hub(config);
  if (!runner) return std::nullopt;
  for (const auto& sidecar : contract->second.sidecars) {
    if (sidecar.name != "ricker") continue;
    // The contract's template follows the main image: `{repository}-x:{tag}` with `reg/app:2.1`
    // expects `reg/app-x:2.1`.
    const std::string expected = expand_image_template(sidecar.image, *tarrow.image);
    if (before_digest(expected) == before_digest(*runner)) continue;
    return std::pair{tarrow.host, fmt::format("its image is released with `{}` beside it, but this hub would run `{}`",
                                              expected, *runner)};
  }
  return std::nullopt;
}

std::optional<bool> next_recatalogue_flag(const std::optional<records::Rendering>& previous,
                                          std::string_view hosts, std::string_view apart,
                                          std::optional<bool> current) {
  if (!previous) return current;
  // A previous rendering without a hosts digest is compared with the digest of an empty mapping,
  // so it counts as changed only if there are hosts now.
  const bool hosts_changed = previous->hosts
                                 ? *previous->hosts != hosts
                                 : hosts != sha256_hex(render_document_yaml(records::YamlNode::mapping()));
  const bool rest_unchanged = previous->apart && *previous->apart == apart;
  if (!hosts_changed) {
    if (rest_unchanged) return current;
    // Only the other facts changed: a flag that was set, even to true, drops to false, and an
    // absent one stays absent.
    return current ? std::optional<bool>(false) : std::nullopt;
  }
  if (!rest_unchanged) return false;
  // Only the hosts changed: an existing flag keeps its value, and an absent one becomes true.
  return current ? current : std::optional<bool>(true);
}

}  // namespace zimbrel::core
