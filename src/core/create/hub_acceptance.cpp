/*
 * Obtains a coordination server's approval for a hub by requesting a grant, publishing its address
 * and code through the progress callback, and polling until there is an answer. The grant drives
 * both the polling and the result, which pairs the received envelope with the grant's issuer.
 * Errors from either server call go back to the caller unchanged.
 */
#include "core/create/hub_acceptance.hpp"

#include <chrono>
#include <utility>

#include "core/connect/authorize.hpp"

namespace zimbrel::core {

std::expected<HubAcceptance, HubAuthorizationError> accept_hub(std::string_view server,
                                                               const records::HubAuthorizationRequest& request,
                                                               ProgressCallback<CreationEvent> progress,
                                                               const platform::CancelToken& cancel,
                                                               const CoordinationOptions& options,
                                                               const PollTimer& timer) {
  auto grant = request_hub_grant(server, request, cancel.stop_token(), options);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Must go out before polling starts, because the poll below blocks until somebody has acted on
  // this address and code.
  progress(creation::AwaitingAcceptance{grant->verification_uri_complete, grant->user_code});
  auto waiting = [&progress](std::uint64_t seconds_left, std::uint32_t) {
    progress(creation::Waiting{std::chrono::seconds(seconds_left)});
  };
  auto envelope = poll_hub_token(*grant, waiting, cancel.stop_token(), options, timer);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return HubAcceptance{std::move(*envelope), grant->issuer};
}

// The options are owned by the returned function, but the timer is captured by reference, so it
// must outlive every copy of the authorizer.
HubAuthorizer hub_authorizer(CoordinationOptions options, const PollTimer& timer) {
  return [options = std::move(options), &timer](std::string_view server, const records::HubAuthorizationRequest& request,
                                                 ProgressCallback<CreationEvent> progress,
                                                 const platform::CancelToken& cancel) {
    return accept_hub(server, request, progress, cancel, options, timer);
  };
}

}  // namespace zimbrel::core
