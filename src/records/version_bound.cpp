/*
 * Orders versions through one three-way comparison that the four ordering tests share; the prefix
 * test stands apart.
 */
#include "records/version_bound.hpp"

#include <algorithm>
#include <compare>

namespace zimbrel::records {

namespace {

// A missing part is not taken as zero: {1, 4} is below {1, 4, 0}.
std::strong_ordering compare(VersionParts v, VersionParts b) noexcept {
  return std::lexicographical_compare_three_way(v.begin(), v.end(), b.begin(), b.end());
}

}  // namespace

bool version_at_least(VersionParts v, VersionParts b) noexcept { return compare(v, b) >= 0; }
bool version_at_most(VersionParts v, VersionParts b) noexcept { return compare(v, b) <= 0; }
bool version_above(VersionParts v, VersionParts b) noexcept { return compare(v, b) > 0; }
bool version_below(VersionParts v, VersionParts b) noexcept { return compare(v, b) < 0; }

bool version_has_prefix(VersionParts v, VersionParts b) noexcept {
  // The size test comes first because std::equal reads b.size() parts of v.
  return v.size() >= b.size() && std::equal(b.begin(), b.end(), v.begin());
}

}  // namespace zimbrel::records
