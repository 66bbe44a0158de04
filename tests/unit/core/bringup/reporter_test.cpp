/*
 * Tests the reporter through which a hub tells the coordination server how it is.
 * current_reporter_state chooses between the stored login and the hub's grant, and
 * refresh_reporter_token trades its refresh token for an access token, storing the new refresh
 * token when the server rotates it. The other functions work out when to renew, when to report
 * next, where to send the report and what it says. The state on disk matters most: a rotated token
 * replaces one that the server no longer takes, so the tests follow it through the file, its modes
 * and failing writes.
 */
#include "core/bringup/reporter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::file_text;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

class TempFolder {
 public:
  TempFolder() {
    // The counter tells folders of one process apart and the process id tells processes apart, so
    // tests that run side by side do not share a folder.
    path_ = fs::temp_directory_path() /
            ("zimbrel-reporter-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // An earlier process with the same id may have left its folder behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(ReporterStateFile, WrittenOwnerOnlyThroughThePartialFileAndReadBack) {
  TempFolder temp;
  const fs::path folder = temp.path() / "state" / "reporter";
  // The quotes in the token check that the writer escapes them and the reader takes the escapes
  // out again.
  const ReporterState state{"hub-client", "refresh \"1\"", "hub-client"};
  ::umask(022);
  // Under the umask set above, a file made with the usual mode would be 0644 and a folder 0755, so
  // the stricter modes below must come from the writer.
  ASSERT_TRUE(write_reporter_state(folder, state));
  EXPECT_EQ(file_text(folder / "reporter.json"),
            "{\n  \"client_id\": \"hub-client\",\n  \"refresh_token\": \"refresh \\\"1\\\"\",\n"
            "  \"seeded_from\": \"hub-client\"\n}");
  EXPECT_EQ(file_mode(folder / "reporter.json"), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u) << "a folder the reporter makes is its own";
  EXPECT_FALSE(fs::exists(folder / "reporter.json.partial"));
  EXPECT_EQ(read_reporter_state(folder), state);

  // A partial file left behind by an earlier failure, readable by others, is replaced.
  platform::write_file_atomic(folder / "reporter.json.partial", "{\"half", platform::FileAccess::Default);
  fs::permissions(folder / "reporter.json.partial", fs::perms(0644));
  const ReporterState rotated{"hub-client", "refresh-2", "hub-client"};
  ASSERT_TRUE(write_reporter_state(folder, rotated));
  EXPECT_EQ(read_reporter_state(folder), rotated);
  // Writing over the leftover file would have kept its 0644, so this mode shows that the file was
  // made anew.
  EXPECT_EQ(file_mode(folder / "reporter.json"), 0600u);
}

TEST(ReporterStateFile, AnExistingFolderKeepsItsMode) {
  TempFolder temp;
  fs::permissions(temp.path(), fs::perms(0755));
  // The folder was there before, so it may belong to somebody else and keeps its 0755; only a
  // folder that the writer makes is closed to others.
  ASSERT_TRUE(write_reporter_state(temp.path(), ReporterState{"a", "b", "a"}));
  EXPECT_EQ(file_mode(temp.path()), 0755u);
}

TEST(ReporterStateFile, WhatDoesNotReadIsNoState) {
  TempFolder temp;
  EXPECT_EQ(read_reporter_state(temp.path()), std::nullopt) << "missing";
  // Key order and unknown keys do not matter, but all three known keys must be there as strings. A
  // missing one, a null or text cut short gives no state, the same as a missing file.
  const std::vector<std::pair<std::string, std::optional<ReporterState>>> cases{
      {R"({"client_id":"c","refresh_token":"r","seeded_from":"s"})" "\n", ReporterState{"c", "r", "s"}},
      {R"({"seeded_from":"s","client_id":"c","refresh_token":"r","other":1})", ReporterState{"c", "r", "s"}},
      {R"({"client_id":"c","refresh_token":"r"})", std::nullopt},
      {R"({"client_id":"c","refresh_token":"r","seeded_from":null})", std::nullopt},
      {"{\"client_id\":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Truncates the file of the case before and, as a temporary, closes before the read below.
    std::ofstream(temp.path() / "reporter.json", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(read_reporter_state(temp.path()), expected);
  }
}

TEST(ReporterStateFile, AWriteThatCannotBeDoneIsAnError) {
  TempFolder temp;
  const fs::path file = temp.path() / "a-file";
  std::ofstream(file) << "x";
  // No folder can be made below a regular file.
  EXPECT_FALSE(write_reporter_state(file / "state", ReporterState{"a", "b", "a"})) << "the folder cannot be made";
  // A folder under the name of the partial file cannot be written as a file, so the state does not
  // get past its first step.
  fs::create_directories(temp.path() / "reporter.json.partial");
  EXPECT_FALSE(write_reporter_state(temp.path(), ReporterState{"a", "b", "a"}));
}

records::HubEnvelope envelope(std::string client_id, std::optional<std::string> refresh) {
  records::HubEnvelope e;
  e.client_id = std::move(client_id);
  e.refresh_token = std::move(refresh);
  return e;
}

TEST(CurrentReporterState, TheStoredStateWhileItCameFromThisGrant) {
  struct Case {
    std::string what;
    records::HubEnvelope envelope;
    std::optional<ReporterState> stored;
    std::optional<ReporterState> chosen;  // none: NoRefreshToken
  };
  // A stored state is used while it names the same client id as the grant, since its token may
  // have been rotated since and the grant's would then be spent. Otherwise the grant starts a new
  // state, which needs a token that is not empty: in the last case the old state of hub-0 does not
  // help, and the result is an error.
  const std::vector<Case> cases{
      {"the stored state of this grant wins over the grant's own token", envelope("hub-1", "grant-token"),
       ReporterState{"hub-1", "rotated", "hub-1"}, ReporterState{"hub-1", "rotated", "hub-1"}},
      {"a stored state of another grant is replaced", envelope("hub-2", "grant-token"),
       ReporterState{"hub-1", "rotated", "hub-1"}, ReporterState{"hub-2", "grant-token", "hub-2"}},
      {"no stored state", envelope("hub-1", "grant-token"), std::nullopt, ReporterState{"hub-1", "grant-token", "hub-1"}},
      {"the stored state needs no token in the grant", envelope("hub-1", std::nullopt),
       ReporterState{"hub-1", "rotated", "hub-1"}, ReporterState{"hub-1", "rotated", "hub-1"}},
      {"no token anywhere", envelope("hub-1", std::nullopt), std::nullopt, std::nullopt},
      {"an empty token is none", envelope("hub-1", ""), ReporterState{"hub-0", "old", "hub-0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = current_reporter_state(c.envelope, c.stored);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), "the hub's grant carries no refresh token, so it cannot report on its own");
    }
  }
}

TEST(TokenUsePeriod, LifetimeLessHalfOfItAtMostAMinute) {
  // Half the lifetime is held back, but at most 60 s: 3600 gives 3540 and 90 gives 45. An absent
  // lifetime counts as 300 s and gives 240. The odd value 7 gives 3.5 s, so the period is kept in
  // milliseconds.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds>> cases{
      {3600, 3540s}, {std::nullopt, 240s}, {90, 45s}, {100, 50s}, {7, 3500ms}, {0, 0ms}, {1, 500ms},
  };
  for (const auto& [expires_in, period] : cases) {
    SCOPED_TRACE(expires_in ? std::to_string(*expires_in) : "absent");
    EXPECT_EQ(token_use_period(expires_in), period);
  }
}

TEST(NextReportIn, AWholeNumberOfSecondsWithinBoundsElseAMinute) {
  // Whole numbers from 0 up are brought into 15 to 600 s, so 5 becomes 15 and 1000 becomes 600. A
  // fraction, a string, a negative number, null, a missing key or a body that is no JSON object
  // gives 60 s, so a bad answer neither stops the reports nor speeds them up.
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases{
      {R"({"next_report_in":120})", 120s}, {R"({"next_report_in":5})", 15s},     {R"({"next_report_in":15})", 15s},
      {R"({"next_report_in":1000})", 600s}, {R"({"next_report_in":10000})", 600s}, {R"({"next_report_in":0})", 15s},
      {R"({"next_report_in":30.5})", 60s}, {R"({"next_report_in":"30"})", 60s},  {R"({"next_report_in":-5})", 60s},
      {R"({"next_report_in":null})", 60s}, {R"({})", 60s},                       {"[30]", 60s},
      {"not json", 60s},                   {"", 60s},
  };
  for (const auto& [body, delay] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(next_report_in(body), delay);
  }
}

TEST(HubHealthEndpoint, TheDocumentsOwnElseBesideTheTokenEndpoint) {
  struct Case {
    std::optional<std::string> token_endpoint;
    // Held as JSON so that a case can give something other than a string; the 42 below is passed
    // over as if the key were absent.
    std::optional<nlohmann::json> own;
    std::optional<std::string> endpoint;
  };
  // Slashes at the end are dropped, and a closing `/o/token` is replaced: `/api/o/token///`
  // becomes `/api/f/hubhealth/`. An endpoint such as `/oauth/token` does not fit, so without an
  // address of the document's own there is none.
  const std::vector<Case> cases{
      {"https://coord.example.org/o/token/", std::nullopt, "https://coord.example.org/f/hubhealth/"},
      {"https://coord.example.org/o/token", std::nullopt, "https://coord.example.org/f/hubhealth/"},
      {"https://coord.example.org/api/o/token///", std::nullopt, "https://coord.example.org/api/f/hubhealth/"},
      {"https://coord.example.org/oauth/token", std::nullopt, std::nullopt},
      {"https://coord.example.org/oauth/token", "https://coord.example.org/health/", "https://coord.example.org/health/"},
      {"https://coord.example.org/o/token/", 42, "https://coord.example.org/f/hubhealth/"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "https://coord.example.org/h", "https://coord.example.org/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_endpoint.value_or("no token endpoint"));
    records::WellKnownPlenn document;
    document.token_endpoint = c.token_endpoint;
    if (c.own) document.extra["hub_health_endpoint"] = *c.own;
    EXPECT_EQ(hub_health_endpoint(document), c.endpoint);
  }
}

TEST(HealthReportBody, CompactInFieldOrder) {
  // A missing mesh is written as null, whereas a missing hostname or address inside the mesh
  // leaves its key out.
  EXPECT_EQ(health_report_body(HealthReport{true, "0.20.0", std::nullopt}),
            R"({"healthy":true,"version":"0.20.0","mesh":null})");
  EXPECT_EQ(health_report_body(HealthReport{false, "0.20.0", MeshStatus{true, std::nullopt, std::nullopt}}),
            R"({"healthy":false,"version":"0.20.0","mesh":{"connected":true}})");
  EXPECT_EQ(health_report_body(HealthReport{true, "0.20.0", MeshStatus{true, "hub-1.tail", "100.64.0.7"}}),
            R"({"healthy":true,"version":"0.20.0","mesh":{"connected":true,"hostname":"hub-1.tail","ipv4":"100.64.0.7"}})");
  // The byte 0xFF cannot occur in UTF-8. It comes out as the replacement character U+FFFD, whose
  // bytes are EF BF BD.
  EXPECT_EQ(health_report_body(HealthReport{true, "0.20.0", MeshStatus{true, std::string("bad\xff"), std::nullopt}}),
            "{\"healthy\":true,\"version\":\"0.20.0\",\"mesh\":{\"connected\":true,\"hostname\":\"bad\xEF\xBF\xBD\"}}")
      << "a name that is not UTF-8 does not stop the report";
}

class RefreshReporterToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made here and not in a constructor, because gtest's ASSERT macros return from the function
    // and cannot be used there; hence the optional member.
    auto made = platform::HttpClient::create(platform::HttpClientOptions{5s});
    ASSERT_TRUE(made);
    client_.emplace(std::move(*made));
  }
  // Passes the state by reference: a rotated token shows up in the caller's object as well as in
  // the file.
  std::expected<FreshToken, ReporterError> refresh(ReporterState& state) {
    return refresh_reporter_token(*client_, coord_.url("/o/token/"), temp_.path(), state, at_);
  }

  CoordServer coord_;
  TempFolder temp_;
  std::optional<platform::HttpClient> client_;
  // A fixed time in place of the clock, so that renew_at can be compared exactly.
  const std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::time_point{} + 1000s;
};

TEST_F(RefreshReporterToken, PostsTheGrantAndStoresTheRotatedToken) {
  ReporterState state{CoordServer::kHubClientId, CoordServer::kHubRefreshToken, CoordServer::kHubClientId};
  const auto fresh = refresh(state);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->access_token, "access-token-1");
  // 300 s less the 60 s held back, as in token_use_period.
  EXPECT_EQ(fresh->renew_at, at_ + 240s) << "the stand-in's tokens live 300 s";
  EXPECT_EQ(state.refresh_token, "refresh-token-1");
  EXPECT_EQ(read_reporter_state(temp_.path()), state);
  EXPECT_EQ(file_mode(temp_.path() / "reporter.json"), 0600u);

  const auto requests = coord_.requests_to(CoordEndpoint::RefreshToken);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].field_names(), (std::vector<std::string>{"grant_type", "refresh_token", "client_id"}));
  EXPECT_EQ(requests[0].field("refresh_token"), CoordServer::kHubRefreshToken);
  EXPECT_EQ(requests[0].field("client_id"), CoordServer::kHubClientId);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The client id travels as a form field, and no credentials are sent in a header.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST_F(RefreshReporterToken, AnAnswerWithoutANewRefreshTokenWritesNothing) {
  coord_.script(CoordEndpoint::RefreshToken, {CoordAnswer::json(200, {{"access_token", "a1"}, {"expires_in", 90}})});
  ReporterState state{"c", "r", "c"};
  const auto fresh = refresh(state);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->renew_at, at_ + 45s);
  EXPECT_EQ(state.refresh_token, "r");
  // The refresh token did not change, so there is nothing new to keep and the file is not made.
  EXPECT_FALSE(fs::exists(temp_.path() / "reporter.json"));
}

