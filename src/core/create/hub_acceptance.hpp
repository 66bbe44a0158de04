#pragma once

// Having a hub accepted by its coordination server: the authorization request with the hub's
// manifest, the code to show, and the polling until somebody accepts or refuses the hub.

#include <expected>
#include <string_view>

#include "core/connect/authorize_error.hpp"
#include "core/connect/grant_wait.hpp"
#include "core/connect/wellknown.hpp"
#include "core/create/create_hub.hpp"
#include "core/progress.hpp"
#include "platform/cancel.hpp"
#include "records/manifest.hpp"

namespace zimbrel::core {

// Posts the request to the server, sends AwaitingAcceptance with the verification address and the
// user code, then Waiting after each pending answer, until the hub is accepted, refused, expired,
// timed out or `cancel` is cancelled.
std::expected<HubAcceptance, HubAuthorizationError> accept_hub(std::string_view server,
                                                               const records::HubAuthorizationRequest& request,
                                                               ProgressCallback<CreationEvent> progress,
                                                               const platform::CancelToken& cancel,
                                                               const CoordinationOptions& options = {},
                                                               const PollTimer& timer = system_poll_timer());

// accept_hub with these options and timer, in the form creation and re-authorization take.
HubAuthorizer hub_authorizer(CoordinationOptions options = {}, const PollTimer& timer = system_poll_timer());

}  // namespace zimbrel::core
