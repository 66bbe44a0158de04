/*
 * Finds services whose engine state and lock disagree, the trace of an update that stopped
 * part-way. It first collects the containers, then narrows the configured images to unfrozen
 * entries with a pinned digest, and last compares each one's image id with its build, its prepared
 * database and its running state. A service is reported once, under the first reason that fits.
 */
#include "core/update/interrupted.hpp"

#include <fmt/format.h>

#include <set>

#include "core/contracts/describe.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/generate/freeze.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "core/update/releases.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::expected<std::vector<LeftMidUpdate>, std::string> services_left_mid_update(const std::filesystem::path& folder,
                                                                                const records::HubConfig& config,
                                                                                EngineFacts* facts) {
  std::optional<EngineFacts> own;
  if (facts == nullptr) facts = &own.emplace(folder);
  constexpr std::string_view kQuestion = "whether an earlier update was left unfinished";
  // Asked first because its error text can be passed on; the two queries after it only tell an
  // answer from none.
  if (auto listing = facts->containers(); !listing) return std::unexpected(fmt::format("{}: {}", kQuestion, listing.error()));
  const auto listed = facts->running_services();
  const auto builds = facts->service_builds();
  if (!listed || !builds) return std::unexpected(fmt::format("{}: the hub's containers could not be listed", kQuestion));
  const std::set<std::string> running(listed->begin(), listed->end());
  const Lock lock = read_lock(folder);
  const auto frozen = frozen_services(folder);
  std::vector<ServiceImage> pinned_entries;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& entry : images_with_pins(folder, config)) {
    if (frozen.contains(entry.container)) continue;
    const auto pin = lock.pins.find(entry.container);
    // Without a pinned digest there is no build to compare against.
    if (pin == lock.pins.end() || !pin->second.digest) continue;
    pairs.emplace_back(entry.container, entry.image);
    pinned_entries.push_back(std::move(entry));
  }
  // The loop below reads `identities[i]` for `pinned_entries[i]`, so both lists must keep one
  // order.
  const auto identities = facts->images(pairs);
  std::vector<LeftMidUpdate> left;
  for (std::size_t i = 0; i < pinned_entries.size(); ++i) {
    const ServiceImage& entry = pinned_entries[i];
    if (identities[i].inspect_error) {
      return std::unexpected(fmt::format("{}: {}: {}", kQuestion, identities[i].image, *identities[i].inspect_error));
    }
    // An image that was not inspected has no id here, and its service is skipped.
    const std::optional<std::string> pinned = identities[i].inspected ? identities[i].id : std::nullopt;
    if (!pinned) continue;
    const auto build = builds->find(entry.container);
    if (build != builds->end() && build->second != *pinned) {
      left.push_back({entry.container, "runs another build than the one its lock pins"});
      continue;
    }
    if (const auto prepared = lock.prepared.find(entry.container);
        prepared != lock.prepared.end() && prepared->second != *pinned) {
      left.push_back({entry.container, "has its database prepared for another build than the one its lock pins"});
      continue;
    }
    // An empty set means the whole hub is down, which says nothing about one service. With only
    // `a` running, a stopped `b` is reported.
    if (!running.empty() && !running.contains(entry.container)) {
      left.push_back({entry.container, "is stopped while the rest of the hub runs"});
    }
  }
  return left;
}

std::string left_mid_update_text(const std::vector<LeftMidUpdate>& left) {
  std::string text;
  for (const auto& service : left) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {}", service.service, service.why);
  }
  return text;
}

}  // namespace zimbrel::core
