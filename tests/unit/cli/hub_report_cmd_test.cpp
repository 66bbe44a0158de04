/*
 * Runs the hub's report loop in-process against a local coordination server and gateway, then
 * checks the log lines, waits, requests and state file it leaves. The HubReportLoop fixture fills
 * args_ with folders and addresses and options_ with callbacks; run() sets how many waits to allow
 * and hands both to run_report_loop. Time is simulated: the wait callback moves now_ forward and
 * decides whether another cycle follows, so a schedule of many minutes passes at once. What has to
 * outlive a run, the rotated refresh token, goes through reporter.json in the state folder.
 */
#include "cli/hub_report_cmd.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/coord_server.hpp"
#include "support/test_paths.hpp"
#include "unit/platform/http_server.hpp"
#include "support/files.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::file_text;
using testing::CoordAnswer;
using testing::CoordEndpoint;
using testing::CoordServer;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// The mesh sidecar's local API on a Unix-domain socket: every request gets the same status document.
class MeshSocket {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // The thread is started in the body, when mutex_ and requests_, declared after thread_, already
  // exist.
  MeshSocket(const fs::path& path, std::string document) : document_(std::move(document)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("no mesh socket");
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        // A request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers. If the client closes early, what came is still recorded.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the answer is written, so a client that has its answer can count on
          // requests() listing the call.
          std::lock_guard lock(mutex_);
          requests_.push_back(request.substr(0, request.find("\r\n")));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(document_.size()) + "\r\nConnection: close\r\n\r\n" + document_;
        [[maybe_unused]] const ssize_t written = ::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  // On Linux shutdown makes a blocked accept fail, which ends the thread's loop; close alone would
  // not wake it and join would hang.
  ~MeshSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string document_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A seed folder holding the status fixture's hub (pimsel at pimsel/ht, tarrow at tarrow/healthz/)
// authorized with the stand-in coordination server, a state folder, a gateway that answers both
// services, and a loop whose clock moves only when it waits.
class HubReportLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zimbrel-hub-report-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "seed");
    fs::copy_file(kFixture / "hub_config.yaml", root_ / "seed" / "hub_config.yaml");
    write_credentials(CoordServer::kHubRefreshToken);

    auto& s = gateway_.server();
    s.Get("/pimsel/ht", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/tarrow/healthz/", [this](const httplib::Request& req, httplib::Response& res) {
      format_ = req.get_param_value("format");
      res.status = tarrow_status_.load();
    });
    gateway_.start();

    args_.seed = root_ / "seed";
    args_.state = root_ / "state";
    // Ends in surplus slashes. The routes above match exact paths, so a healthy report also shows
    // that the loop drops them before adding a service's path.
    args_.gateway = gateway_.url("/") + "//";
    args_.tailscale_socket = root_ / "no-such.sock";

    options_.now = [this] { return now_; };
    // Takes the place of sleeping. The clock moves before between_cycles_ runs, and the hook runs
    // after the last cycle too, since the decision to go on comes after it. With cycles_ = 2 the
    // first wait gives 1 < 2 and goes on, the second 2 < 2 and stops.
    options_.wait = [this](std::chrono::seconds delay) {
      waits_.push_back(delay);
      now_ += delay;
      if (between_cycles_) between_cycles_();
      return waits_.size() < cycles_;
    };
    options_.line = [this](std::string_view text) { lines_.emplace_back(text); };
    options_.discovery = coord_.options();
    options_.request_timeout = 5s;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the grant the loop is seeded from, pointed at this test's server. An empty refresh
  // becomes JSON null, not a left-out key.
  void write_credentials(std::optional<std::string> refresh, std::string client_id = CoordServer::kHubClientId) {
    auto credentials = nlohmann::json::parse(file_text(kFixture / "hub_credentials.json"));
    credentials["server"] = coord_.url();
    credentials["envelope"]["refresh_token"] = refresh ? nlohmann::json(*refresh) : nlohmann::json(nullptr);
    credentials["envelope"]["client_id"] = client_id;
    std::ofstream(root_ / "seed" / "hub_credentials.json", std::ios::trunc) << credentials.dump(2);
  }

  // cycles is compared with the size of waits_, which a new run does not reset: a test that runs
  // twice without clearing it has to count the earlier cycles in.
  std::expected<void, core::ReporterError> run(std::size_t cycles) {
    cycles_ = cycles;
    return run_report_loop(args_, options_);
  }

  std::vector<std::string> sent_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& r : coord_.requests_to(CoordEndpoint::RefreshToken)) tokens.push_back(r.field("refresh_token").value_or(""));
    return tokens;
  }

  static inline int counter_ = 0;
  CoordServer coord_;
  testing::LocalServer<> gateway_;
  std::atomic<int> tarrow_status_{200};
  std::string format_;
  fs::path root_;
  HubReportArgs args_;
  ReportLoopOptions options_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::seconds> waits_;
  std::vector<std::string> lines_;
  std::function<void()> between_cycles_;
  std::size_t cycles_ = 1;
};

