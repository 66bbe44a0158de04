#include "core/restore/dump_replay.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

TEST(PsqlErrorReader, CountsTheErrorsThatAreNotExpectedOverALiveCluster) {
  struct Case {
    const char* line;
    bool sent;
    std::uint32_t counted;
  };
  const Case cases[] = {
      {R"(ERROR:  role "hub" already exists)", true, 0},
      {"ERROR:  current user cannot be dropped", true, 0},
      {R"(ERROR:  cannot drop role "hub" because some objects depend on it)", true, 0},
      {R"(psql:<stdin>:40: ERROR:  database "pimsel" already exists)", true, 0},
      {R"(psql:<stdin>:41: ERROR:  relation "public.items" already exists)", true, 0},
      {R"(psql:<stdin>:52: ERROR:  relation "x" does not exist)", true, 1},
      {R"(ERROR:  role "hub" Already Exists)", true, 1},
      {"NOTICE:  something already exists, skipping", true, 0},
      {"", false, 0},
      {"   \t", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto collect = [&](RestoreEvent event) {
      if (auto* line = std::get_if<restore_event::Line>(&event)) sent.push_back(line->text);
    };
    PsqlErrorReader reader{collect};
    reader(c.line);
    EXPECT_EQ(reader.count, c.counted) << c.line;
    EXPECT_EQ(sent, c.sent ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.line;
  }
}

// The dump drops template1 and postgres before it makes them again: whichever a replay cut short
// left missing is made again before the next replay, as a template for template1.
TEST(ClusterDatabases, NamesWhatAReplayCutShortLeftMissing) {
  struct Case {
    const char* listing;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"postgres\ntemplate1\n", {}},
      {"template1\npostgres", {}},
      {"postgres\n", {"template1"}},
      {"template1\r\n", {"postgres"}},
      {"", {"template1", "postgres"}},
      {"postgres_old\ntemplate10\n", {"template1", "postgres"}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_cluster_databases(c.listing), c.missing) << c.listing;
  EXPECT_EQ(cluster_database_statement("template1"), "CREATE DATABASE template1 TEMPLATE template0 IS_TEMPLATE true");
  EXPECT_EQ(cluster_database_statement("postgres"), "CREATE DATABASE postgres TEMPLATE template0");
}

// Another hub's dump sets its superuser's password; the hub whose data it replaces keeps its own.
TEST(RolePassword, TheHubsSuperuserKeepsItsPassword) {
  const std::string scram = "PASSWORD 'SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk:c2VydmVy'";
  struct Case {
    std::string line;
    std::string role;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"ALTER ROLE postgres WITH SUPERUSER INHERIT LOGIN " + scram + ";\n", "postgres",
       "ALTER ROLE postgres WITH SUPERUSER INHERIT LOGIN;\n"},
      {"ALTER ROLE \"Lab \"\"Admin\"\"\" WITH LOGIN " + scram + ";\n", "Lab \"Admin\"", "ALTER ROLE \"Lab \"\"Admin\"\"\" WITH LOGIN;\n"},
      {"ALTER ROLE postgres WITH SUPERUSER LOGIN;\n", "postgres", std::nullopt},
      {"ALTER ROLE clerk WITH LOGIN " + scram + ";\n", "postgres", std::nullopt},
      {"ALTER ROLE postgresql WITH LOGIN " + scram + ";\n", "postgres", std::nullopt},
      {"INSERT INTO t VALUES ('ALTER ROLE postgres WITH LOGIN " + scram + "');\n", "postgres", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(line_keeping_role_password(c.line, c.role), c.kept) << c.line;
}

}  // namespace
}  // namespace zimbrel::core