TEST_F(RefreshReporterToken, RefusalsAndUnreadableAnswers) {
  struct Case {
    CoordAnswer answer;
    std::string message;
    // True for refusals that only a new authorization can mend. invalid_client counts as one too,
    // while a 400 whose body is no OAuth error is treated like other unexpected answers.
    bool invalid_grant;
  };
  const std::vector<Case> cases{
      {CoordServer::oauth_error(400, "invalid_grant", "the token was revoked"),
       "the coordination server refused the hub's refresh token (the token was revoked). Authorize the hub again "
       "\u2014 its old login was replaced or revoked.",
       true},
      {CoordServer::oauth_error(401, "invalid_client"),
       "the coordination server refused the hub's refresh token (invalid_client). Authorize the hub again \u2014 its "
       "old login was replaced or revoked.",
       true},
      {CoordAnswer::text(400, "<html>bad</html>", "text/html"), "the coordination server answered 400: 400", false},
      {CoordAnswer::json(503, {{"error", "unavailable"}, {"error_description", 7}}),
       "the coordination server answered 503: 503", false},
      {CoordAnswer::json(200, {{"refresh_token", "r2"}}),
       "the coordination server answered 200: the token response did not parse: missing field `access_token`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    coord_.script(CoordEndpoint::RefreshToken, {c.answer});
    ReporterState state{"c", "r", "c"};
    const auto fresh = refresh(state);
    ASSERT_FALSE(fresh);
    // Compares the beginning only, because the message may go on with details of the failure.
    EXPECT_EQ(fresh.error().message().rfind(c.message, 0), 0u) << fresh.error().message();
    EXPECT_EQ(std::holds_alternative<ReporterError::InvalidGrant>(fresh.error().value), c.invalid_grant);
    // The last case does bring a new refresh token, `r2`, but an answer without an access token is
    // unusable as a whole, so nothing of it is taken over.
    EXPECT_EQ(state.refresh_token, "r");
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "reporter.json"));
}

