#pragma once

// A plugin engine's authorization at a coordination server, as an app: the request to the
// server's device authorization endpoint, the polling of the grant, and what is taken from the
// token answer that accepts it.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/connect/authorize_error.hpp"
#include "core/connect/grant_wait.hpp"
#include "core/connect/token_poll.hpp"
#include "core/connect/wellknown.hpp"
#include "records/app_envelope.hpp"
#include "records/device_grant.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

using records::AppEnvelope;
using records::AppGrant;

// The endpoint an app asks at: `device_authorization_endpoint`, else the first of the
// undeclared members "app_authorization_endpoint", "device_endpoint", "claim_endpoint" that is a
// string; an empty string is taken as it is.
std::optional<std::string> app_device_endpoint(const WellKnownPlenn& document);

// The undeclared keys, with "token_endpoint" and "hub_authorization_endpoint" when present,
// sorted and joined by ", "; "nothing" when there are none.
std::string declared_endpoints(const WellKnownPlenn& document);

// Fetches the discovery document, checks the app endpoint, POSTs the request there as JSON and
// reads the grant (refused on a status outside 2xx or a `status` of "error"). The grant's token
// endpoint must be on the server's own address; its issuer becomes the document's.
std::expected<AppGrant, AppAuthorizationError> request_app_grant(std::string_view server,
                                                                 const records::AppAuthorizationRequest& request,
                                                                 std::stop_token stop = {},
                                                                 const CoordinationOptions& options = {});

// Waits one interval, then polls the grant's token endpoint every interval until the app is
// accepted (an envelope that reads), refused, expired, timed out or cancelled.
std::expected<AppEnvelope, AppAuthorizationError> poll_app_token(const AppGrant& grant, GrantPollProgress progress,
                                                                 std::stop_token stop,
                                                                 const CoordinationOptions& options = {},
                                                                 const PollTimer& timer = system_poll_timer());

// The credentials a token answer carried, for the message of a missing refresh token: the
// undeclared keys, "access_token" and "client_id" when not empty, "client_secret" and "scope"
// when present; sorted and joined by ", ", "nothing" when there are none.
std::string grant_credential_flags(const AppEnvelope& envelope);

// The mesh key (present and not empty) with the mesh coordination address when one came.
std::optional<std::pair<std::string, std::optional<std::string>>> engine_grant_tokens(const AppEnvelope& envelope);

// The node id made from the envelope's `self`; none without one.
std::optional<std::string> engine_node_id(const AppEnvelope& envelope);

}  // namespace zimbrel::core
