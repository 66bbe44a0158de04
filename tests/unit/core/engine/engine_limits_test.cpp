/*
 * Pins down how long a child process may run and how that is told to the user. The arguments of an
 * engine command are first sorted into a kind of work and a short label; the kind, with a byte
 * count for measured work, then gives the limit, and label and limit together make the messages.
 * Git work has limits of its own but obeys the same override variable.
 */
#include "core/engine/engine_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(EngineWork, ReadFromTheSubcommandPastComposeOptions) {
  struct Case {
    Args args;
    EngineWork work;
    std::string label;
  };
  // Compose options before the subcommand must be skipped together with their values: in `compose
  // --ansi never --progress plain up -d` the words "never" and "plain" would otherwise pass for
  // the subcommand. `--project-name=lab` carries its value in the same word, so nothing after it
  // may be skipped. With options and no subcommand, as in the last row, the work counts as a job
  // and the label stays "docker compose".
  const Case cases[] = {
      {{"--version"}, EngineWork::version, "docker --version"},
      {{"info", "--format", "json"}, EngineWork::query, "docker info"},
      {{"ps", "-a"}, EngineWork::query, "docker ps"},
      {{"image", "inspect", "redis:7"}, EngineWork::query, "docker image inspect"},
      {{"volume", "inspect", "lab_db"}, EngineWork::query, "docker volume inspect"},
      {{"network", "inspect", "hub_net"}, EngineWork::query, "docker network inspect"},
      {{"volume", "rm", "lab_db"}, EngineWork::removal, "docker volume rm"},
      {{"container", "rm", "--force", "job"}, EngineWork::removal, "docker container rm"},
      {{"restart", "c0ffee"}, EngineWork::restart, "docker restart"},
      {{"pull", "redis:7"}, EngineWork::pull, "docker pull"},
      {{"run", "--rm", "rsync"}, EngineWork::job, "docker run"},
      {{"compose", "--ansi", "never", "--progress", "plain", "up", "-d"}, EngineWork::start, "docker compose up"},
      {{"compose", "-p", "lab", "-f", "docker-compose.yaml", "config"}, EngineWork::compose_query,
       "docker compose config"},
      {{"compose", "--project-name=lab", "ps", "--format", "json"}, EngineWork::compose_query, "docker compose ps"},
      {{"compose", "stop", "db"}, EngineWork::stop, "docker compose stop"},
      {{"compose", "down", "--volumes"}, EngineWork::stop, "docker compose down"},
      {{"compose", "pull"}, EngineWork::pull, "docker compose pull"},
      {{"compose", "wait", "init"}, EngineWork::wait, "docker compose wait"},
      {{"compose", "run", "--rm", "pimsel", "migrate"}, EngineWork::job, "docker compose run"},
      {{"compose", "exec", "-T", "db", "psql"}, EngineWork::job, "docker compose exec"},
      {{"compose", "--ansi", "never"}, EngineWork::job, "docker compose"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_work(c.args), c.work) << c.label;
    EXPECT_EQ(engine_command_label(c.args), c.label);
  }
}

TEST(EngineLimit, QueriesAreShortLongWorkIsLongerAndMeasuredWorkScales) {
  testing::ScopedEnvironment env;
  // An override inherited from the shell would replace the limits checked below, so it is unset
  // first.
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", std::nullopt);
  EXPECT_EQ(engine_limit_for(Args{"image", "inspect", "x"}), 10s);
  EXPECT_EQ(engine_limit_for(Args{"compose", "config"}), 30s);
  EXPECT_EQ(engine_limit_for(Args{"restart", "c0ffee"}), 120s);
  EXPECT_EQ(engine_limit_for(Args{"compose", "up", "-d"}), 15min);
  EXPECT_EQ(engine_limit_for(Args{"compose", "pull"}), 30min);
  EXPECT_EQ(engine_limit(EngineWork::dump), 2h);
  // Replay and copy get 10 minutes plus one second for each MiB: 3000 << 20 bytes are 3000 MiB and
  // add 3000 s, and 60 MiB make 11 minutes. A size of zero leaves the base of 10 minutes, which
  // differs from passing no size at all.
  EXPECT_EQ(engine_limit(EngineWork::replay, 0), 10min);
  EXPECT_EQ(engine_limit(EngineWork::replay, std::uintmax_t{3000} << 20), 10min + 3000s);
  EXPECT_EQ(engine_limit(EngineWork::copy, std::uintmax_t{60} << 20), 11min);
  EXPECT_EQ(engine_limit(EngineWork::copy), 2h) << "a store of unknown size";
  EXPECT_EQ(git_limit(GitWork::fetch), 60s);
  EXPECT_EQ(git_limit(GitWork::clone), 10min);
  // The database is waited for as long as its own healthcheck tries, and a minute to start.
  EXPECT_EQ(engine_limit(EngineWork::database_wait), 3min);
  // Ties the wait to the healthcheck constants, so raising the interval or the retries without
  // raising the limit fails here.
  EXPECT_GE(engine_limit(EngineWork::database_wait), kDatabaseHealthInterval * kDatabaseHealthRetries + 60s);

  EXPECT_FALSE(limit_is_long(engine_limit(EngineWork::compose_query)));
  EXPECT_TRUE(limit_is_long(engine_limit(EngineWork::stop)));

  // Once set, the override replaces short and long limits alike, for the engine and for git.
  env.set("ZIMBREL_TEST_CHILD_LIMIT_SECONDS", "2");
  EXPECT_EQ(engine_limit(EngineWork::dump), 2s);
  EXPECT_EQ(engine_limit(EngineWork::query), 2s);
  EXPECT_EQ(git_limit(GitWork::clone), 2s);
}

TEST(EngineLimit, TextsNameTheCommandHowLongAndWhatToTry) {
  EXPECT_EQ(engine_timeout_text("docker compose up", 15min),
            "docker compose up did not answer within 15 min; `zimbrel doctor` checks the engine");
  EXPECT_EQ(engine_timeout_text("docker image inspect", 10s),
            "docker image inspect did not answer within 10s; `zimbrel doctor` checks the engine");
  EXPECT_EQ(engine_limit_notice("docker compose pull", 30min),
            "docker compose pull may take up to 30 min; it is stopped after that.");
  EXPECT_EQ(git_timeout_text("git clone", 10min),
            "git clone did not answer within 10 min: the remote may be unreachable or too slow");
  // Whole hours are shown as hours and longer whole minutes as minutes: 600 + 3000 s is "1 h",
  // 3660 s is "61 min". 661 s is no whole minute and stays in seconds, and so does 120 s, although
  // it is exactly two minutes.
  EXPECT_EQ(limit_text(2h), "2 h");
  EXPECT_EQ(limit_text(120s), "120s");
  EXPECT_EQ(limit_text(10min + 3000s), "1 h");
  EXPECT_EQ(limit_text(10min + 3060s), "61 min");
  EXPECT_EQ(limit_text(10min + 61s), "661s");
}

}  // namespace
}  // namespace zimbrel::core
