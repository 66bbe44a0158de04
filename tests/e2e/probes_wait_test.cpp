// `wait` run as the built program against a hub whose gateway (the test Caddy image) and service
// (a stand-in image) run on the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The Caddyfile is mounted by relative path, so it must lie in the same folder as this compose
// file. There is no `wendle` here, though the gateway has a route for it. The short grace periods
// keep stopping the stack quick.
std::string stack(int port) {
  return "services:\n"
         "  gateway:\n"
         "    image: \"caddy:2.11.4\"\n"
         "    ports: [\"127.0.0.1:" + std::to_string(port) + ":80\"]\n"
         "    volumes: [\"./Caddyfile:/etc/caddy/Caddyfile:ro\"]\n"
         "    stop_grace_period: \"1s\"\n"
         "  pimsel:\n"
         "    image: \"yormund/pimsel:8\"\n"
         "    command: [\"serve\"]\n"
         "    stop_grace_period: \"1s\"\n";
}

// Each service under its host, the prefix stripped; the stand-ins answer their health on /health.
const char* const caddyfile =
    ":80 {\n"
    "\thandle_path /pimsel/* {\n\t\treverse_proxy pimsel:8080\n\t}\n"
    "\thandle_path /wendle/* {\n\t\treverse_proxy wendle:8080\n\t}\n"
    "}\n";

// A hub whose gateway publishes `port` (none when 0), without identity server or object store.
std::string profile(int port, std::string services) {
  StandinHub hub;
  hub.port = port;
  hub.services = std::move(services);
  // Named in the profile only: the stack above is written by hand and starts no database.
  hub.db_image = "yormund/vaultry:16";
  hub.grace_seconds = 30;
  return standin_hub_profile(hub);
}

// Each test writes its own profile. `port_` is chosen once and goes into the profile, the compose
// file and the expected addresses, which have to agree.
class ProbesWait : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("hub");
    port_ = free_port();
  }

  // Both files must be there before the containers start. With `-d` the command returns without
  // waiting for the service to answer, so callers have to wait for that themselves.
  void start_stack() {
    Sandbox::write_file(hub_ / "docker-compose.yaml", stack(port_));
    Sandbox::write_file(hub_ / "Caddyfile", caddyfile);
    const RunResult up = box_.compose(hub_, {"up", "-d"});
    ASSERT_TRUE(up.ok()) << up.describe();
  }

  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }

  Sandbox box_;
  fs::path hub_;
  int port_ = 0;
};

TEST_F(ProbesWait, WaitsUntilTheServiceAnswersThroughTheGateway) {
  Sandbox::write_file(hub_ / "hub_config.yaml", profile(port_, standin_service_block("pimsel", "yormund/pimsel:8")));
  start_stack();

  // The service may still be coming up here, so this run has real waiting to do.
  const RunResult run = box_.zimbrel({"wait", "--timeout", "90"}, in_folder(hub_));
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("  \u2713 pimsel \u2014 " + url("/pimsel/health") + "\n\n"));
  // Searching backwards from position 0 can match only there, so this checks that the output opens
  // with a line break.
  EXPECT_EQ(run.err.rfind("\n", 0), 0u) << run.err;

  // Here the hub is given as an argument instead of the working folder. The service has already
  // answered, so no time limit is needed.
  const RunResult json = box_.zimbrel({"--json", "wait", hub_.string()});
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  ASSERT_EQ(rows.size(), 1u) << json.out;
  // Whole objects are compared, so a missing or additional key fails too, while key order does not
  // matter.
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"name":"pimsel","url":")" + url("/pimsel/health") +
                                           R"(","status":200,"ready":true,"detail":null})"));
}

TEST_F(ProbesWait, AServiceThatDoesNotRunEndsTheWaitAtItsTimeOut) {
  // The profile lists `wendle`, but the stack does not run it.
  Sandbox::write_file(hub_ / "hub_config.yaml",
                      profile(port_, standin_service_block("pimsel", "yormund/pimsel:8") +
                                         standin_service_block("wendle", "yormund/wendle:5")));
  start_stack();
  // Once pimsel answers, only wendle, which never does, is left.
  for (int i = 0; i < 900 && http_get(url("/pimsel/health")).status != 200; ++i) std::this_thread::sleep_for(100ms);

  // A limit of 0 still asks each service once, which is why pimsel had to be answering beforehand.
  const RunResult json = box_.zimbrel({"--json", "wait", "--timeout", "0"}, in_folder(hub_));
  EXPECT_EQ(json.exit_code, 1) << json.describe();
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  ASSERT_EQ(rows.size(), 2u) << json.out;
  EXPECT_EQ(rows[0]["name"], "pimsel");
  EXPECT_EQ(rows[0]["ready"], true);
  // The 502 comes from the gateway, which cannot reach `wendle`. An answer with that status is
  // reported but does not count as ready.
  EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"name":"wendle","url":")" + url("/wendle/health") +
                                           R"(","status":502,"ready":false,"detail":null})"));
  // With `--json` the rows still go to standard output on failure, and the error stream holds just
  // this line.
  EXPECT_EQ(json.err, "  \u2717 not everything answered within 0s \u2014 `zimbrel logs` says why\n");

  const RunResult text = box_.zimbrel({"wait", "--timeout", "0"}, in_folder(hub_));
  EXPECT_EQ(text.exit_code, 1) << text.describe();
  EXPECT_THAT(text.err, HasSubstr("  \u2713 pimsel \u2014 " + url("/pimsel/health") + "\n"
                                  "  ! wendle \u2014 " + url("/wendle/health") + " answered 502\n\n"
                                  "  \u2717 not everything answered within 0s \u2014 `zimbrel logs` says why\n"));
}

TEST_F(ProbesWait, AHubThatPublishesNoPortHasNothingToAsk) {
  // No stack is started: port 0 in the profile is enough for the refusal, which is an error and
  // not an empty success.
  Sandbox::write_file(hub_ / "hub_config.yaml", profile(0, standin_service_block("pimsel", "yormund/pimsel:8")));
  const RunResult run = box_.zimbrel({"wait"}, in_folder(hub_));
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "\n  \u2717 This hub publishes no port on this machine, so there is nothing here to ask\n");
}

}  // namespace
}  // namespace zimbrel::e2e
