/*
 * Runs deregister_hub against a local coordination server double and a temporary hub folder, then
 * checks the returned outcome or error text, the requests the server recorded and the files left
 * in the folder. A test usually writes hub_credentials.json, scripts an endpoint's answer where it
 * needs a special one, and calls the fixture's deregister(). An envelope with a refresh token
 * makes the run renew the login before the removal; one without it goes on with its stored access
 * token. After a removal the credentials are found under another name, and after a failure they
 * have to be where they were.
 */
#include "core/bringup/deregister.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standin/coord_server.hpp"
#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

// A hub folder with credentials and no profile: a hub without a reporter, so nothing runs the engine.
class Deregister : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
  // folder_ can be taken from it only after the call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-deregister-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The server argument decides which server the run contacts. Opening the stream truncates an
  // existing file, so a looped test can call this again to start each case from a full login. The
  // stream is a temporary that closes at the end of the statement, so the text is on disk before
  // deregister() reads it.
  void write_credentials(const std::string& server, nlohmann::json envelope) {
    const nlohmann::json credentials = {{"version", 1},
                                        {"server", server},
                                        {"identifier", "lab-hub"},
                                        {"authorizedAt", "2026-01-02T03:04:05Z"},
                                        {"envelope", std::move(envelope)},
                                        {"advertised_hosts", nlohmann::json::array()}};
    std::ofstream(folder_ / "hub_credentials.json") << credentials.dump(2) << "\n";
  }
  // Erases the key from a copy, so the run has nothing to renew with and presents the stored
  // access token. Tests that are not about renewal use this to leave out the refresh request.
  nlohmann::json envelope_without_refresh() const {
    auto envelope = coord_.hub_envelope();
    envelope.erase("refresh_token");
    return envelope;
  }
  std::expected<DeregisterOutcome, HubLoginError> deregister() const {
    DeregisterOptions options;
    options.coordination = coord_.options();
    options.discovery_limit = 5s;
    options.request_timeout = 5s;
    return deregister_hub(folder_, options);
  }
  // Edits the server's own discovery document and scripts the result as a 200 answer, so a case
  // states only how it differs from the usual document.
  void serve_document(const std::function<void(nlohmann::json&)>& change) {
    auto document = coord_.discovery_document();
    change(document);
    coord_.script(CoordEndpoint::Discovery, {CoordAnswer::json(200, document)});
  }

  CoordServer coord_;
  fs::path folder_;
};

// A missing file is an outcome, not an error, and it is settled before the first request.
TEST_F(Deregister, WithoutCredentialsNothingIsAsked) {
  auto outcome = deregister();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, DeregisterOutcome::NotAuthorized);
  EXPECT_TRUE(coord_.requests().empty());
}

// The stored text is 13 characters long and stops after the comma, which is where the column 13 in
// the expected message comes from.
TEST_F(Deregister, CredentialsThatDoNotReadAreAFailureNotNeverAuthorized) {
  std::ofstream(folder_ / "hub_credentials.json") << "{\"version\":1,";
  auto outcome = deregister();
  ASSERT_FALSE(outcome.has_value());
  // get_if gives null when the error holds another alternative, so the kind is asserted before the
  // path is read through the pointer.
  const auto* unreadable = std::get_if<HubLoginError::CredentialsUnreadable>(&outcome.error().value);
  ASSERT_NE(unreadable, nullptr) << outcome.error().message();
  EXPECT_EQ(unreadable->path, (folder_ / "hub_credentials.json").string());
  EXPECT_EQ(outcome.error().message(),
            (folder_ / "hub_credentials.json").string() + " cannot be read (EOF while parsing a value at line 1 column 13)");
  EXPECT_TRUE(outcome.error().is_local());
  EXPECT_TRUE(coord_.requests().empty()) << "nothing is asked";
  EXPECT_EQ(file_text(folder_ / "hub_credentials.json"), "{\"version\":1,") << "the file stays as it was";
}

