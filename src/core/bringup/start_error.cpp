/*
 * Turns a step error into text by visiting its variant: the bare message of whichever alternative
 * is held, or that message wrapped in the alternative's name for debugging.
 */
#include "core/bringup/start_error.hpp"

#include "core/error_debug.hpp"

namespace zimbrel::core {

std::string StepError::message() const {
  return std::visit([](const auto& e) { return e.message; }, value);
}

std::string StepError::debug_text() const {
  return std::visit(Overload{
                        [](const Refused& e) { return debug::tuple("Refused", debug::of(e.message)); },
                        [](const Compose& e) { return debug::tuple("Compose", debug::of(e.message)); },
                    },
                    value);
}

}  // namespace zimbrel::core