TEST_F(RefreshReporterToken, NoAnswerIsTransport) {
  ReporterState state{"c", "r", "c"};
  testing::StallingServer stalling;
  // A client of its own with 200 ms, so that the test does not have to sit out the fixture's 5 s
  // on a server that does not answer.
  auto made = platform::HttpClient::create(platform::HttpClientOptions{200ms});
  ASSERT_TRUE(made);
  const auto fresh = refresh_reporter_token(*made, stalling.url("/o/token/"), temp_.path(), state, at_);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(std::holds_alternative<ReporterError::Transport>(fresh.error().value)) << fresh.error().message();
}

TEST_F(RefreshReporterToken, ARotatedTokenThatCannotBeWrittenStaysInTheState) {
  // Blocks the partial file, so the write fails only after the server has already rotated the
  // token.
  fs::create_directories(temp_.path() / "reporter.json.partial");
  ReporterState state{CoordServer::kHubClientId, CoordServer::kHubRefreshToken, CoordServer::kHubClientId};
  const auto fresh = refresh(state);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(std::holds_alternative<ReporterError::State>(fresh.error().value));
  EXPECT_EQ(fresh.error().message().rfind("could not keep the reporter's state: ", 0), 0u) << fresh.error().message();
  EXPECT_EQ(state.refresh_token, "refresh-token-1") << "the server spent the old token: the new one must not be lost";
  // The token left in the state is one the server still takes, so a later refresh from the same
  // object can go on although nothing reached the disk.
  EXPECT_TRUE(coord_.live_refresh_tokens().contains(state.refresh_token));
}

}  // namespace
}  // namespace zimbrel::core
