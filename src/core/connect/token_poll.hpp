#pragma once

// The device-code polling that a hub's and a plugin engine's authorizations share: one token
// request and how its answer is read, and the loop around it. The two differ in their envelope
// and in whether a cycle waits before or after its request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/connect/authorize_error.hpp"
#include "core/connect/grant_wait.hpp"
#include "core/connect/wellknown.hpp"
#include "core/progress.hpp"
#include "records/json_reader.hpp"

namespace zimbrel::core {

// What a POST of an authorization request came to: the answer with its body read as JSON, or the
// variant that ends the authorization.
struct AuthorizationAnswer {
  std::uint16_t status;
  bool success;
  nlohmann::json body;  // null when the body was empty or not JSON
};
using AuthorizationFailure = std::variant<authorization::Cancelled, authorization::Transport>;

// POSTs `body` as JSON with "Accept: application/json", bounded by the options' time-out and
// ended by the stop token.
std::expected<AuthorizationAnswer, AuthorizationFailure> post_authorization_request(const std::string& endpoint,
                                                                                    std::string body,
                                                                                    std::stop_token stop,
                                                                                    const CoordinationOptions& options);

// Asks the server for a device grant: its discovery document, the endpoint `endpoint_of` picks
// from it (or the error that it has none), checked against the server, then the POST of `body`.
// An answer that `refused` holds a refusal ends it with the server's reason; `read` reads the
// grant, which needs a device code and a token endpoint of the server's own. The grant's issuer
// is the document's.
template <class Grant, class Error, class EndpointOf, class Refused, class Read>
std::expected<Grant, Error> request_device_grant(std::string_view server, std::string_view endpoint_name,
                                                 EndpointOf&& endpoint_of, std::string body, Refused&& refused,
                                                 Read&& read, std::stop_token stop,
                                                 const CoordinationOptions& options) {
  const auto fail = [](auto variant) { return std::unexpected(Error{std::move(variant)}); };
  auto document = fetch_well_known(server, stop, options);
  if (!document) {
    if (stop.stop_requested()) return fail(authorization::Cancelled{});
    return fail(authorization::Server{std::move(document.error())});
  }
  std::expected<std::string, Error> endpoint = endpoint_of(*document);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (auto checked = check_server_endpoint(server, endpoint_name, *endpoint); !checked)
    return fail(authorization::Server{std::move(checked.error())});

  auto answer = post_authorization_request(*endpoint, std::move(body), stop, options);
  if (!answer) return std::visit([&fail](auto failure) { return fail(std::move(failure)); }, answer.error());
  if (refused(*answer)) return fail(authorization::Refused{oauth_refusal_reason(answer->body, answer->status)});
  Grant grant;
  records::ReadingError error;
  if (!read(answer->body, grant, error) || grant.device_code.empty() || grant.token_endpoint.empty())
    return fail(authorization::NoDeviceCode{});
  if (auto checked = check_server_endpoint(server, "token_endpoint", grant.token_endpoint); !checked)
    return fail(authorization::Server{std::move(checked.error())});
  grant.issuer = document->issuer;
  return grant;
}

// Seconds left until the deadline and the pending answers so far (1 on the first call).
using GrantPollProgress = Callback<void(std::uint64_t, std::uint32_t)>;

namespace token_poll {

inline constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// What one request to the token endpoint came to.
struct Accepted {
  std::uint16_t status;
  nlohmann::json body;  // null when the body was empty or not JSON
};
struct Pending {};
struct SlowDown {};
using Outcome = std::variant<Accepted, Pending, SlowDown, authorization::Declined, authorization::Expired,
                             authorization::TokenEndpoint, authorization::Cancelled, authorization::TimedOut,
                             authorization::Transport>;

struct Grant {
  const std::string& token_endpoint;
  const std::string& device_code;
  const std::string& client_id;
  std::uint64_t interval;
  std::uint64_t expires_in;
};

// POSTs the device-code form, bounded by the options' time-out and by the deadline (a request
// that the deadline cut short is TimedOut), and reads the answer.
Outcome ask(const Grant& grant, std::chrono::steady_clock::time_point deadline, std::stop_token stop,
            const CoordinationOptions& options, const PollTimer& timer);

// The error an outcome ends the polling with; none for an answer that goes on (or accepts).
template <class Error>
std::optional<Error> ending_of(Outcome& outcome) {
  return std::visit(
      [](auto& o) -> std::optional<Error> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Accepted> || std::is_same_v<O, Pending> || std::is_same_v<O, SlowDown>) {
          return std::nullopt;
        } else {
          return Error{std::move(o)};
        }
      },
      outcome);
}

enum class Order { RequestFirst, WaitFirst };

// Polls until the answer is not pending. `accept` reads an accepted answer into the envelope or
// the error.
template <class Envelope, class Error, class Accept>
std::expected<Envelope, Error> poll(const Grant& grant, Order order, GrantPollProgress progress,
                                    std::stop_token stop, const CoordinationOptions& options, const PollTimer& timer,
                                    Accept&& accept) {
  std::chrono::seconds interval = grant_poll_interval(grant.interval);
  const auto deadline = timer.now() + grant_lifetime(grant.expires_in);
  std::uint32_t pending = 0;
  const auto fail = [](auto variant) { return std::unexpected(Error{std::move(variant)}); };
  for (;;) {
    if (order == Order::WaitFirst) {
      if (race_engine_grant_wait(timer, interval, deadline, stop) == GrantWait::Cancelled)
        return fail(authorization::Cancelled{});
    } else if (stop.stop_requested()) {
      return fail(authorization::Cancelled{});
    }
    if (timer.now() >= deadline) return fail(authorization::TimedOut{});
    const auto asked_at = timer.now();
    Outcome outcome = ask(grant, deadline, stop, options, timer);
    if (auto* accepted = std::get_if<token_poll::Accepted>(&outcome)) return accept(*accepted);
    if (std::holds_alternative<SlowDown>(outcome)) {
      interval = slowed_poll_interval(interval);
    } else if (auto ended = ending_of<Error>(outcome)) {
      return std::unexpected(std::move(*ended));
    }
    ++pending;
    progress(whole_seconds_left(order == Order::WaitFirst ? timer.now() : asked_at, deadline), pending);
    if (order == Order::RequestFirst &&
        race_device_grant_wait(timer, interval, deadline, stop) == GrantWait::Cancelled)
      return fail(authorization::Cancelled{});
  }
}

}  // namespace token_poll
}  // namespace zimbrel::core