TEST_F(Deregister, RenewsTheLoginRemovesTheHubAndSetsTheCredentialsAside) {
  write_credentials(coord_.url(), coord_.hub_envelope());
  // Read before the run, because the file is gone from this path afterwards; the set-aside copy is
  // compared with this text as a whole.
  const std::string stored = file_text(folder_ / "hub_credentials.json");
  auto outcome = deregister();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(*outcome, DeregisterOutcome::Removed);
  const auto deletions = coord_.requests_to(CoordEndpoint::HubDeletion);
  ASSERT_EQ(deletions.size(), 1u);
  // The removal presents the access token of the renewal, which comes before it.
  EXPECT_EQ(deletions[0].header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(deletions[0].header("Accept"), "application/json");
  EXPECT_EQ(deletions[0].body, "");
  EXPECT_FALSE(fs::exists(folder_ / "hub_credentials.json"));
  EXPECT_EQ(file_text(folder_ / "hub_credentials.deregistered.json"), stored);
  // Without a reporter to hand it to, the renewed login stays in the rescue folder.
  EXPECT_NE(file_text(folder_ / ".reporter-rescue" / "reporter.json").find("refresh-token-1"), std::string::npos);
  // The refresh token in the set-aside file is no longer live after the run, so that file cannot
  // be used to renew the login again.
  EXPECT_EQ(coord_.live_refresh_tokens().count(CoordServer::kHubRefreshToken), 0u);
}

// The first run renews the login and then fails on the 503, which leaves refresh-token-1 in the
// rescue folder while the credentials file still holds the older token. The second run has to
// renew with the rescued one.
TEST_F(Deregister, ARescuedLoginIsUsedAgainInsteadOfTheSpentOne) {
  write_credentials(coord_.url(), coord_.hub_envelope());
  coord_.script(CoordEndpoint::HubDeletion, {CoordAnswer::json(503, {{"error", "busy"}})});
  ASSERT_FALSE(deregister().has_value());
  // An empty script gives the endpoint back to the server's own answer, so the second removal can
  // succeed.
  coord_.script(CoordEndpoint::HubDeletion, {});
  auto outcome = deregister();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const auto refreshes = coord_.requests_to(CoordEndpoint::RefreshToken);
  // One renewal for each of the two runs, so index 1 is the second run's.
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1].field("refresh_token"), "refresh-token-1");
}

TEST_F(Deregister, AnEnvelopeWithoutRefreshTokenUsesItsAccessToken) {
  write_credentials(coord_.url(), envelope_without_refresh());
  auto outcome = deregister();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::RefreshToken).empty());
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubDeletion)[0].header("Authorization"),
            std::string("Bearer ") + CoordServer::kHubAccessToken);
  // The rescue folder exists to keep a renewed login; without a renewal it must not appear.
  EXPECT_FALSE(fs::exists(folder_ / ".reporter-rescue"));
}

TEST_F(Deregister, AnswersOfTheRemovalEndpoint) {
  // A case with an outcome expects success and ignores message; a case without one expects an
  // error with exactly that message.
  struct Case {
    const char* label;
    CoordAnswer answer;
    std::optional<DeregisterOutcome> outcome;
    std::string message;
  };
  const std::string endpoint = coord_.url("/f/hubdelete/");
  // The two 404 answers differ only in their error code: hub_not_found means the hub is already
  // gone and counts as success, while not_found means the server has no such endpoint and is
  // reported like a 405.
  const Case cases[] = {
      {"gone", CoordAnswer::json(404, {{"error", "hub_not_found"}}), DeregisterOutcome::AlreadyGone, ""},
      {"no such endpoint", CoordAnswer::json(404, {{"error", "not_found"}}), std::nullopt,
       "this coordination server cannot remove hubs yet (" + endpoint + " answered 404)"},
      {"not allowed", CoordAnswer::text(405, "no"), std::nullopt,
       "this coordination server cannot remove hubs yet (" + endpoint + " answered 405)"},
      {"token refused", CoordAnswer::json(401, {{"error", "invalid_token"}, {"error_description", "expired"}}),
       std::nullopt, "the coordination server did not accept the hub's token (expired)"},
      {"server trouble", CoordAnswer::text(502, "<html>"), std::nullopt,
       "the coordination server answered 502: 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each case, because a successful one has moved the file away.
    write_credentials(coord_.url(), envelope_without_refresh());
    // Without this, the set-aside file of an earlier case could satisfy the existence check below.
    // Removing a file that is not there is no error.
    fs::remove(folder_ / "hub_credentials.deregistered.json");
    coord_.script(CoordEndpoint::HubDeletion, {c.answer});
    auto outcome = deregister();
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(*outcome, *c.outcome);
      EXPECT_TRUE(fs::exists(folder_ / "hub_credentials.deregistered.json"));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.message);
      EXPECT_TRUE(fs::exists(folder_ / "hub_credentials.json")) << "a failure keeps the login";
    }
  }
}

