/*
 * Turns the hub's and the app's authorization errors into text in three ways: a sentence for the
 * user, a list of underlying causes, and a debug form. Both classes share one set of templates
 * that work on the variant they hold, and the sentences that differ between them come from a
 * `Words` table. A new alternative in either variant stops `message_of` and `debug_of` from
 * compiling until it gets a handler, but `causes_of` accepts it silently and returns an empty
 * list.
 */
#include "core/connect/authorize_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {
namespace {

using namespace authorization;

// `refused` is a fmt pattern that gets one argument, the reason; the other texts are copied as
// they stand, so braces in them would have no special meaning.
struct Words {
  const char* refused;
  const char* no_device_code;
  const char* declined;
  const char* timed_out;
};

// Both tables are filled by position, in the order refused, no device code, declined, timed out.
// All four are `const char*`, so swapped entries would still compile.
constexpr Words kHub{"The coordination server refused the hub manifest ({}).",
                     "The coordination server staged the hub but returned no device code.", "The hub was declined.",
                     "Timed out waiting for the hub to be accepted."};
constexpr Words kApp{"The coordination server refused the app manifest ({}).",
                     "The coordination server took the app manifest but returned no device code.",
                     "The app was declined.", "Timed out waiting for the app to be accepted."};

// A template, so that one set of handlers serves both error classes; a handler for an alternative
// that a variant doesn't have is simply not picked. `fmt::runtime` is needed because the pattern
// is chosen at run time, which also means that a wrong placeholder shows up as an exception during
// formatting and not as a compile error.
template <class Value>
std::string message_of(const Value& value, const Words& words) {
  return std::visit(
      Overload{
          [](const Server& e) { return e.error.message(); },
          [&](const Refused& e) { return fmt::format(fmt::runtime(words.refused), e.reason); },
          [&](const NoDeviceCode&) { return std::string(words.no_device_code); },
          [&](const Declined&) { return std::string(words.declined); },
          [](const Expired&) { return std::string("The authorization expired before anyone accepted it."); },
          [&](const TimedOut&) { return std::string(words.timed_out); },
          [](const Cancelled&) { return std::string("Cancelled."); },
          [](const TokenEndpoint& e) { return fmt::format("The token endpoint answered {}: {}", e.status, e.reason); },
          [](const NoJwksUrl&) {
            return std::string(
                "The coordination server returned a grant with no JWKS URL; the hub's services would trust nothing.");
          },
          [](const NoRefreshToken& e) {
            // `fields` is put in unchanged. The list from `grant_credential_flags` suits it, as it
            // reads "nothing" when no credentials came and so still completes the sentence.
            return fmt::format(
                "The coordination server accepted the app but returned no refresh token, so the container would "
                "have nothing to renew its access with. It answered with: {}",
                e.fields);
          },
          [](const Transport& e) { return e.error.top(); },
      },
      value);
}

// Only these two alternatives wrap another error that has causes of its own. For `Transport` the
// message shows just the top of the wrapped error, and the rest is found here. `std::get_if` by
// type compiles only if the variant holds that type exactly once, so both error classes must keep
// `Server` and `Transport`.
template <class Value>
std::vector<std::string> causes_of(const Value& value) {
  if (auto* e = std::get_if<Server>(&value)) return e->error.causes();
  if (auto* e = std::get_if<Transport>(&value)) return e->error.causes();
  return {};
}

// Alternatives without data print as their bare name; the others add their fields. The hub and app
// forms of the same alternative look alike here, since no word table is involved.
template <class Value>
std::string debug_of(const Value& value) {
  return std::visit(
      Overload{
          [](const Server& e) { return debug::tuple("Server", e.error.debug_text()); },
          [](const Refused& e) { return debug::tuple("Refused", debug::of(e.reason)); },
          [](const NoDeviceCode&) { return std::string("NoDeviceCode"); },
          [](const Declined&) { return std::string("Declined"); },
          [](const Expired&) { return std::string("Expired"); },
          [](const TimedOut&) { return std::string("TimedOut"); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const TokenEndpoint& e) {
            // The braces allow only a conversion that cannot lose value, so changing `status` to a
            // signed or wider type would fail to compile here.
            return debug::record("TokenEndpoint",
                                 {{"status", debug::of(unsigned{e.status})}, {"reason", debug::of(e.reason)}});
          },
          [](const NoJwksUrl&) { return std::string("NoJwksUrl"); },
          [](const NoRefreshToken& e) { return debug::record("NoRefreshToken", {{"fields", debug::of(e.fields)}}); },
          [](const Transport& e) { return debug::tuple("Transport", debug::of(e.error)); },
      },
      value);
}

}  // namespace

// The word table passed to `message_of` is the only thing that sets these three apart from the
// app's three below.
std::string HubAuthorizationError::message() const { return message_of(value, kHub); }
std::vector<std::string> HubAuthorizationError::causes() const { return causes_of(value); }
std::string HubAuthorizationError::debug_text() const { return debug_of(value); }

std::string AppAuthorizationError::message() const { return message_of(value, kApp); }
std::vector<std::string> AppAuthorizationError::causes() const { return causes_of(value); }
std::string AppAuthorizationError::debug_text() const { return debug_of(value); }

}  // namespace zimbrel::core
