/*
 * Sends the two kinds of POST a device authorization needs and sorts what comes back. The first
 * carries the JSON request for a grant and returns the answer for its caller to judge; the second
 * asks the token endpoint once and reduces the answer to an Outcome, on which the polling loop
 * goes on or ends.
 */
#include "core/connect/token_poll.hpp"

#include <algorithm>

#include "platform/process_text.hpp"

namespace zimbrel::core {

std::expected<AuthorizationAnswer, AuthorizationFailure> post_authorization_request(const std::string& endpoint,
                                                                                    std::string body,
                                                                                    std::stop_token stop,
                                                                                    const CoordinationOptions& options) {
  auto client = coordination_client(options);
  if (!client) return std::unexpected(authorization::Transport{platform::ErrorChain(client.error().text())});
  auto post = platform::HttpRequest::post(endpoint, std::move(body));
  post.header("Content-Type", "application/json").header("Accept", "application/json");
  auto answer = client->send(post, stop);
  if (!answer) {
    if (answer.error().kind == platform::HttpError::Kind::cancelled) return std::unexpected(authorization::Cancelled{});
    return std::unexpected(authorization::Transport{platform::ErrorChain(answer.error().text())});
  }
  // An HTTP error status is still an answer, not a failure: `success` carries it to the caller,
  // which may find the server's reason in the body.
  return AuthorizationAnswer{answer->status, answer->success(), answer_json(answer->body)};
}

namespace token_poll {

Outcome ask(const Grant& grant, std::chrono::steady_clock::time_point deadline, std::stop_token stop,
            const CoordinationOptions& options, const PollTimer& timer) {
  // No request outlives the deadline by more than a second.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - timer.now());
  // The time left caps the options' time-out, but never below a second, as it may be almost
  // nothing or negative. With a 30-second time-out, 12 seconds left give 12, and 200 milliseconds
  // left give 1 second.
  const auto timeout = std::min(options.request_timeout, std::max(left, std::chrono::milliseconds(1000)));
  auto client = coordination_client(options, timeout);
  if (!client) return authorization::Transport{platform::ErrorChain(client.error().text())};
  auto request = platform::HttpRequest::post(grant.token_endpoint,
                                             form_body({{"grant_type", kDeviceCodeGrantType},
                                                        {"device_code", grant.device_code},
                                                        {"client_id", grant.client_id}}));
  request.header("Accept", "application/json").header("Content-Type", "application/x-www-form-urlencoded");
  auto answer = client->send(request, stop);
  if (!answer) {
    // The token is checked as well as the error's kind, so a request that failed in another way
    // after a stop still counts as cancelled.
    if (answer.error().kind == platform::HttpError::Kind::cancelled || stop.stop_requested())
      return authorization::Cancelled{};
    // A time-out before the deadline comes from the options' own limit and is reported as a
    // transport error.
    if (answer.error().timed_out() && timer.now() >= deadline) return authorization::TimedOut{};
    return authorization::Transport{platform::ErrorChain(answer.error().text())};
  }
  nlohmann::json body = answer_json(answer->body);
  if (answer->success()) return Accepted{answer->status, std::move(body)};
  // Pending and SlowDown arrive as error answers, yet they keep the polling going. A code not
  // listed here falls through to TokenEndpoint, which ends it.
  if (const std::string* error = oauth_string_member(body, "error")) {
    if (*error == "authorization_pending") return Pending{};
    if (*error == "slow_down") return SlowDown{};
    if (*error == "access_denied") return authorization::Declined{};
    if (*error == "expired_token") return authorization::Expired{};
  }
  // The most telling text wins: the server's description, then its error code, then the target of
  // a redirect, then a fixed phrase.
  std::string reason;
  if (const std::string* description = oauth_string_member(body, "error_description")) {
    reason = *description;
  } else if (const std::string* error = oauth_string_member(body, "error")) {
    reason = *error;
  } else if (const auto location = answer->header("Location");
             answer->status >= 300 && answer->status <= 399 && location) {
    reason = "it sent the request on to " + *location + ", which Zimbrel does not follow with a device code";
  } else {
    reason = "no reason given";
  }
  // The reason can hold text the server chose, so it passes through printable_text before it is
  // stored.
  return authorization::TokenEndpoint{answer->status, platform::printable_text(reason)};
}

}  // namespace token_poll
}  // namespace zimbrel::core
