/*
 * Looks up the contract of one host and lists the hosts whose jobs are shown. The lookup collects
 * the hub's contracts first and describes the identity server's image only when they hold nothing
 * for its host, so a failed collection ends the call before that image is asked.
 */
#include "core/contracts/service_contracts.hpp"

#include <span>
#include <string>

#include "core/config/hub.hpp"
#include "core/generate/lock_records.hpp"

namespace zimbrel::core {

std::expected<std::optional<records::Description>, ContractUnknown> service_contract(
    const std::filesystem::path& folder, const records::HubConfig& config, std::string_view host,
    const DescribeImages& describe) {
  auto contracts = collect_service_contracts(folder, config, describe);
  if (!contracts) return std::unexpected(std::move(contracts.error()));
  if (auto found = contracts->find(host); found != contracts->end()) return std::move(found->second);
  const auto* ostel = ostel_block_if_enabled(config);
  if (ostel == nullptr || ostel->host != host) return std::nullopt;
  // The image in the block is used only when image_with_pin_of_service gives none.
  const std::string image = image_with_pin_of_service(folder, config, host).value_or(ostel->image);
  auto results = describe(std::span<const std::string>(&image, 1));
  // No answer at all counts as no contract, while a failed answer becomes an error naming the
  // host.
  if (results.empty()) return std::nullopt;
  if (!results.front()) return std::unexpected(ContractUnknown{ostel->host, std::move(results.front().error())});
  return std::move(*results.front());
}

std::vector<std::string> job_list_services(const records::HubConfig& config) {
  std::vector<std::string> hosts;
  for (const auto& name : enabled_service_names(config)) hosts.push_back(hub_service_by_name(config, name).host);
  if (const auto* ostel = ostel_block_if_enabled(config)) hosts.push_back(ostel->host);
  return hosts;
}

}  // namespace zimbrel::core
