// `hub-report` as the built program against the stand-in coordination server and a stand-in
// gateway: the first report with a refreshed token and the rotated refresh token kept owner-only, a
// rejected token renewed at once, a refused refresh token logged while the loop goes on, and the
// errors that end it. The schedule between reports is the unit tests' (the waits are injected there).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "standin/coord_server.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using zimbrel::testing::file_mode;
using ::testing::HasSubstr;
using zimbrel::testing::CoordAnswer;
using zimbrel::testing::CoordEndpoint;
using zimbrel::testing::CoordServer;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// The status fixture's hub (pimsel and tarrow) as the reporter container sees it: its profile and
// its authorization with the stand-in server in the seed folder, its own state folder, and a gateway
// where both services answer.
class HubReport : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = box_.make_folder("seed");
    state_ = box_.root() / "state";
    fs::copy_file(kFixture / "hub_config.yaml", seed_ / "hub_config.yaml");
    write_credentials(CoordServer::kHubRefreshToken);
    gateway_.server().Get(R"(/(pimsel/ht|tarrow/healthz/))",
                          [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    gateway_.start();
  }

  void write_credentials(std::optional<std::string> refresh) {
    auto credentials = nlohmann::json::parse(slurp(kFixture / "hub_credentials.json"));
    credentials["server"] = coord_.url();
    credentials["envelope"]["refresh_token"] = refresh ? nlohmann::json(*refresh) : nlohmann::json(nullptr);
    Sandbox::write_file(seed_ / "hub_credentials.json", credentials.dump(2));
  }

  std::vector<std::string> args() const {
    return {"hub-report", "--seed", seed_.string(), "--state", state_.string(), "--gateway", gateway_.url("/"),
            "--tailscale-socket", (box_.root() / "none.sock").string()};
  }

  // Starts the reporter, waits for the line and stops it as a container stop would.
  RunResult report_until(const std::string& line) {
    auto child = box_.start_zimbrel(args());
    const bool seen = child->wait_for_output(line, 60s);
    RunResult result = child->stop(15);
    EXPECT_TRUE(seen) << "no \"" << line << "\" in:\n" << result.describe();
    return result;
  }

  Sandbox box_;
  CoordServer coord_;
  zimbrel::testing::LocalServer<> gateway_;
  fs::path seed_;
  fs::path state_;
};

TEST_F(HubReport, ReportsWithARenewedTokenAndKeepsTheRotatedOneOwnerOnly) {
  // The stored state of this grant wins over the grant's own refresh token; the first token the
  // server gives is rejected, as an expired one is, and renewed at once.
  Sandbox::write_file(state_ / "reporter.json",
                      R"({"client_id":"hub-client","refresh_token":"app-refresh-token","seeded_from":"hub-client"})");
  coord_.script(CoordEndpoint::HubHealth,
                {CoordServer::oauth_error(401, "invalid_token", "token expired"), CoordAnswer::json(200, {{"next_report_in", 600}})});

  const std::string seed_before = slurp(seed_ / "hub_credentials.json");
  const RunResult run = report_until("reported healthy (mesh: none)\n");
  EXPECT_EQ(run.out, "reported healthy (mesh: none)\n");
  EXPECT_EQ(run.err, "");

  const auto refreshes = coord_.requests_to(CoordEndpoint::RefreshToken);
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[0].field("refresh_token"), CoordServer::kAppRefreshToken);
  EXPECT_EQ(refreshes[1].field("refresh_token"), "refresh-token-1") << "the rotated token, not the spent one";
  const auto reports = coord_.requests_to(CoordEndpoint::HubHealth);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].header("Authorization"), "Bearer access-token-2");
  EXPECT_EQ(reports[1].body, R"({"healthy":true,"version":"0.20.0","mesh":null})");

  EXPECT_EQ(slurp(state_ / "reporter.json"),
            "{\n  \"client_id\": \"hub-client\",\n  \"refresh_token\": \"refresh-token-2\",\n"
            "  \"seeded_from\": \"hub-client\"\n}");
  EXPECT_EQ(file_mode(state_ / "reporter.json"), 0600u);
  EXPECT_FALSE(fs::exists(state_ / "reporter.json.partial"));
  EXPECT_EQ(coord_.live_refresh_tokens().count("refresh-token-2"), 1u);
  EXPECT_EQ(slurp(seed_ / "hub_credentials.json"), seed_before) << "the seed is never written";
}

TEST_F(HubReport, ARefusedRefreshTokenIsLoggedAndTheLoopGoesOn) {
  coord_.script(CoordEndpoint::RefreshToken, {CoordServer::oauth_error(400, "invalid_grant", "the hub was re-registered")});
  auto child = box_.start_zimbrel(args());
  const std::string line =
      "the refresh token was refused (the hub was re-registered) \u2014 authorize this hub again; retrying in 300s\n";
  const bool seen = child->wait_for_output(line, 60s);
  const RunResult run = child->stop(15);
  ASSERT_TRUE(seen) << run.describe();
  EXPECT_EQ(run.out, line);
  EXPECT_EQ(run.exit_code, 128 + 15) << "still waiting to try again when stopped";
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::HubHealth).empty());
  EXPECT_EQ(file_mode(state_ / "reporter.json"), 0600u) << "the state it tried is kept";
}

TEST_F(HubReport, AnUnreachableServerIsRetriedAfterHalfAMinute) {
  coord_.script(CoordEndpoint::Discovery, {CoordAnswer::json(503, {{"error", "maintenance"}})});
  const RunResult run = report_until("; retrying in 30s\n");
  EXPECT_THAT(run.out, ::testing::StartsWith("report failed: "));
  EXPECT_THAT(run.out, HasSubstr("503"));
}

TEST_F(HubReport, MissingCredentialsOrRefreshTokenEndTheCommand) {
  write_credentials(std::nullopt);
  const RunResult no_token = box_.zimbrel(args(), with_timeout(60s));
  EXPECT_EQ(no_token.exit_code, 1) << no_token.describe();
  EXPECT_EQ(no_token.out, "");
  EXPECT_EQ(no_token.err, "  \u2717 the hub's grant carries no refresh token, so it cannot report on its own\n");

  fs::remove(seed_ / "hub_credentials.json");
  const RunResult no_credentials = box_.zimbrel(args(), with_timeout(60s));
  EXPECT_EQ(no_credentials.exit_code, 1) << no_credentials.describe();
  EXPECT_EQ(no_credentials.err,
            "  \u2717 no hub_credentials.json in " + seed_.string() + " \u2014 has this hub been authorized?\n");
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::RefreshToken).empty());
}

}  // namespace
}  // namespace zimbrel::e2e
