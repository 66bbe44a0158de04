#include "core/engine/engine_failures.hpp"

#include <array>

namespace zimbrel::core {

namespace {

// How Docker says its address pools are used up: since 20.10, and before.
constexpr std::array<std::string_view, 2> kNoAddressPoolMessages = {
    "could not find an available, non-overlapping IPv4 address pool among the defaults",
    "all predefined address pools have been fully subnetted",
};

}  // namespace

std::optional<std::string> engine_failure_cause(std::string_view said) {
  for (const std::string_view message : kNoAddressPoolMessages) {
    if (said.find(message) != std::string_view::npos) return std::string(kNoAddressPoolLeft);
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