TEST_F(HubReportLoop, ReportsOnTheServersScheduleAndRefreshesAnExpiredToken) {
  // Unscripted, the stand-in asks for the next report in 60 s and its tokens live 300 s, to be
  // renewed after 240 s; the scripted answers move the schedule.
  coord_.script(CoordEndpoint::HubHealth, {CoordAnswer::json(200, {{"next_report_in", 5}}),
                                           CoordAnswer::json(200, {{"next_report_in", 1000}}),
                                           CoordAnswer::json(200, {{"next_report_in", "soon"}})});
  ASSERT_TRUE(run(4));
  // The server's wish is kept within bounds: 5 is raised to 15 s, 1000 is cut to 600 s, and
  // "soon", which is no number, falls back to 60 s.
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{15s, 600s, 60s, 60s}));
  EXPECT_EQ(lines_, std::vector<std::string>(4, "reported healthy (mesh: none)"));
  EXPECT_EQ(format_, "json");

  // Cycles at 0, 15, 615 and 675 s: the token of the first is used again at 15 s and renewed at 615 s.
  EXPECT_EQ(sent_tokens(), (std::vector<std::string>{CoordServer::kHubRefreshToken, "refresh-token-1"}));
  const auto reports = coord_.requests_to(CoordEndpoint::HubHealth);
  ASSERT_EQ(reports.size(), 4u);
  const std::vector<std::string> bearers{"Bearer access-token-1", "Bearer access-token-1", "Bearer access-token-2",
                                         "Bearer access-token-2"};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].header("Authorization"), bearers[i]) << i;
    EXPECT_EQ(reports[i].header("Content-Type"), "application/json");
    EXPECT_EQ(reports[i].body, R"({"healthy":true,"version":"0.20.0","mesh":null})");
    EXPECT_EQ(reports[i].path, "/f/hubhealth/");
  }

  // The rotated refresh token is what reporter.json holds, owner-only.
  EXPECT_EQ(file_text(args_.state / "reporter.json"),
            "{\n  \"client_id\": \"hub-client\",\n  \"refresh_token\": \"refresh-token-2\",\n"
            "  \"seeded_from\": \"hub-client\"\n}");
  EXPECT_EQ(file_mode(args_.state / "reporter.json"), 0600u);
  // The token on disk has to be one the server still accepts, or the next start of the loop could
  // not refresh.
  EXPECT_EQ(coord_.live_refresh_tokens().count("refresh-token-2"), 1u);
}

// A 401 on the report leads to a second refresh and a second report within the same cycle, so
// there is one line and one wait, and the rejection is not logged. The 90 s come from the second
// answer.
TEST_F(HubReportLoop, ARejectedTokenIsRenewedOnceAtOnce) {
  coord_.script(CoordEndpoint::HubHealth,
                {CoordServer::oauth_error(401, "invalid_token"), CoordAnswer::json(200, {{"next_report_in", 90}})});
  ASSERT_TRUE(run(1));
  EXPECT_EQ(lines_, std::vector<std::string>{"reported healthy (mesh: none)"});
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>{90s});
  EXPECT_EQ(sent_tokens().size(), 2u);
  EXPECT_EQ(coord_.requests_to(CoordEndpoint::HubHealth).size(), 2u);
}

