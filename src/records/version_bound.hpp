#pragma once

// Comparisons of a candidate version V with a bound B, each a list of numeric parts (1.4.2 is
// {1, 4, 2}). Parts compare as numbers from the left; when one list ends first it is the smaller.

#include <cstdint>
#include <span>

namespace zimbrel::records {

using VersionParts = std::span<const std::uint64_t>;

bool version_at_least(VersionParts v, VersionParts b) noexcept;  // ">="
bool version_at_most(VersionParts v, VersionParts b) noexcept;   // "<="
bool version_has_prefix(VersionParts v, VersionParts b) noexcept;  // "==": V begins with B's parts
bool version_above(VersionParts v, VersionParts b) noexcept;     // ">"
bool version_below(VersionParts v, VersionParts b) noexcept;     // "<"

}  // namespace zimbrel::records
