/*
 * Turns a failed deregistration into a sentence for the user, a debug form that names the failure,
 * and a yes or no on whether this machine is at fault. Both texts visit the variant with one
 * lambda for each alternative, so an alternative added without its lambda does not compile. Errors
 * nested from discovery, the HTTP client or the system supply their own wording, which is wrapped
 * or passed on here.
 */
#include "core/bringup/deregister_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// Four of the twelve alternatives count as local. The others answer false, Discovery and Transport
// among them, even when no server was ever reached. Unlike the visits below, this list is not
// checked by the compiler: a new alternative is silently not local until it is added here.
bool HubLoginError::is_local() const {
  return std::holds_alternative<LoginNotPutBack>(value) || std::holds_alternative<Docker>(value) ||
         std::holds_alternative<KeepLogin>(value) || std::holds_alternative<CredentialsUnreadable>(value);
}

std::string HubLoginError::message() const {
  return std::visit(
      Overload{
          [](const NoAnswer& e) { return fmt::format("the coordination server at {} did not answer", e.server); },
          [](const NoTokenEndpoint&) { return std::string("the coordination server declares no token endpoint"); },
          [](const CannotRemoveHubs& e) {
            return fmt::format("this coordination server cannot remove hubs yet ({})", e.detail);
          },
          [](const LoginRefused& e) {
            return fmt::format("the coordination server refused the hub's login ({}) \u2014 it was replaced, revoked, "
                               "or the hub is already gone there",
                               e.detail);
          },
          [](const TokenRejected& e) {
            return fmt::format("the coordination server did not accept the hub's token ({})", e.detail);
          },
          [](const ServerAnswer& e) { return fmt::format("the coordination server answered {}: {}", e.status, e.detail); },
          [](const LoginNotPutBack& e) {
            // The arguments go in the order of the sentence, the error first and then the place,
            // which is the reverse of the struct's fields. Both are strings, so a swap would
            // compile and send the user to the wrong place for the login.
            return fmt::format("the hub's login was renewed but could not be put back into the reporter's volume ({}). "
                               "It is kept in {}, and the reporter was left stopped: started now, it would use a "
                               "login the server has already replaced. Run the delete again.",
                               e.error, e.kept_in);
          },
          [](const Docker& e) { return fmt::format("docker could not be used to reach the hub's login: {}", e.text); },
          [](const Discovery& e) { return e.error.message(); },
          [](const Transport& e) { return e.error.top(); },
          [](const KeepLogin& e) { return fmt::format("could not keep the hub's login: {}", e.error.message()); },
          [](const CredentialsUnreadable& e) { return fmt::format("{} cannot be read ({})", e.path, e.reason); },
      },
      value);
}

// An alternative with one field is shown as a tuple, one with two as a record, so that the two
// values can be told apart by name.
std::string HubLoginError::debug_text() const {
  return std::visit(
      Overload{
          [](const NoAnswer& e) { return debug::tuple("NoAnswer", debug::of(e.server)); },
          [](const NoTokenEndpoint&) { return std::string("NoTokenEndpoint"); },
          [](const CannotRemoveHubs& e) { return debug::tuple("CannotRemoveHubs", debug::of(e.detail)); },
          [](const LoginRefused& e) { return debug::tuple("LoginRefused", debug::of(e.detail)); },
          [](const TokenRejected& e) { return debug::tuple("TokenRejected", debug::of(e.detail)); },
          [](const ServerAnswer& e) {
            // The braces widen the 16-bit status to unsigned, a conversion that cannot lose a
            // value.
            return debug::record("ServerAnswer", {{"status", debug::of(unsigned{e.status})},
                                                  {"detail", debug::of(e.detail)}});
          },
          [](const LoginNotPutBack& e) {
            return debug::record("LoginNotPutBack", {{"kept_in", debug::of(e.kept_in)}, {"error", debug::of(e.error)}});
          },
          [](const Docker& e) { return debug::tuple("Docker", debug::of(e.text)); },
          [](const Discovery& e) { return debug::tuple("Discovery", debug::of(e.error)); },
          [](const Transport& e) { return debug::tuple("Transport", debug::of(e.error)); },
          [](const KeepLogin& e) { return debug::tuple("KeepLogin", debug::of(e.error)); },
          [](const CredentialsUnreadable& e) {
            return debug::record("CredentialsUnreadable", {{"path", debug::of(e.path)}, {"reason", debug::of(e.reason)}});
          },
      },
      value);
}

}  // namespace zimbrel::core
