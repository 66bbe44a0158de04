/*
 * Pins the texts that ReporterError gives for each kind of failure, and how the body of a refused
 * request becomes one of those failures. The first two tests build the variants directly and check
 * message(), causes() and their order. The later ones start from an HTTP status and a body:
 * oauth_error_text picks the reason, and the refusal functions choose the variant that carries it
 * into message(). Expected texts are compared whole, so a change of wording has to be made here as
 * well.
 */
#include "core/bringup/hubhealth_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace zimbrel::core {
namespace {

using platform::ErrorChain;

// A generic-category code, so the State case can expect the system's text "Permission denied" both
// inside the message and as its cause.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);
// One message above one deeper cause. The two levels show where causes() starts: Transport speaks
// with the outer text and lists only "Connection refused", while Discovery has a message of its
// own and lists both.
const ErrorChain kClientError("error sending request", {"Connection refused"});

TEST(ReporterErrorMessages, EveryVariantWithItsSources) {
  struct Case {
    ReporterError error;
    std::string message;
    std::vector<std::string> causes;
  };
  // The order of the rows matters: the chain check after the loop takes cases[8], the unreachable
  // discovery error, so a row inserted above it must move that index too.
  const std::vector<Case> cases{
      {{ReporterError::NoCredentials{"/srv/hub"}},
       "no hub_credentials.json in /srv/hub \u2014 has this hub been authorized?",
       {}},
      {{ReporterError::NoRefreshToken{}}, "the hub's grant carries no refresh token, so it cannot report on its own", {}},
      {{ReporterError::NoTokenEndpoint{}}, "the coordination server declares no token endpoint", {}},
      {{ReporterError::InvalidGrant{"token revoked"}},
       "the coordination server refused the hub's refresh token (token revoked). Authorize the hub again \u2014 its "
       "old login was replaced or revoked.",
       {}},
      {{ReporterError::Unauthorized{"expired"}}, "the coordination server did not accept the token (expired)", {}},
      {{ReporterError::Unauthorized{""}}, "the coordination server did not accept the token ()", {}},
      {{ReporterError::Server{503, "maintenance"}}, "the coordination server answered 503: maintenance", {}},
      {{ReporterError::Server{400, "400"}}, "the coordination server answered 400: 400", {}},
      // The wrapped discovery error's own message; its source is the client's error, not itself.
      {{ReporterError::Discovery{{DiscoveryError::Unreachable{"https://coord.example.org", kClientError}}}},
       "Could not reach https://coord.example.org: error sending request",
       {"error sending request", "Connection refused"}},
      {{ReporterError::Discovery{{DiscoveryError::NoHubAuthorization{"https://coord.example.org"}}}},
       "https://coord.example.org does not offer hub authorization. It is either an older coordination server or "
       "not one at all.",
       {}},
      // The client's own message; its source is the client's underlying cause.
      {{ReporterError::Transport{kClientError}}, "error sending request", {"Connection refused"}},
      {{ReporterError::Transport{ErrorChain("operation timed out")}}, "operation timed out", {}},
      {{ReporterError::State{kDenied}}, "could not keep the reporter's state: Permission denied", {"Permission denied"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug_text();
    // In these rows causes() holds only what lies below the error, outermost first, and is empty
    // when nothing was wrapped.
    EXPECT_EQ(c.error.causes(), c.causes) << c.error.debug_text();
  }
  // The whole chain never shows a message twice.
  EXPECT_EQ(ErrorChain::from(cases[8].error).alternate_text(),
            "Could not reach https://coord.example.org: error sending request: Connection refused");
  // The message already ends with its only cause, so joining the chain must not append "Permission
  // denied" a second time. In the check above, "error sending request" is dropped for the same
  // reason, while "Connection refused" is new and stays.
  EXPECT_EQ(ErrorChain::from(ReporterError{ReporterError::State{kDenied}}).alternate_text(),
            "could not keep the reporter's state: Permission denied");
}

TEST(ReporterErrorMessages, VariantsKeepTheirOrder) {
  const std::vector<ReporterError> in_order{
      {ReporterError::NoCredentials{}}, {ReporterError::NoRefreshToken{}}, {ReporterError::NoTokenEndpoint{}},
      {ReporterError::InvalidGrant{}},  {ReporterError::Unauthorized{}},   {ReporterError::Server{}},
      {ReporterError::Discovery{{DiscoveryError::NoHubAuthorization{}}}},  {ReporterError::Transport{ErrorChain("")}},
      {ReporterError::State{}},
  };
  // index() is the zero-based position of the held alternative, so NoCredentials must be 0 and
  // State 8. Moving an alternative in the variant fails here even though every message stays the
  // same.
  for (std::size_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(in_order[i].value.index(), i);
}

TEST(ServerReason, TakenFromTheRefusalBody) {
  struct Case {
    const char* body;
    std::uint16_t status;
    std::string reason;
  };
  // A textual `error_description` wins, even an empty one. Only when that key is absent is a
  // textual `error` used. Everything else, including a body that is no JSON object, falls back to
  // the status in digits: a description of 7 with status 400 gives "400", not "invalid_grant".
  const std::vector<Case> cases{
      {R"({"error":"invalid_grant","error_description":"token revoked"})", 400, "token revoked"},
      {R"({"error":"invalid_grant"})", 400, "invalid_grant"},
      {R"({"error_description":"","error":"x"})", 400, ""},
      // error_description is taken first even when it is not a text.
      {R"({"error_description":7,"error":"invalid_grant"})", 400, "400"},
      {R"({"error_description":null,"error":"invalid_grant"})", 401, "401"},
      {R"({"error":{"code":1}})", 500, "500"},
      {R"({"message":"nope"})", 502, "502"},
      {R"(["error"])", 400, "400"},
      {"<html>Bad Gateway</html>", 502, "502"},
      {"", 503, "503"},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth_error_text(c.body, c.status), c.reason) << c.body;
}

TEST(ServerReason, TokenRefusalsAndHealthRefusals) {
  struct Case {
    ReporterError error;
    std::string message;
  };
  // For the token endpoint the `error` code alone chooses the variant: exactly invalid_grant or
  // invalid_client, in lower case, means InvalidGrant. The reason is worked out separately, so a
  // description of 5 still gives InvalidGrant but with "400" in the brackets. For the health
  // endpoint the status decides: 401 is Unauthorized even with an empty body, and 500 is Server.
  const std::vector<Case> cases{
      {token_endpoint_refusal(400, R"({"error":"invalid_client","error_description":"unknown client"})"),
       "the coordination server refused the hub's refresh token (unknown client). Authorize the hub again \u2014 its "
       "old login was replaced or revoked."},
      {token_endpoint_refusal(400, R"({"error":"invalid_client"})"),
       "the coordination server refused the hub's refresh token (invalid_client). Authorize the hub again \u2014 its "
       "old login was replaced or revoked."},
      {token_endpoint_refusal(400, R"({"error":"invalid_grant","error_description":5})"),
       "the coordination server refused the hub's refresh token (400). Authorize the hub again \u2014 its old login "
       "was replaced or revoked."},
      // A body that is not JSON has no `error`: never InvalidGrant.
      {token_endpoint_refusal(400, "invalid_grant"), "the coordination server answered 400: 400"},
      {token_endpoint_refusal(400, R"({"error":"INVALID_GRANT"})"), "the coordination server answered 400: INVALID_GRANT"},
      {token_endpoint_refusal(503, R"({"error":"temporarily_unavailable","error_description":"maintenance"})"),
       "the coordination server answered 503: maintenance"},
      {unreadable_token_response(200, "missing field `access_token` at line 1 column 2"),
       "the coordination server answered 200: the token response did not parse: missing field `access_token` at line "
       "1 column 2"},
      {health_endpoint_refusal(401, R"({"error":"invalid_token"})"),
       "the coordination server did not accept the token (invalid_token)"},
      {health_endpoint_refusal(401, ""), "the coordination server did not accept the token (401)"},
      {health_endpoint_refusal(500, R"({"error_description":"database down"})"),
       "the coordination server answered 500: database down"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug_text();
  // Valid JSON without an `error` is treated like a body that does not parse.
  EXPECT_TRUE(std::holds_alternative<ReporterError::Server>(token_endpoint_refusal(400, "{}").value));
  // The code outweighs the status here: 401 from the token endpoint is still InvalidGrant, not
  // Unauthorized.
  EXPECT_TRUE(std::holds_alternative<ReporterError::InvalidGrant>(
      token_endpoint_refusal(401, R"({"error":"invalid_grant"})").value));
}

}  // namespace
}  // namespace zimbrel::core
