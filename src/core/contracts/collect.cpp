/*
 * Brings the lock's `described` records up to date and returns the contracts of the hub's
 * services. Entries whose record is stale go to `describe` in one batch; its answers are merged
 * into the records and written to the lock, and a failure is returned only after that. With
 * nothing stale, neither `describe` nor the write happens.
 */
#include "core/contracts/collect.hpp"

#include <fmt/format.h>

#include "core/generate/contract_ops.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"

namespace zimbrel::core {

std::string ContractUnknown::message() const {
  // The sentence adds its own full stop, so "timed out." is cut to "timed out" first.
  std::string_view why = failure.message();
  while (why.ends_with('.')) why.remove_suffix(1);
  return fmt::format("`{}` could not be set up: {}. Nothing was recorded for it, so the next run asks again.", host,
                     why);
}

std::expected<DescribedServices, ContractUnknown> collect_service_contracts(const std::filesystem::path& folder,
                                                                            const records::HubConfig& config,
                                                                            const DescribeImages& describe) {
  auto described = read_lock(folder).described;
  const std::vector<ServiceImage> entries = images_with_pins(folder, config);
  const std::vector<ServiceImage> stale = stale_contract_entries(entries, described);
  std::optional<ContractUnknown> unknown;
  if (!stale.empty()) {
    std::vector<std::string> images;
    for (const auto& entry : stale) images.push_back(entry.image);
    auto answers = describe(images);
    bool answered = false;
    for (std::size_t i = 0; i < stale.size(); ++i) {
      // Answers are matched to entries by position, so an entry beyond the end of a short answer
      // list counts as not asked.
      if (i >= answers.size()) {
        if (!unknown) unknown = ContractUnknown{stale[i].container, {stale[i].image, "it was not asked"}};
        continue;
      }
      if (!answers[i]) {
        // Just the first failure is kept for the caller, but the loop goes on so that later
        // answers are still recorded.
        if (!unknown) unknown = ContractUnknown{stale[i].container, std::move(answers[i].error())};
        continue;
      }
      described.insert_or_assign(stale[i].container, records::Described{stale[i].image, std::move(*answers[i])});
      answered = true;
    }
    if (answered) {
      // The lock is read again so that its other members are those on file after the images ran;
      // `described` is replaced whole.
      Lock lock = read_lock(folder);
      lock.described = described;
      (void)write_lock(folder, lock);
    }
  }
  if (unknown) return std::unexpected(std::move(*unknown));
  DescribedServices contracts;
  for (auto& [container, contract] : described_entries_for_services(entries, described)) {
    contracts.emplace(std::move(container), std::move(contract));
  }
  return contracts;
}

}  // namespace zimbrel::core