TEST_F(HubReportLoop, AFailedCycleIsLoggedAndRetried) {
  // One way for a cycle to fail, with the line logged and the wait before the next try. A refused
  // refresh token waits 300 s, ten times as long as the others, and its line asks for a new
  // authorization.
  struct Case {
    std::string what;
    CoordEndpoint endpoint;
    CoordAnswer answer;
    std::string line;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases{
      {"the refresh token is refused", CoordEndpoint::RefreshToken,
       CoordServer::oauth_error(400, "invalid_grant", "the token was revoked"),
       "the refresh token was refused (the token was revoked) \u2014 authorize this hub again; retrying in 300s", 300s},
      {"the token is rejected twice", CoordEndpoint::HubHealth,
       CoordServer::oauth_error(401, "invalid_token", "token expired"),
       "report failed: the coordination server did not accept the token (token expired); retrying in 30s", 30s},
      {"the report is refused", CoordEndpoint::HubHealth, CoordAnswer::json(500, {{"error", "boom"}}),
       "report failed: the coordination server answered 500: boom; retrying in 30s", 30s},
      {"no token endpoint", CoordEndpoint::Discovery, CoordAnswer::json(200, {{"name", "bare"}}),
       "report failed: the coordination server declares no token endpoint; retrying in 30s", 30s},
      {"no health endpoint", CoordEndpoint::Discovery,
       CoordAnswer::json(200, {{"token_endpoint", coord_.url("/oauth/token")}}),
       "report failed: the coordination server declares no token endpoint; retrying in 30s", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    coord_.script(c.endpoint, {c.answer});
    lines_.clear();
    waits_.clear();
    ASSERT_TRUE(run(1));
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_EQ(waits_, std::vector<std::chrono::seconds>{c.wait});
    // An empty script gives the endpoint its usual answers back, so the next case fails at its own
    // endpoint.
    coord_.script(c.endpoint, {});
  }
}

// The discovery document says where tokens go, so an endpoint on another origin fails the cycle.
// In the second case the token endpoint is the server's own and just the health endpoint is
// elsewhere; the cycle still stops before the refresh, as the empty list of refresh requests
// shows.
TEST_F(HubReportLoop, TokensGoOnlyToTheServersOwnOrigin) {
  struct Case {
    std::string what;
    nlohmann::json document;
  };
  const std::vector<Case> cases{
      {"token endpoint elsewhere", {{"token_endpoint", "http://127.0.0.2:9/o/token/"}}},
      {"health endpoint elsewhere",
       {{"token_endpoint", coord_.url("/o/token/")}, {"hub_health_endpoint", "http://127.0.0.2:9/f/hubhealth/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    coord_.script(CoordEndpoint::Discovery, {CoordAnswer::json(200, c.document)});
    lines_.clear();
    ASSERT_TRUE(run(1));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("report failed: ", 0), 0u) << lines_[0];
    EXPECT_NE(lines_[0].find("127.0.0.2"), std::string::npos) << lines_[0];
  }
  EXPECT_TRUE(coord_.requests_to(CoordEndpoint::RefreshToken).empty());
  EXPECT_FALSE(fs::exists(args_.state / "reporter.json"));
}

TEST_F(HubReportLoop, UnhealthyWhenAServiceDoesNotAnswerOrNoneIsKnown) {
  tarrow_status_ = 502;
  ASSERT_TRUE(run(1));
  // With no config there is no service to ask, which counts as unhealthy. The gateway answers 200
  // again, so the 502 cannot be the cause.
  fs::remove(args_.seed / "hub_config.yaml");
  tarrow_status_ = 200;
  // Adds one cycle, not two: waits_ still holds the first run's entry, so after the next wait 2 <
  // 2 stops the loop. Hence two lines in all.
  ASSERT_TRUE(run(2));
  EXPECT_EQ(lines_, std::vector<std::string>(2, "reported unhealthy (mesh: none)"));
  for (const auto& report : coord_.requests_to(CoordEndpoint::HubHealth))
    EXPECT_EQ(report.body, R"({"healthy":false,"version":"0.20.0","mesh":null})");
}

// seeded_from records the client id a state was seeded under. "old-client" differs from the seed's
// "hub-client", so the stored token "old" is not sent and the seed's own is used.
TEST_F(HubReportLoop, ANewGrantReplacesAStateSeededFromAnOlderOne) {
  fs::create_directories(args_.state);
  std::ofstream(args_.state / "reporter.json") << R"({"client_id":"old-client","refresh_token":"old","seeded_from":"old-client"})";
  // Authorized again under another client id after the first report: the cached token is dropped at
  // once and the state is seeded from the new grant.
  between_cycles_ = [this] {
    if (waits_.size() != 1) return;
    EXPECT_EQ(nlohmann::json::parse(file_text(args_.state / "reporter.json")),
              nlohmann::json::parse(
                  R"({"client_id":"hub-client","refresh_token":"refresh-token-1","seeded_from":"hub-client"})"));
    write_credentials(CoordServer::kAppRefreshToken, "hub-client-2");
  };
  ASSERT_TRUE(run(2));
  EXPECT_EQ(lines_, std::vector<std::string>(2, "reported healthy (mesh: none)"));
  // The second cycle comes 60 s after the first, inside the 240 s for which a cached access token
  // is used again, so the second refresh is due to the changed grant.
  EXPECT_EQ(sent_tokens(), (std::vector<std::string>{CoordServer::kHubRefreshToken, CoordServer::kAppRefreshToken}));
  EXPECT_EQ(nlohmann::json::parse(file_text(args_.state / "reporter.json")),
            nlohmann::json::parse(
                R"({"client_id":"hub-client-2","refresh_token":"refresh-token-2","seeded_from":"hub-client-2"})"));
}

// A directory standing at the .partial path makes writing the state fail after the server has
// already rotated the token. The first cycle then logs a warning and a failure; by the second the
// directory is gone, and the loop refreshes with the token held in memory and writes the one it
// gets.
TEST_F(HubReportLoop, ARotatedTokenThatCannotBeWrittenIsKeptAndWrittenNextTime) {
  const fs::path partial = args_.state / "reporter.json.partial";
  bool blocked = false;
  coord_.on_request([&](const testing::CoordRequest& request) {
    // Acts on the first refresh alone; otherwise the second cycle would be blocked again after the
    // hook below removed the directory.
    if (request.endpoint == CoordEndpoint::RefreshToken && !blocked) {
      blocked = true;
      fs::create_directories(partial);  // the rotated state cannot be written over it
    }
  });
  between_cycles_ = [&] { fs::remove_all(partial); };
  ASSERT_TRUE(run(2));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "the coordination server gave a new refresh token that could not be written to reporter.json; it is kept "
            "in memory and written again on the next attempt");
  EXPECT_EQ(lines_[1].rfind("report failed: could not keep the reporter's state: ", 0), 0u) << lines_[1];
  EXPECT_EQ(lines_[2], "reported healthy (mesh: none)");
  EXPECT_EQ(sent_tokens(), (std::vector<std::string>{CoordServer::kHubRefreshToken, "refresh-token-1"}))
      << "the second refresh uses the token the server rotated to, not the spent one on disk";
  EXPECT_EQ(nlohmann::json::parse(file_text(args_.state / "reporter.json"))["refresh_token"], "refresh-token-2");
}

// The DNS name loses its trailing dot, and the IPv4 address is picked by its kind, not its place:
// the list starts with an IPv6 one.
TEST_F(HubReportLoop, TheMeshSidecarSaysWhereTheHubIsOnTheMesh) {
  args_.tailscale_socket = root_ / "tailscaled.sock";
  const MeshSocket mesh(args_.tailscale_socket,
                        R"({"BackendState":"Running","Self":{"DNSName":"hub-1.tail.example.","TailscaleIPs":["fd7a::1","100.64.0.7"]}})");
  ASSERT_TRUE(run(1));
  EXPECT_EQ(lines_, std::vector<std::string>{"reported healthy (mesh: hub-1.tail.example)"});
  const auto reports = coord_.requests_to(CoordEndpoint::HubHealth);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"healthy":true,"version":"0.20.0","mesh":{"connected":true,"hostname":"hub-1.tail.example","ipv4":"100.64.0.7"}})");
  EXPECT_EQ(mesh.requests(), std::vector<std::string>{"GET /localapi/v0/status HTTP/1.1"});
}

// Waiting cannot supply a refresh token, so the loop returns an error instead of retrying: five
// cycles are allowed, yet nothing is waited for or logged.
TEST_F(HubReportLoop, AGrantWithoutARefreshTokenEndsTheLoop) {
  write_credentials(std::nullopt);
  const auto ended = run(5);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the hub's grant carries no refresh token, so it cannot report on its own");
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(lines_.empty());
}

// Verdict and mesh part are independent: a hub off the mesh can still be healthy. The host name is
// shown while connected, so "hub-1" of the last case does not appear, and a connection without a
// name reads "connected".
TEST(ReportedLine, NamesTheVerdictAndTheMesh) {
  const std::vector<std::pair<core::HealthReport, std::string>> cases{
      {{true, "0.20.0", std::nullopt}, "reported healthy (mesh: none)"},
      {{false, "0.20.0", core::MeshStatus{true, "hub-1.tail.example", "100.64.0.2"}},
       "reported unhealthy (mesh: hub-1.tail.example)"},
      {{true, "0.20.0", core::MeshStatus{true, std::nullopt, std::nullopt}}, "reported healthy (mesh: connected)"},
      {{true, "0.20.0", core::MeshStatus{false, "hub-1", std::nullopt}}, "reported healthy (mesh: not connected)"},
  };
  for (const auto& [report, line] : cases) EXPECT_EQ(reported_line(report), line);
}

}  // namespace
}  // namespace zimbrel::cli
