/*
 * Gives one error three readings: a sentence for people, the texts of its causes, and a structured
 * form for debugging. Each reading depends only on which alternative `value` holds, and wrapped
 * errors are asked for their own text instead of being described again here.
 */
#include "core/hubhealth_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// The visitor has a handler for each alternative and no catch-all, so an alternative added to
// `Value` does not compile until it gets a sentence here. A `Server` with status 503 and detail
// "busy" reads "the coordination server answered 503: busy".
std::string ReporterError::message() const {
  return std::visit(
      Overload{
          [](const NoCredentials& e) {
            return fmt::format("no hub_credentials.json in {} \u2014 has this hub been authorized?", e.folder.string());
          },
          [](const NoRefreshToken&) {
            return std::string("the hub's grant carries no refresh token, so it cannot report on its own");
          },
          [](const NoTokenEndpoint&) { return std::string("the coordination server declares no token endpoint"); },
          [](const InvalidGrant& e) {
            return fmt::format(
                "the coordination server refused the hub's refresh token ({}). Authorize the hub again \u2014 its old "
                "login was replaced or revoked.",
                e.reason);
          },
          [](const Unauthorized& e) {
            return fmt::format("the coordination server did not accept the token ({})", e.reason);
          },
          [](const Server& e) { return fmt::format("the coordination server answered {}: {}", e.status, e.detail); },
          [](const Discovery& e) { return e.error.message(); },
          [](const Transport& e) { return e.error.top(); },
          [](const State& e) { return fmt::format("could not keep the reporter's state: {}", e.error.message()); },
      },
      value);
}

// At most one `get_if` answers a non-null pointer, so the order of the tests does not matter.
// Discovery and transport errors pass on their own causes.
std::vector<std::string> ReporterError::causes() const {
  if (auto* e = std::get_if<Discovery>(&value)) return e->error.causes();
  if (auto* e = std::get_if<Transport>(&value)) return e->error.causes();
  // A plain error code has no chain beneath it, so its message becomes the single cause, although
  // `message()` already includes that text.
  if (auto* e = std::get_if<State>(&value)) return {e->error.message()};
  return {};
}

// Alternatives without fields give their bare name, and those with one field a tuple. `Discovery`
// supplies its own debug text, which goes in as it stands.
std::string ReporterError::debug_text() const {
  return std::visit(
      Overload{
          [](const NoCredentials& e) { return debug::tuple("NoCredentials", debug::of(e.folder)); },
          [](const NoRefreshToken&) { return std::string("NoRefreshToken"); },
          [](const NoTokenEndpoint&) { return std::string("NoTokenEndpoint"); },
          [](const InvalidGrant& e) { return debug::tuple("InvalidGrant", debug::of(e.reason)); },
          [](const Unauthorized& e) { return debug::tuple("Unauthorized", debug::of(e.reason)); },
          [](const Server& e) {
            // Two fields are written with their names, so status and detail stay distinguishable.
            return debug::record("Server",
                                 {{"status", debug::of(unsigned{e.status})}, {"detail", debug::of(e.detail)}});
          },
          [](const Discovery& e) { return debug::tuple("Discovery", e.error.debug_text()); },
          [](const Transport& e) { return debug::tuple("Transport", debug::of(e.error)); },
          [](const State& e) { return debug::tuple("State", debug::of(e.error)); },
      },
      value);
}

}  // namespace zimbrel::core
