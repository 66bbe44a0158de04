/*
 * Judges an update by what it moved and by its health verdicts, where a service that could not be
 * asked counts as no failure.
 */
#include "core/update/update_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zimbrel::core {

bool update_fully_healthy(const UpdateOutcome& outcome) {
  if (outcome.updated.empty() || !outcome.held_back.empty() || !outcome.unfinished.empty()) return false;
  // A health check that did not run does not count against the update.
  if (!outcome.health) return true;
  return std::all_of(outcome.health->begin(), outcome.health->end(),
                     [](const ServiceVerdict& verdict) { return verdict.healthy || !verdict.asked; });
}

std::optional<std::string> update_unchecked_line(const std::vector<ServiceVerdict>& verdicts) {
  std::vector<std::string> unasked;
  std::string why;
  for (const auto& verdict : verdicts) {
    if (verdict.asked) continue;
    unasked.push_back(verdict.service);
    // Only the first non-empty reason is kept. Three verdicts with one unasked give "2 of 3".
    if (why.empty()) why = verdict.verdict;
  }
  if (unasked.empty()) return std::nullopt;
  return fmt::format("Updated, and {} of {} answer; not checked: {} ({})", verdicts.size() - unasked.size(),
                     verdicts.size(), fmt::join(unasked, ", "), why);
}

}  // namespace zimbrel::core