TEST_F(Deregister, WhereTheRemovalEndpointComesFrom) {
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> change;
    std::string path;  // where the removal went; empty: refused with NoTokenEndpoint
  };
  // Without a declared endpoint the address is derived from the token endpoint: trailing slashes
  // are dropped and a final "o/token" becomes "f/hubdelete/". So /auth/io/token gives
  // /auth/if/hubdelete/, while /oauth/tokens does not end that way and is refused.
  const Case cases[] = {
      {"declared", [&](nlohmann::json& d) { d["hub_deletion_endpoint"] = coord_.url("/own/delete"); }, "/own/delete"},
      {"token endpoint with slashes", [&](nlohmann::json& d) { d["token_endpoint"] = coord_.url("/o/token///"); },
       "/f/hubdelete/"},
      {"longer segment", [&](nlohmann::json& d) { d["token_endpoint"] = coord_.url("/auth/io/token"); },
       "/auth/if/hubdelete/"},
      {"no way to it", [&](nlohmann::json& d) { d["token_endpoint"] = coord_.url("/oauth/tokens"); }, ""},
      {"no token endpoint", [](nlohmann::json& d) { d.erase("token_endpoint"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    coord_.script(CoordEndpoint::Discovery, {});
    write_credentials(coord_.url(), envelope_without_refresh());
    serve_document(c.change);
    // The server's request log grows over all cases, so each case counts from here. A refusal adds
    // one request, the discovery; a removal adds more and is the last of them.
    const std::size_t before = coord_.requests().size();
    auto outcome = deregister();
    const auto requests = coord_.requests();
    if (c.path.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), "the coordination server declares no token endpoint");
      EXPECT_EQ(requests.size(), before + 1) << "only the discovery document was fetched";
    } else {
      ASSERT_GT(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, c.path);
      EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + CoordServer::kHubAccessToken);
    }
  }
}

// The hub's own server answers discovery but names a removal endpoint on a second running server.
// The run has to stop at discovery, before the bearer token is sent there.
TEST_F(Deregister, NoTokenGoesToAnotherOrigin) {
  CoordServer elsewhere;
  write_credentials(coord_.url(), envelope_without_refresh());
  serve_document([&](nlohmann::json& d) { d["hub_deletion_endpoint"] = elsewhere.url("/f/hubdelete/"); });
  auto outcome = deregister();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<HubLoginError::Discovery>(outcome.error().value)) << outcome.error().debug_text();
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(fs::exists(folder_ / "hub_credentials.json"));
}

// The envelope still holds an access token, but a refused renewal does not fall back to it: no
// removal is asked. No new login was issued, so the rescue folder has nothing to keep and is
// dropped.
TEST_F(Deregister, ARefusedRenewalIsALoginRefusalAndDropsTheEmptyRescue) {
  auto envelope = coord_.hub_envelope();
  envelope["refresh_token"] = "spent-token";
  write_credentials(coord_.url(), envelope);
  auto outcome = deregister();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "the coordination server refused the hub's login (invalid_grant) \u2014 it was replaced, revoked, or the "
            "hub is already gone there");
  EXPECT_FALSE(fs::exists(folder_ / ".reporter-rescue"));
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::HubDeletion).empty());
}

// Only the discovery limit is shortened, since the run should not get past that step. The server
// is stored with an extra trailing slash, and the message shows the address without it.
TEST_F(Deregister, AServerThatDoesNotAnswerInTimeIsNoAnswer) {
  testing::StallingServer stalling;
  write_credentials(stalling.url() + "/", envelope_without_refresh());
  DeregisterOptions options;
  options.discovery_limit = 200ms;
  auto outcome = deregister_hub(folder_, options);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "the coordination server at " + stalling.url() + " did not answer");
  EXPECT_TRUE(fs::exists(folder_ / "hub_credentials.json"));
}

}  // namespace
}  // namespace zimbrel::core
