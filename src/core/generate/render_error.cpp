/*
 * Turns a rendering failure into text in two ways: a sentence for the user and a debug form that
 * names the failed case. Both methods visit the same variant with one lambda per alternative and
 * no catch-all, so a new alternative does not compile until each method has a case for it.
 */
#include "core/generate/render_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// Cases that carry only a message return it unchanged, so whoever creates them must supply the
// whole sentence. The others build one around the service's name: Refused with service `a` and
// answer "No key." ends in "as it is. No key.", the answer bringing its own full stop.
std::string RenderError::message() const {
  return std::visit(
      Overload{
          [](const Refused& e) { return fmt::format("`{}` cannot be configured for this hub as it is. {}", e.service, e.said); },
          [](const Failed& e) { return fmt::format("`{}`'s image failed to write its config: {}", e.service, e.said); },
          [](const NoContract& e) {
            return fmt::format(
                "`{0}` runs {1}, which does not answer the hub contract (run with no command, a service's image says "
                "what it is). A service's config is its own image's to write, so this Zimbrel runs only releases that "
                "do: update `{0}` to one.",
                e.service, e.image);
          },
          [](const Write& e) { return e.message; },
          [](const Undescribed& e) { return e.message; },
          [](const Overrides& e) {
            return fmt::format("`{}`'s overrides were not handed to its image, so nothing was run: {}", e.service,
                               e.message);
          },
          [](const Login& e) { return e.message; },
      },
      value);
}

// Cases with two fields are passed on with their field names, those with a single message as a
// bare value, so Write carries no `message` label.
std::string RenderError::debug_text() const {
  return std::visit(
      Overload{
          [](const Refused& e) {
            return debug::record("Refused", {{"service", debug::of(e.service)}, {"said", debug::of(e.said)}});
          },
          [](const Failed& e) {
            return debug::record("Failed", {{"service", debug::of(e.service)}, {"said", debug::of(e.said)}});
          },
          [](const NoContract& e) {
            return debug::record("NoContract", {{"service", debug::of(e.service)}, {"image", debug::of(e.image)}});
          },
          [](const Write& e) { return debug::tuple("Write", debug::of(e.message)); },
          [](const Undescribed& e) { return debug::tuple("Undescribed", debug::of(e.message)); },
          [](const Overrides& e) {
            return debug::record("Overrides", {{"service", debug::of(e.service)}, {"message", debug::of(e.message)}});
          },
          [](const Login& e) { return debug::tuple("Login", debug::of(e.message)); },
      },
      value);
}

}  // namespace zimbrel::core
