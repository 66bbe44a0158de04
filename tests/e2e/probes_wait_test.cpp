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

// A loopback port nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string service_block(const std::string& name, const std::string& image, bool enabled = true) {
  return "    " + name + ":\n"
         "      allowed_hosts: []\n"
         "      auth_config:\n        kind: local\n"
         "      databases:\n        main: " + name + "_main\n"
         "      debug: false\n"
         "      enabled: " + std::string(enabled ? "true" : "false") + "\n"
         "      health: health\n"
         "      host: " + name + "\n"
         "      image: " + image + "\n"
         "      internal_port: 8080\n"
         "      mount_github: false\n"
         "      path_config:\n        kind: local\n"
         "      redis_config:\n        kind: local\n"
         "      secret_key: " + name + "key\n";
}

// A hub whose gateway publishes `port` (none when 0), without identity server or object store. The
// catalogue services of the default set that `services` leaves out are there, switched off (a
// profile without them would get them switched on when read).
std::string profile(int port, std::string services) {
  for (const char* name : {"cobbard", "gryne", "tarrow", "wendle", "zephran"}) {
    if (services.find(std::string("    ") + name + ":\n") == std::string::npos)
      services += service_block(name, std::string("yormund/") + name + ":1", false);
  }
  std::string gateway = "  gateway:\n    auto_https: false\n    enabled: true\n";
  if (port != 0) gateway += "    exposed_http_port: " + std::to_string(port) + "\n";
  gateway += "    host: gateway\n    image: caddy:2.11.4\n    internal_port: 80\n    ssl: false\n";
  return "version: '2.0'\nkind: hub\nbackend: docker\nconfig:\n"
         "  coord_server: https://coord.example.org\n"
         "  db:\n    enabled: true\n    github_repo: yormund/vaultry\n    host: db\n    image: yormund/vaultry:16\n"
         "    postgres_password: pgsecret\n    postgres_user: postgres\n    volume_name: db_data\n"
         "  default_service_grace_period_seconds: 30\n" +
         gateway +
         "  global_admin: admin\n  global_admin_password: adminsecret\n  internal_network: hub_net\n"
         "  local_redis:\n    enabled: true\n    host: redis\n    image: redis:8.10.1\n    internal_port: 6379\n"
         "  minio:\n    access_key: access\n    console_port: 9001\n    enabled: false\n    host: rustfs\n"
         "    image: rustfs/rustfs:latest\n    init_container_host: rustfs_init\n"
         "    init_container_image: yormund/init:latest\n    internal_port: 9000\n    root_password: rootpw\n"
         "    root_user: root\n    secret_key: storagesecret\n    volume_name: rustfs_data\n"
         "  tarrow_server: local\n"
         "  services:\n" +
         services;
}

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

class ProbesWait : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = box_.make_folder("hub");
    port_ = free_port();
  }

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
  Sandbox::write_file(hub_ / "hub_config.yaml", profile(port_, service_block("pimsel", "yormund/pimsel:8")));
  start_stack();

  const RunResult run = box_.zimbrel({"wait", "--timeout", "90"}, in_folder(hub_));
  ASSERT_TRUE(run.ok()) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("  \u2713 pimsel \u2014 " + url("/pimsel/health") + "\n\n"));
  EXPECT_EQ(run.err.rfind("\n", 0), 0u) << run.err;

  const RunResult json = box_.zimbrel({"--json", "wait", hub_.string()});
  ASSERT_TRUE(json.ok()) << json.describe();
  EXPECT_EQ(json.err, "");
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  ASSERT_EQ(rows.size(), 1u) << json.out;
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"name":"pimsel","url":")" + url("/pimsel/health") +
                                           R"(","status":200,"ready":true,"detail":null})"));
}

TEST_F(ProbesWait, AServiceThatDoesNotRunEndsTheWaitAtItsTimeOut) {
  Sandbox::write_file(hub_ / "hub_config.yaml",
                      profile(port_, service_block("pimsel", "yormund/pimsel:8") +
                                         service_block("wendle", "yormund/wendle:5")));
  start_stack();
  // Once pimsel answers, only wendle, which never does, is left.
  for (int i = 0; i < 90 && http_get(url("/pimsel/health")).status != 200; ++i) std::this_thread::sleep_for(1s);

  const RunResult json = box_.zimbrel({"--json", "wait", "--timeout", "0"}, in_folder(hub_));
  EXPECT_EQ(json.exit_code, 1) << json.describe();
  const auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out;
  ASSERT_EQ(rows.size(), 2u) << json.out;
  EXPECT_EQ(rows[0]["name"], "pimsel");
  EXPECT_EQ(rows[0]["ready"], true);
  EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"name":"wendle","url":")" + url("/wendle/health") +
                                           R"(","status":502,"ready":false,"detail":null})"));
  EXPECT_EQ(json.err, "  \u2717 not everything answered within 0s \u2014 `zimbrel logs` says why\n");

  const RunResult text = box_.zimbrel({"wait", "--timeout", "0"}, in_folder(hub_));
  EXPECT_EQ(text.exit_code, 1) << text.describe();
  EXPECT_THAT(text.err, HasSubstr("  \u2713 pimsel \u2014 " + url("/pimsel/health") + "\n"
                                  "  ! wendle \u2014 " + url("/wendle/health") + " answered 502\n\n"
                                  "  \u2717 not everything answered within 0s \u2014 `zimbrel logs` says why\n"));
}

TEST_F(ProbesWait, AHubThatPublishesNoPortHasNothingToAsk) {
  Sandbox::write_file(hub_ / "hub_config.yaml", profile(0, service_block("pimsel", "yormund/pimsel:8")));
  const RunResult run = box_.zimbrel({"wait"}, in_folder(hub_));
  EXPECT_EQ(run.exit_code, 1) << run.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "\n  \u2717 this hub publishes no port on this machine, so there is nothing here to ask\n");
}

}  // namespace
}  // namespace zimbrel::e2e
