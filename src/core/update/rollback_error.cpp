/*
 * Puts a rollback error into words by visiting its variant: message() gives the sentence for a
 * reader, debug_text() the alternative's name with any payload. Both visits name each alternative
 * and have no catch-all, so adding one to the variant stops the build until both handle it.
 */
#include "core/update/rollback_error.hpp"

#include "core/error_debug.hpp"

namespace zimbrel::core {

std::string RollbackError::message() const {
  return std::visit(
      Overload{
          [](const Message& e) { return e.text; },
          [](const NoRecord&) {
            // The literal becomes a std::string because std::visit needs the same return type from
            // every lambda.
            return std::string(
                "there is no record of what this hub was running before \u2014 `hub_lock.json` is written by "
                "`zimbrel update`, so a hub that has not been updated since this existed has nothing to go back to");
          },
          [](const NothingToRollBack&) {
            return std::string("every service is already on the image it would be rolled back to");
          },
          [](const Io& e) { return e.error.message(); },
      },
      value);
}

std::string RollbackError::debug_text() const {
  return std::visit(Overload{
                        [](const Message& e) { return debug::tuple("Message", debug::of(e.text)); },
                        [](const NoRecord&) { return std::string("NoRecord"); },
                        [](const NothingToRollBack&) { return std::string("NothingToRollBack"); },
                        [](const Io& e) { return debug::tuple("Io", debug::of(e.error)); },
                    },
                    value);
}

}  // namespace zimbrel::core
