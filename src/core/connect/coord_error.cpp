/*
 * Turns a failed `coord create` into text in three forms: the message for the user, the list of
 * causes below it, and a debug form. Each form is chosen by the alternative that `value` holds,
 * and building it changes nothing.
 */
#include "core/connect/coord_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// The visit needs a lambda for each alternative, so one added to Value stops the build here until
// it has a text.
std::string CoordCreateError::message() const {
  return std::visit(
      Overload{
          [](const NotImplemented&) {
            return std::string(
                "Zimbrel cannot generate a coordination server on its own yet.\n\n"
                "It can generate a hub that runs one: `zimbrel hub create --server local` writes a stack with its own "
                "coordination server, which nobody has to accept and which needs no network.\n\n"
                "What is missing for a coordination server that *other* hubs authorize against is the account "
                "frontend \u2014 the page somebody opens to accept a hub. Ostel expects it at the root of its address, "
                "and which image serves it is not known here.\n\n"
                "Until then, point hubs at a coordination server you already run with `zimbrel hub create --server "
                "<address>`.");
          },
          [](const Folder& e) { return e.message; },
          [](const Write& e) { return fmt::format("Could not write the deployment: {}", e.error.message()); },
      },
      value);
}

// Only a failed write has a cause: the text of its error code, which message() also puts after its
// own prefix. The other two alternatives give an empty list.
std::vector<std::string> CoordCreateError::causes() const {
  if (auto* e = std::get_if<Write>(&value)) return {e->error.message()};
  return {};
}

std::string CoordCreateError::debug_text() const {
  return std::visit(Overload{
                        [](const NotImplemented&) { return std::string("NotImplemented"); },
                        [](const Folder& e) { return debug::tuple("Folder", debug::of(e.message)); },
                        [](const Write& e) { return debug::tuple("Write", debug::of(e.error)); },
                    },
                    value);
}

}  // namespace zimbrel::core
