/*
 * Carries an app through authorization in two stages and then picks values out of the result.
 * `request_app_grant` hands the shared `request_device_grant` an endpoint chooser, a refusal test
 * and a reader; the grant it returns is what `poll_app_token` polls with until an envelope
 * arrives. The remaining functions read that envelope or describe a discovery document for an
 * error message. Failures travel as `AppAuthorizationError` values inside `std::expected`.
 */
#include "core/connect/app_authorization.hpp"

#include <algorithm>
#include <vector>

#include "core/state/credentials.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

using Error = AppAuthorizationError;

std::unexpected<Error> fail(Error::Value value) { return std::unexpected(Error{std::move(value)}); }

// Takes the names by value so it can sort its own copy; the sorting makes the text independent of
// the order in which names were collected. "scope" and "client_id" give "client_id, scope".
std::string joined_or_nothing(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (names.empty()) return "nothing";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::optional<std::string> app_device_endpoint(const WellKnownPlenn& document) {
  if (document.device_authorization_endpoint) return document.device_authorization_endpoint;
  for (const char* key : {"app_authorization_endpoint", "device_endpoint", "claim_endpoint"}) {
    if (auto text = document.extra_text(key)) return text;
  }
  return std::nullopt;
}

// `request_app_grant` asks for this only after `app_device_endpoint` has found nothing, which is
// why `device_authorization_endpoint` is not among the names. The undeclared keys are the server's
// own text, so the list passes through `printable_text` before it goes into an error.
std::string declared_endpoints(const WellKnownPlenn& document) {
  std::vector<std::string> names;
  for (const auto& [key, value] : document.extra) names.push_back(key);
  if (document.token_endpoint) names.emplace_back("token_endpoint");
  if (document.hub_authorization_endpoint) names.emplace_back("hub_authorization_endpoint");
  return platform::printable_text(joined_or_nothing(std::move(names)));
}

std::expected<AppGrant, AppAuthorizationError> request_app_grant(std::string_view server,
                                                                 const records::AppAuthorizationRequest& request,
                                                                 std::stop_token stop,
                                                                 const CoordinationOptions& options) {
  // Captures the view and not a copy of the text, so the caller's `server` must stay valid until
  // `request_device_grant` returns.
  const auto endpoint_of = [server](const WellKnownPlenn& document) -> std::expected<std::string, Error> {
    if (auto endpoint = app_device_endpoint(document)) return *endpoint;
    return fail(Error::Server{DiscoveryError{
        DiscoveryError::NoAppAuthorization{normalize_server_url(server), declared_endpoints(document)}}});
  };
  // The server refuses with a failed status or with "status": "error".
  const auto refused = [](const AuthorizationAnswer& answer) {
    // The pointer is null when there is no such string, and that alone does not refuse: a
    // successful answer without a status goes on to the grant reader. The hub's request is
    // stricter and wants "granted".
    const std::string* status = oauth_string_member(answer.body, "status");
    return !answer.success || (status != nullptr && *status == "error");
  };
  return request_device_grant<AppGrant, Error>(server, "device_authorization_endpoint", endpoint_of,
                                               records::app_authorization_request_text(request), refused,
                                               records::read_app_grant, std::move(stop), options);
}

std::expected<AppEnvelope, AppAuthorizationError> poll_app_token(const AppGrant& grant, GrantPollProgress progress,
                                                                 std::stop_token stop,
                                                                 const CoordinationOptions& options,
                                                                 const PollTimer& timer) {
  // The fields are filled by position, so their order must follow the declaration of
  // `token_poll::Grant`.
  const token_poll::Grant polled{grant.token_endpoint, grant.device_code, grant.client_id, grant.interval,
                                 grant.expires_in};
  // With `WaitFirst` an interval passes before the first request, whereas the hub's polling asks
  // at once.
  return token_poll::poll<AppEnvelope, Error>(
      polled, token_poll::Order::WaitFirst, progress, std::move(stop), options, timer,
      [](const token_poll::Accepted& accepted) -> std::expected<AppEnvelope, Error> {
        AppEnvelope envelope;
        records::ReadingError error;
        // Being accepted is not enough: a body that doesn't read as an envelope ends the polling
        // with a `TokenEndpoint` error that keeps the answer's status and the reader's reason.
        if (!records::read_app_envelope_answer(accepted.body, envelope, error))
          return fail(Error::TokenEndpoint{accepted.status, "the envelope did not parse: " + error.to_string()});
        return envelope;
      });
}

// Collects names and never values, so a message can tell what came back without printing a token.
// `access_token` and `client_id` are plain strings, where empty means absent; `client_secret` and
// `scope` are optionals and are listed even when they hold an empty text.
std::string grant_credential_flags(const AppEnvelope& envelope) {
  std::vector<std::string> names;
  for (const auto& [key, value] : envelope.extra) names.push_back(key);
  if (!envelope.access_token.empty()) names.emplace_back("access_token");
  if (!envelope.client_id.empty()) names.emplace_back("client_id");
  if (envelope.client_secret) names.emplace_back("client_secret");
  if (envelope.scope) names.emplace_back("scope");
  return platform::printable_text(joined_or_nothing(std::move(names)));
}

std::optional<std::pair<std::string, std::optional<std::string>>> engine_grant_tokens(const AppEnvelope& envelope) {
  // The order of the tests matters, since each one makes the next dereference valid: first the
  // mesh block, then the key, then its content. A missing coordination address doesn't stop the
  // pair; it is passed on as an empty optional.
  if (!envelope.mesh || !envelope.mesh->ionscale_auth_key || envelope.mesh->ionscale_auth_key->empty())
    return std::nullopt;
  return std::pair{*envelope.mesh->ionscale_auth_key, envelope.mesh->ionscale_coord_url};
}

std::optional<std::string> engine_node_id(const AppEnvelope& envelope) {
  if (!envelope.self) return std::nullopt;
  return sanitized_node_id(*envelope.self);
}

}  // namespace zimbrel::core
