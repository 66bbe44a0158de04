/*
 * Checks two helpers behind the engine commands: one picks the containers of a named service out
 * of a list, keeping their order, and the other words the message about failed restarts.
 */
#include "cli/engine_cmds.hpp"

#include <gtest/gtest.h>

namespace zimbrel::cli {
namespace {

core::ContainerRecord with_service(std::optional<std::string> service, std::string id) {
  core::ContainerRecord r;
  r.id = std::move(id);
  r.service = std::move(service);
  return r;
}

TEST(RowsForServiceFilter, KeepsTheNamedServiceInOrder) {
  const std::vector<core::ContainerRecord> containers = {with_service("db", "1"), with_service(std::nullopt, "2"),
                                                         with_service("pimsel", "3"), with_service("db", "4")};
  struct Case {
    std::optional<std::string> service;
    std::vector<std::string> ids;
  };
  // No filter keeps all four rows, even the container without a service. An empty name is still a
  // filter and matches none, and "Pimsel" fails because case counts.
  const Case cases[] = {
      {std::nullopt, {"1", "2", "3", "4"}},
      {"db", {"1", "4"}},
      {"pimsel", {"3"}},
      {"Pimsel", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : rows_for_service_filter(containers, c.service)) ids.push_back(*r.id);
    EXPECT_EQ(ids, c.ids) << c.service.value_or("(none)");
  }
}

// The noun follows the total and not the failures: 1 of 3 gives "containers", 1 of 1 gives
// "container".
TEST(RestartFailureText, CountsWhatDidNotRestart) {
  EXPECT_EQ(restart_failure_text(1, 3), "1 of 3 containers did not restart");
  EXPECT_EQ(restart_failure_text(1, 1), "1 of 1 container did not restart");
  EXPECT_EQ(restart_failure_text(2, 2), "2 of 2 containers did not restart");
}

}  // namespace
}  // namespace zimbrel::cli
