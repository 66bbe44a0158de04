#pragma once

// Looking a hub's service blocks up by name in tests.

#include <gtest/gtest.h>

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/hub_config.hpp"

namespace zimbrel::testing {

// The block of `name` in `services` (a ServiceMap, const or not). A missing service fails the
// running test and throws std::out_of_range naming it, so no caller goes on without a block.
template <class Services>
  requires std::same_as<std::remove_const_t<Services>, records::ServiceMap>
auto& service_block(Services& services, std::string_view name) {
  const auto found = services.find(name);
  if (found == services.end()) {
    const std::string problem = "no service called `" + std::string(name) + "`";
    ADD_FAILURE() << problem;
    throw std::out_of_range(problem);
  }
  return found->second;
}

}  // namespace zimbrel::testing
