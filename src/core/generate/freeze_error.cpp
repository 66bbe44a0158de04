/*
 * Puts a FreezeError into words in two ways, a sentence for the user and a form for debugging that
 * names the alternative and its content. Both visit the variant with one handler for each
 * alternative, so a new alternative does not compile until both have one.
 */
#include "core/generate/freeze_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

std::string FreezeError::message() const {
  return std::visit(Overload{
                        [](const Message& e) { return e.text; },
                        [](const NoSuchService& e) { return fmt::format("this hub runs no service called `{}`", e.name); },
                        [](const NothingFrozen&) { return std::string("nothing here is frozen"); },
                        [](const Io& e) { return e.error.message(); },
                    },
                    value);
}

// NothingFrozen carries no data, so it gives the bare name; the others wrap their content in
// debug::tuple.
std::string FreezeError::debug_text() const {
  return std::visit(Overload{
                        [](const Message& e) { return debug::tuple("Message", debug::of(e.text)); },
                        [](const NoSuchService& e) { return debug::tuple("NoSuchService", debug::of(e.name)); },
                        [](const NothingFrozen&) { return std::string("NothingFrozen"); },
                        [](const Io& e) { return debug::tuple("Io", debug::of(e.error)); },
                    },
                    value);
}

}  // namespace zimbrel::core
