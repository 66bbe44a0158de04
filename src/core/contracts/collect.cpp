#include "core/contracts/collect.hpp"

#include "core/generate/contract_ops.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock.hpp"

namespace zimbrel::core {

DescribedServices collect_service_contracts(const std::filesystem::path& folder, const records::HubConfig& config,
                                            const DescribeImages& describe) {
  auto described = read_lock(folder).described;
  const std::vector<ServiceImage> entries = images_with_pins(folder, config);
  const std::vector<ServiceImage> stale = stale_contract_entries(entries, described);
  if (!stale.empty()) {
    std::vector<std::string> images;
    for (const auto& entry : stale) images.push_back(entry.image);
    auto answers = describe(images);
    answers.resize(stale.size());
    for (std::size_t i = 0; i < stale.size(); ++i) {
      described.insert_or_assign(stale[i].container, records::Described{stale[i].image, std::move(answers[i])});
    }
    Lock lock = read_lock(folder);
    lock.described = described;
    (void)write_lock(folder, lock);
  }
  DescribedServices contracts;
  for (auto& [container, contract] : described_entries_for_services(entries, described)) {
    contracts.emplace(std::move(container), std::move(contract));
  }
  return contracts;
}

}  // namespace zimbrel::core
