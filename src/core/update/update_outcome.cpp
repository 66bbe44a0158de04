#include "core/update/update_outcome.hpp"

#include <algorithm>

namespace zimbrel::core {

bool update_fully_healthy(const UpdateOutcome& outcome) {
  if (outcome.updated.empty() || !outcome.held_back.empty() || !outcome.unfinished.empty()) return false;
  if (!outcome.health) return true;
  return std::all_of(outcome.health->begin(), outcome.health->end(),
                     [](const ServiceVerdict& verdict) { return verdict.healthy; });
}

}  // namespace zimbrel::core
