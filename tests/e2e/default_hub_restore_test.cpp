// The hub that `hub create --server local` makes, backed up and restored as the built program on the
// real engine: the dump that `backup` writes for it (its database names need quoting, and their
// encodings differ, so pg_dumpall writes `\connect -reuse-previous=on …` and `\encoding`) passes
// the restore's screen and puts the data back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The value of the first "key: value" line of a YAML text, unquoted.
std::string yaml_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(key + ": ");
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::string value = line.substr(at + key.size() + 2);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(DefaultHubRestore, ABackupOfACreatedHubRestoresAndPutsTheRowBack) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  const fs::path hub = box.make_folder("lab");
  const RunResult created =
      box.zimbrel({"hub", "create", hub.string(), "--server", "local", "--yes", "--identifier", "lab", "--http-port",
                   std::to_string(free_port()), "--https-port", std::to_string(free_port())},
                  with_timeout(std::chrono::minutes(10)));
  ASSERT_TRUE(created.ok()) << created.describe();
  EXPECT_THAT(created.err, Not(HasSubstr("the Postgres major on one of the two sides could not be read")))
      << "a new hub has no cluster yet to compare with its image";
  const RunResult waited = box.zimbrel({"wait", hub.string(), "--timeout", "300"}, with_timeout(std::chrono::minutes(6)));
  ASSERT_TRUE(waited.ok()) << waited.describe();

  // The row goes into the database named after the hub's database user: a name pg_dumpall quotes.
  const std::string user = yaml_value(slurp(hub / "hub_config.yaml"), "postgres_user");
  ASSERT_FALSE(user.empty());
  const auto sql = [&](const std::string& statement) {
    return box.compose(hub, {"exec", "-T", "db", "psql", "-v", "ON_ERROR_STOP=1", "-qAt", "-U", user, "-d", user, "-c",
                             statement});
  };
  const RunResult written = sql("CREATE TABLE keepsake (note text); INSERT INTO keepsake VALUES ('kept');");
  ASSERT_TRUE(written.ok()) << written.describe();

  // Named by a folder relative to where the commands run.
  RunOptions beside = in_folder(hub.parent_path());
  beside.timeout = std::chrono::minutes(5);
  const RunResult taken = box.zimbrel({"backup", "backups", "--in", hub.filename().string()}, beside);
  ASSERT_TRUE(taken.ok()) << taken.describe();
  const fs::path folder = hub.parent_path() / trimmed(taken.out);
  const std::string dump = slurp(folder / "postgres" / "dump.sql");
  EXPECT_THAT(dump, HasSubstr("\\connect -reuse-previous=on \"dbname='" + user + "'\""));

  ASSERT_TRUE(sql("DELETE FROM keepsake;").ok());
  ASSERT_EQ(trimmed(sql("SELECT count(*) FROM keepsake;").out), "0");

  beside.timeout = std::chrono::minutes(10);
  const RunResult restored = box.zimbrel({"restore", folder.string(), "--yes", "--in", hub.filename().string()}, beside);
  EXPECT_EQ(restored.exit_code, 0) << restored.describe();
  EXPECT_THAT(restored.err, HasSubstr("Replayed "));
  EXPECT_THAT(restored.err, Not(HasSubstr("taken from a different hub"))) << "the backup names this hub's folder";
  EXPECT_THAT(restored.err, HasSubstr("  \u2713 db: accepts connections\n"));
  const RunResult row = sql("SELECT note FROM keepsake;");
  ASSERT_TRUE(row.ok()) << row.describe();
  EXPECT_EQ(trimmed(row.out), "kept");

  const RunResult down = box.zimbrel({"down", "--volumes", "--yes", hub.string()});
  EXPECT_TRUE(down.ok()) << down.describe();
}

}  // namespace
}  // namespace zimbrel::e2e
