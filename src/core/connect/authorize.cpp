/*
 * Carries a hub through the same two stages as an app, on the same shared helpers:
 * `request_hub_grant` obtains a grant, and `poll_hub_token` polls with it until an envelope
 * arrives. What is particular to hubs sits in the small functions passed to those helpers. The
 * request must be answered with an explicit "granted", and an envelope counts only if it yields a
 * JWKS address.
 */
#include "core/connect/authorize.hpp"

#include <utility>

#include "core/state/credentials.hpp"

namespace zimbrel::core {

namespace {

using Error = HubAuthorizationError;

std::unexpected<Error> fail(Error::Value value) { return std::unexpected(Error{std::move(value)}); }

// Both a successful answer and the exact status are needed. A success whose body says "pending",
// or has no status at all, is not granted. The null test must stay ahead of the dereference.
bool granted(const AuthorizationAnswer& answer) {
  const std::string* status = oauth_string_member(answer.body, "status");
  return answer.success && status != nullptr && *status == "granted";
}

}  // namespace

std::expected<HubGrant, HubAuthorizationError> request_hub_grant(std::string_view server,
                                                                 const records::HubAuthorizationRequest& request,
                                                                 std::stop_token stop,
                                                                 const CoordinationOptions& options) {
  // There is a single endpoint member and no fallback to others. The error repeats the server
  // address just as the caller gave it, where the app's version normalizes it.
  const auto endpoint_of = [server](const WellKnownPlenn& document) -> std::expected<std::string, Error> {
    if (document.hub_authorization_endpoint) return *document.hub_authorization_endpoint;
    return fail(Error::Server{DiscoveryError{DiscoveryError::NoHubAuthorization{std::string(server)}}});
  };
  const auto refused = [](const AuthorizationAnswer& answer) { return !granted(answer); };
  return request_device_grant<HubGrant, Error>(server, "hub_authorization_endpoint", endpoint_of,
                                               records::hub_authorization_request_text(request), refused,
                                               records::read_hub_grant, std::move(stop), options);
}

std::expected<records::HubEnvelope, HubAuthorizationError> poll_hub_token(const HubGrant& grant,
                                                                          GrantPollProgress progress,
                                                                          std::stop_token stop,
                                                                          const CoordinationOptions& options,
                                                                          const PollTimer& timer) {
  // Filled by position, so the order must match the members of `token_poll::Grant`.
  const token_poll::Grant polled{grant.token_endpoint, grant.device_code, grant.client_id, grant.interval,
                                 grant.expires_in};
  // `RequestFirst` sends the first request without waiting, so a hub that is already accepted gets
  // its envelope straight away.
  return token_poll::poll<records::HubEnvelope, Error>(
      polled, token_poll::Order::RequestFirst, progress, std::move(stop), options, timer,
      [](const token_poll::Accepted& accepted) -> std::expected<records::HubEnvelope, Error> {
        records::HubEnvelope envelope;
        records::ReadingError error;
        if (!records::read_hub_envelope_answer(accepted.body, envelope, error))
          return fail(Error::TokenEndpoint{accepted.status, "the envelope did not parse: " + error.to_string()});
        // Runs after the reader because it looks at the envelope that the reader has just filled.
        // The address is only tested for presence here; the caller gets the whole envelope.
        if (!grant_jwks_url(envelope)) return fail(Error::NoJwksUrl{});
        return envelope;
      });
}

}  // namespace zimbrel::core
