/*
 * Checks that probe tasks are made in row order for the rows not yet ready, and that a task does
 * nothing until it is called, when it writes its answer into the row it was made for.
 */
#include <gtest/gtest.h>

#include "core/bringup/readiness.hpp"
#include "unit/platform/http_server.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;

TEST(ReadinessProbeTasks, OneProbePerRowNotReadyThatWritesIntoItsRow) {
  testing::LocalServer<> server;
  server.server().Get("/up", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  auto client = platform::HttpClient::create(platform::HttpClientOptions{5s});
  ASSERT_TRUE(client.has_value());

  std::vector<ReadyRow> all_ready = {{"a", server.url("/up"), 200, true, std::nullopt}};
  EXPECT_TRUE(readiness_probe_tasks(all_ready, *client).empty());
  EXPECT_TRUE(readiness_probe_tasks({}, *client).empty());

  std::vector<ReadyRow> rows = {
      {"up", server.url("/up"), std::nullopt, false, std::nullopt},
      {"ready", server.url("/gone"), 200, true, std::nullopt},
      {"missing", server.url("/missing"), std::nullopt, false, std::nullopt},
  };
  auto tasks = readiness_probe_tasks(rows, *client);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(rows[0].status, std::nullopt);  // made, not started
  // The second task belongs to rows[2], since the ready row between got no task. Running it first
  // shows that tasks do not depend on each other's order.
  tasks[1]();
  EXPECT_EQ(rows[2].status, 404);
  EXPECT_EQ(rows[0].status, std::nullopt);
  tasks[0]();
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_TRUE(rows[0].ready);
  // The server has no /gone, so a probe would have turned this 200 into a 404.
  EXPECT_EQ(rows[1].status, 200);
}

}  // namespace
}  // namespace zimbrel::core
