#pragma once

// A hub's authorization at a coordination server: the request that posts its manifest and reads
// back a grant, and the polling of the grant's token endpoint until somebody accepts the hub,
// refuses it, or time runs out.

#include <expected>
#include <stop_token>
#include <string_view>

#include "core/connect/authorize_error.hpp"
#include "core/connect/grant_wait.hpp"
#include "core/connect/token_poll.hpp"
#include "core/connect/wellknown.hpp"
#include "records/device_grant.hpp"
#include "records/hub_envelope.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

using records::HubGrant;

// Fetches the discovery document of `server` (as the caller holds it), checks its hub
// authorization endpoint, POSTs the request there as JSON and reads the grant. The grant's
// token endpoint must be on the server's own address; its issuer becomes the document's.
std::expected<HubGrant, HubAuthorizationError> request_hub_grant(std::string_view server,
                                                                 const records::HubAuthorizationRequest& request,
                                                                 std::stop_token stop = {},
                                                                 const CoordinationOptions& options = {});

// Polls the grant's token endpoint at once and then every interval, until the hub is accepted
// (an envelope with a JWKS address), refused, expired, timed out or cancelled. `progress` gets
// the seconds left and the pending answers so far after each pending answer.
std::expected<records::HubEnvelope, HubAuthorizationError> poll_hub_token(
    const HubGrant& grant, GrantPollProgress progress, std::stop_token stop, const CoordinationOptions& options = {},
    const PollTimer& timer = system_poll_timer());

}  // namespace zimbrel::core
