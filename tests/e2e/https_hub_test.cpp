// A hub made by `hub create --ssl`, run as the built program on the real engine: its gateway (the
// test Caddy image) serves HTTPS with its own authority on the addresses the hub advertises, sends
// plain HTTP there, and `wait` and `check` reach it trusting that authority alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HttpsHub, AnswersWaitAndCheckOverHttpsVouchedForByTheGatewaysOwnRoot) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  const fs::path hub = box.make_folder("secure");
  const std::string http_port = std::to_string(free_port());
  const std::string https_port = std::to_string(free_port());
  const RunResult created =
      box.zimbrel({"hub", "create", hub.string(), "--server", "local", "--yes", "--identifier", "secure", "--services",
                   "pimsel", "--ssl", "--http-port", http_port, "--https-port", https_port},
                  with_timeout(std::chrono::minutes(10)));
  ASSERT_TRUE(created.ok()) << created.describe();
  const std::string base = "https://localhost:" + https_port;

  const RunResult waited = box.zimbrel({"wait", hub.string(), "--timeout", "300"}, with_timeout(std::chrono::minutes(6)));
  ASSERT_TRUE(waited.ok()) << waited.describe() << "\n" << box.compose(hub, {"logs", "gateway"}).out;
  EXPECT_THAT(waited.err, HasSubstr("  \u2713 plenn \u2014 " + base + "/.well-known/plenn\n"));
  EXPECT_THAT(waited.err, HasSubstr("  \u2713 pimsel \u2014 " + base + "/pimsel/"));

  const RunResult checked = box.zimbrel({"--json", "check", hub.string()}, with_timeout(std::chrono::minutes(2)));
  ASSERT_TRUE(checked.ok()) << checked.describe();
  const auto rows = nlohmann::json::parse(checked.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << checked.out;
  // Every address the hub advertises (an address of this machine, which clients ask without a name)
  // answers over HTTPS.
  for (const auto& row : rows) {
    EXPECT_EQ(row["port"], std::stoi(https_port)) << row.dump();
    EXPECT_EQ(row["reachable"], true) << row.dump();
    ASSERT_FALSE(row["services"].empty()) << checked.out;
    const std::string at = "https://" + row["host"].get<std::string>() + ":" + https_port + "/";
    for (const auto& service : row["services"]) {
      EXPECT_EQ(service["healthy"], true) << service.dump();
      EXPECT_TRUE(service["url"].get<std::string>().starts_with(at)) << service.dump();
    }
  }

  // The gateway's root, as its container keeps it, vouches for the discovery document.
  const RunResult root = box.compose(hub, {"exec", "-T", "gateway", "cat", "/data/caddy/pki/authorities/local/root.crt"});
  ASSERT_TRUE(root.ok()) << root.describe();
  ASSERT_THAT(root.out, HasSubstr("-----BEGIN CERTIFICATE-----"));
  const fs::path root_file = box.root() / "gateway-root.crt";
  Sandbox::write_file(root_file, root.out);
  const RunResult discovery = box.run({"curl", "-sS", "--fail", "--max-time", "20", "--cacert", root_file.string(),
                                       base + "/.well-known/plenn"});
  ASSERT_TRUE(discovery.ok()) << discovery.describe();
  const auto document = nlohmann::json::parse(discovery.out, nullptr, false);
  ASSERT_TRUE(document.is_object()) << discovery.out;
  EXPECT_TRUE(document.value("token_endpoint", "").starts_with(base + "/")) << discovery.out;

  // Nothing else vouches for it.
  const RunResult unvouched = box.run({"curl", "-sS", "--max-time", "20", base + "/.well-known/plenn"});
  EXPECT_NE(unvouched.exit_code, 0) << unvouched.describe();
  EXPECT_EQ(http_get(base + "/.well-known/plenn").status, 0);

  // Plain HTTP is sent to the same path over HTTPS on the published port.
  const RunResult plain = box.run({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                   "%{http_code} %{redirect_url}", "http://localhost:" + http_port + "/pimsel/ht?x=1"});
  ASSERT_TRUE(plain.ok()) << plain.describe();
  EXPECT_EQ(plain.out, "308 " + base + "/pimsel/ht?x=1");

  // The gateway keeps its authority across a new container.
  ASSERT_TRUE(box.compose(hub, {"up", "-d", "--force-recreate", "gateway"}).ok());
  const RunResult again = box.zimbrel({"wait", hub.string(), "--timeout", "120"}, with_timeout(std::chrono::minutes(3)));
  EXPECT_TRUE(again.ok()) << again.describe();
  const RunResult same = box.run({"curl", "-sS", "--fail", "--max-time", "20", "--cacert", root_file.string(),
                                  base + "/.well-known/plenn"});
  EXPECT_TRUE(same.ok()) << same.describe();

  const RunResult down = box.zimbrel({"down", "--volumes", "--yes", hub.string()});
  EXPECT_TRUE(down.ok()) << down.describe();
}

}  // namespace
}  // namespace zimbrel::e2e
