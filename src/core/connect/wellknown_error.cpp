/*
 * Turns a DiscoveryError into text in three forms, each chosen by the alternative that `value`
 * holds. message() makes one sentence for the user and takes just the top of an error chain;
 * causes() gives the texts of that chain for the two alternatives that carry one; debug_text()
 * writes the alternative's name with its fields. None of them changes the error, so they can be
 * called in any order.
 */
#include "core/connect/wellknown_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {
// std::visit needs a handler for each alternative of Value, so adding one stops this function and
// debug_text() from compiling until both handle it. causes() tests by hand and would return an
// empty list for it.
std::string DiscoveryError::message() const {
  return std::visit(
      Overload{
          [](const Unreachable& e) { return fmt::format("Could not reach {}: {}", e.server, e.source.top()); },
          [](const NotPlenn& e) {
            return fmt::format("{} answered {}. Is that a Molvane coordination server?", e.url, e.status);
          },
          [](const NoHubAuthorization& e) {
            return fmt::format(
                "{} does not offer hub authorization. It is either an older coordination server or not one at all.",
                e.server);
          },
          [](const NoAppAuthorization& e) {
            return fmt::format(
                "{} declares no device endpoint for apps, so a plugin engine cannot ask to be let in. Its "
                "well-known document lists: {}",
                e.server, e.declared);
          },
          [](const Malformed& e) {
            return fmt::format("{} did not answer with a well-known document: {}", e.url, e.source.top());
          },
          [](const UnsafeEndpoint& e) {
            switch (e.problem) {
              case EndpointProblem::NotWebAddress:
                return fmt::format("{} names \"{}\" as its {}, which is not an http or https address; nothing was "
                                   "sent there.",
                                   e.server, e.url, e.what);
              case EndpointProblem::NotHttps:
                return fmt::format("{} names {} as its {}, which is plain http: codes and tokens go over http only "
                                   "to this machine or to a server given as http. Nothing was sent there.",
                                   e.server, e.url, e.what);
              // Leaves the switch for the return after it, which keeps a return on each path
              // through the lambda.
              case EndpointProblem::OtherOrigin:
                break;
            }
            return fmt::format("{} names {} as its {}, which is not on the server's own address ({}); nothing was "
                               "sent there.",
                               e.server, e.url, e.what, e.origin);
          },
      },
      value);
}

std::vector<std::string> DiscoveryError::causes() const {
  // std::get_if gives null unless `value` holds the named type, so at most one of these two tests
  // succeeds and the other alternatives reach the empty list.
  if (auto* e = std::get_if<Unreachable>(&value)) return chain_texts(e->source);
  if (auto* e = std::get_if<Malformed>(&value)) return chain_texts(e->source);
  return {};
}

std::string DiscoveryError::debug_text() const {
  return std::visit(
      Overload{
          [](const Unreachable& e) {
            return debug::record("Unreachable", {{"server", debug::of(e.server)}, {"source", debug::of(e.source)}});
          },
          [](const NotPlenn& e) {
            // The braces widen the 16-bit status to unsigned and would not compile if the
            // conversion could lose a value.
            return debug::record("NotPlenn", {{"url", debug::of(e.url)}, {"status", debug::of(unsigned{e.status})}});
          },
          [](const NoHubAuthorization& e) { return debug::record("NoHubAuthorization", {{"server", debug::of(e.server)}}); },
          [](const NoAppAuthorization& e) {
            return debug::record("NoAppAuthorization",
                                 {{"server", debug::of(e.server)}, {"declared", debug::of(e.declared)}});
          },
          [](const Malformed& e) {
            return debug::record("Malformed", {{"url", debug::of(e.url)}, {"source", debug::of(e.source)}});
          },
          [](const UnsafeEndpoint& e) {
            // Indexed by the enumerator's number, so the names must stay in the order of
            // EndpointProblem: NotHttps is 1 and picks the second entry. A new enumerator needs
            // its name added here at the same position.
            constexpr const char* kProblems[] = {"NotWebAddress", "NotHttps", "OtherOrigin"};
            return debug::record("UnsafeEndpoint", {{"server", debug::of(e.server)},
                                                    {"what", debug::of(e.what)},
                                                    {"url", debug::of(e.url)},
                                                    {"problem", kProblems[static_cast<int>(e.problem)]},
                                                    {"origin", debug::of(e.origin)}});
          },
      },
      value);
}

}  // namespace zimbrel::core
