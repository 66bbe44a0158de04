/*
 * Checks that databases and buckets a hub newly needs are created through docker compose. Scripts
 * stand in for the engine and answer from marker files, so a test changes what exists or runs by
 * calling mark() before the next step. calls() then shortens the recorded commands to comparable
 * texts, and record() collects the progress lines. A stopped database is started for the work and
 * stopped again, whereas buckets are made only if their storage already runs.
 */
#include "core/bringup/provision.hpp"

#include "core/bringup/catalogue_jobs.hpp"
#include "core/config/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "unit/core/generate/generate_fixture.hpp"

namespace zimbrel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// psql answers from the scenario folder: "exists" makes every database exist; the vector
// extension is missing; "running-<service>" makes a service run.
constexpr const char* kExec = R"sh(case "$*" in
  *pg_isready*) exit 0 ;;
  *"SELECT 1 FROM pg_database"*) [ -e "$dir/exists" ] && echo 1; exit 0 ;;
  *"EXTENSION IF NOT EXISTS vector"*) echo '  ERROR:  extension "vector" is not available ' >&2; exit 1 ;;
esac
exit 0
)sh";
// The eval reads the last argument, which is the service: `ps --status running -q db` looks for
// the file running-db. A stopped service is told by empty output with exit code 0, not by a
// failure.
constexpr const char* kPs = R"sh(eval last=\${$#}
[ -e "$dir/running-$last" ] && echo 0123abcd
exit 0
)sh";

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.script("compose-exec", kExec);
    engine_.script("compose-ps", kPs);
  }
  // Only the existence of the file counts, since the scripts test it with `-e`. A mark stays in
  // force for the rest of the test.
  void mark(const std::string& name) const { std::ofstream(engine_.dir() / name) << ""; }
  // Each engine call after "compose" as one text: the SQL of psql runs, else the arguments.
  std::vector<std::string> calls() const {
    // Holds everything since the start of the test. A test with several steps therefore has to
    // slice off the earlier calls itself.
    std::vector<std::string> out;
    for (const auto& call : engine_.calls()) {
      std::string text;
      for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (zimbrel::testing::is_compose_target_or_output_option(call.args[i])) {
          ++i;
          continue;
        }
        if (call.args[i] == "compose") continue;
        if (!text.empty()) text += ' ';
        text += call.args[i];
      }
      const auto sql = text.find("-tAc ");
      const auto database = text.find(" -d ");
      if (sql != std::string::npos) {
        // `-d postgres` and `-tAc SELECT 1` become "postgres: SELECT 1": 4 is the length of " -d "
        // and 5 that of "-tAc ". A call with `-tAc` must therefore also name its database with
        // `-d`.
        text = text.substr(database + 4, text.find(' ', database + 4) - database - 4) + ": " + text.substr(sql + 5);
      }
      out.push_back(text);
    }
    return out;
  }
  // The returned function keeps a pointer to the fixture, so it must not outlive the test. Both
  // lists grow from run to run until a test clears them.
  std::function<void(ProgressLine)> record() {
    return [this](ProgressLine line) {
      everything_.push_back(line.text);
      if (line.kind == 1) events_.push_back(line.text);
    };
  }
  // Goes straight to the SQL for one name, with no check whether the database service runs.
  // provision() below takes the whole path with ps, start, wait and stop.
  std::expected<void, StepError> provision_one(std::string_view name) {
    auto sink = record();
    const auto narrate = narrate_as_line(sink);
    return provision_database(scratch_.path, config_, name, narrate);
  }
  std::expected<void, StepError> provision(const NewNeeds& needs) {
    auto sink = record();
    return provision_new_needs(scratch_.path, config_, needs, sink);
  }

  zimbrel::testing::ScratchFolder scratch_;
  zimbrel::testing::FakeEngine engine_;
  records::HubConfig config_ = testing::load_hub("hub_minimal.yaml");
  std::vector<std::string> events_;
  std::vector<std::string> everything_;  // every line, of any kind
};

TEST(PlainDatabaseName, OnlyLowerCaseIdentifiersShorterThan64Bytes) {
  EXPECT_TRUE(is_plain_database_name("pimsel_main2"));
  EXPECT_TRUE(is_plain_database_name(std::string(63, 'a')));
  // The name goes unquoted into statements such as CREATE DATABASE, so anything beyond a plain
  // identifier would change the SQL. PostgreSQL keeps at most 63 bytes of an identifier, hence 63
  // letters pass and 64 do not.
  for (const std::string& name : {std::string(64, 'a'), std::string("2pimsel"), std::string("pimsel-main"),
                                 std::string("Pimsel"), std::string(""), std::string("a; DROP DATABASE x")}) {
    EXPECT_FALSE(is_plain_database_name(name)) << name;
  }
}

TEST_F(Provisioning, ANewDatabaseGetsItsRoleGrantAndExtensionsInOrder) {
  ASSERT_TRUE(provision_one("pimsel_search"));
  // CREATE DATABASE knows no IF NOT EXISTS, so a query comes first. The role must exist before the
  // grant names it, and extensions belong to a single database, so those calls connect to the new
  // one. postgis still follows although vector fails.
  EXPECT_THAT(calls(),
              ElementsAre("postgres: SELECT 1 FROM pg_database WHERE datname = 'pimsel_search'",
                          "postgres: DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pimsel_search') "
                          "THEN CREATE ROLE pimsel_search LOGIN; END IF; END $$",
                          "postgres: CREATE DATABASE pimsel_search",
                          "postgres: GRANT ALL PRIVILEGES ON DATABASE pimsel_search TO pimsel_search",
                          "pimsel_search: CREATE EXTENSION IF NOT EXISTS cube",
                          "pimsel_search: CREATE EXTENSION IF NOT EXISTS vector",
                          "pimsel_search: CREATE EXTENSION IF NOT EXISTS postgis"));
  // The failed extension is only reported. The spaces around the engine's error text are trimmed,
  // while the two inside it stay.
  EXPECT_THAT(events_, ElementsAre("Creating the database pimsel_search\u2026",
                                   "pimsel_search: could not create the vector extension: ERROR:  extension \"vector\" "
                                   "is not available"));
}

TEST_F(Provisioning, AnExistingDatabaseIsLeftAloneAndABadNameRunsNothing) {
  mark("exists");
  ASSERT_TRUE(provision_one("pimsel_main"));
  // The lookup is the only call: an existing database gets no role, grant or extension.
  EXPECT_EQ(calls().size(), 1U);
  EXPECT_THAT(events_, IsEmpty());

  auto refused = provision_one("pimsel-main");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<StepError::Refused>(refused.error().value));
  EXPECT_EQ(refused.error().message(),
            "the database name `pimsel-main` is not a plain identifier; create it by hand");
  // Still 1, so the bad name was refused before anything reached the engine.
  EXPECT_EQ(calls().size(), 1U);
}

TEST_F(Provisioning, AStoppedDatabaseIsStartedForTheWorkAndStoppedAgain) {
  mark("exists");
  ASSERT_TRUE(provision({{"pimsel_main"}, {}, {"secrets/pimsel.x"}}));
  // Without a running-db mark the first ps prints nothing, which leads to `up` and to the closing
  // `stop`. The third list of the needs, here a secrets path, causes no call.
  EXPECT_THAT(calls(), ElementsAre("ps --status running -q db", "up -d --no-deps db",
                                   "exec -T db pg_isready -h 127.0.0.1 -U postgres",
                                   "postgres: SELECT 1 FROM pg_database WHERE datname = 'pimsel_main'", "stop db"));

  // From here ps finds the service running, so neither `up` nor `stop` may appear: a database that
  // was already running must be left running.
  mark("running-db");
  const std::size_t before = calls().size();
  ASSERT_TRUE(provision({{"pimsel_main"}, {}, {}}));
  const auto all = calls();
  EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              ElementsAre("ps --status running -q db", "exec -T db pg_isready -h 127.0.0.1 -U postgres",
                          "postgres: SELECT 1 FROM pg_database WHERE datname = 'pimsel_main'"));
}

TEST_F(Provisioning, NewBucketsRunTheInitContainerOnlyWhileTheStorageRuns) {
  // With the storage stopped, the single ps call ends the work. It counts as success and nothing
  // is narrated.
  ASSERT_TRUE(provision({{}, {"pimselimages"}, {}}));
  EXPECT_THAT(calls(), ElementsAre("ps --status running -q rustfs"));
  EXPECT_THAT(events_, IsEmpty());

  mark("running-rustfs");
  ASSERT_TRUE(provision({{}, {"pimselimages", "pimselmedia"}, {}}));
  const auto all = calls();
  // The first call belongs to the stopped run above. An init container that has finished must be
  // recreated to run again, and `wait` then yields its exit code.
  EXPECT_THAT(std::vector<std::string>(all.begin() + 1, all.end()),
              ElementsAre("ps --status running -q rustfs", "up -d --no-deps --force-recreate rustfs_init",
                          "wait rustfs_init"));
  EXPECT_THAT(events_, ElementsAre("Creating the buckets pimselimages, pimselmedia\u2026",
                                   "docker compose up may take up to 15 min; it is stopped after that.",
                                   "docker compose wait may take up to 15 min; it is stopped after that."));

  // Only `wait` fails here, so the init container was started but ended badly. The returned error
  // carries that failure; the events hold no line for it.
  engine_.answer("compose-wait", "", "init failed", 1);
  events_.clear();
  auto failed = provision({{}, {"pimselimages"}, {}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("the buckets could not be created: "));
  EXPECT_THAT(events_, ElementsAre("Creating the bucket pimselimages\u2026",
                                   "docker compose up may take up to 15 min; it is stopped after that.",
                                   "docker compose wait may take up to 15 min; it is stopped after that."));
}

// The first pg_isready finds no file "ready", creates it and exits with 2; the next one finds it
// and exits with 0. This makes the code retry once. Every other command falls through to kExec.
TEST_F(Provisioning, TheDatabaseWaitIsNotNarrated) {
  // The database refuses connections at first, as one that was just started does.
  engine_.script("compose-exec", std::string(R"sh(case "$*" in
  *pg_isready*) [ -e "$dir/ready" ] && exit 0; : > "$dir/ready"; exit 2 ;;
esac
)sh") + kExec);
  ASSERT_TRUE(provision({{"pimsel_main"}, {}, {}}));
  // Checked against the lines of every kind, so a quiet note about the retry would be caught too.
  // Nothing may stand between the `up` line and the creation.
  EXPECT_THAT(everything_, ElementsAre("docker compose up may take up to 15 min; it is stopped after that.",
                                       "Creating the database pimsel_main\u2026",
                                       "pimsel_main: could not create the vector extension: ERROR:  extension "
                                       "\"vector\" is not available",
                                       "docker compose stop may take up to 5 min; it is stopped after that."));
}

// The buckets of the kept services exist after a regeneration, also those of a service added by hand.
class BucketsAndCatalogues : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    // Names both services that the bucket step addresses, the storage and its init container.
    std::ofstream(scratch_.path / "docker-compose.yaml") << "services:\n  rustfs:\n    image: r\n  rustfs_init:\n"
                                                            "    image: i\n";
    // A reference into config_, so the buckets set next are seen by the later run().
    auto& pimsel = hub_service_by_name_mut(config_, "pimsel");
    pimsel.buckets = {{"images", records::LocalBucket{"local", "pimselimages"}}, {"media", records::LocalBucket{"local", "pimselmedia"}}};
  }
  BucketsAndCatalogue run() {
    auto sink = record();
    // Gives one empty answer for each image, so the catalogue part needs no real image
    // descriptions.
    const DescribeImages describe = [](std::span<const std::string> images) {
      return std::vector<DescribeAnswer>(images.size(), DescribeAnswer{std::nullopt});
    };
    return provision_buckets_and_catalogue(scratch_.path, config_, describe, sink);
  }
};

TEST_F(BucketsAndCatalogues, TheInitContainerRunsAgainWhileTheStorageRuns) {
  // A precondition: the expected buckets all belong to this service, so it has to be enabled in
  // the loaded hub.
  ASSERT_TRUE(hub_service_by_name(config_, "pimsel").enabled);
  const BucketsAndCatalogue stopped = run();
  // Buckets are listed in the result only if they were really made, so a stopped storage yields
  // none although the configuration names two.
  EXPECT_THAT(stopped.buckets, IsEmpty());
  EXPECT_THAT(calls(), ElementsAre("ps --status running -q rustfs"));

  mark("running-rustfs");
  const BucketsAndCatalogue running = run();
  EXPECT_THAT(running.buckets, ElementsAre("pimselimages", "pimselmedia"));
  const auto all = calls();
  EXPECT_THAT(std::vector<std::string>(all.begin() + 1, all.end()),
              ElementsAre("ps --status running -q rustfs", "up -d --no-deps --force-recreate rustfs_init",
                          "wait rustfs_init"));

  // A failed init container is told, and ends nothing.
  engine_.answer("compose-wait", "", "init failed", 1);
  events_.clear();
  const BucketsAndCatalogue failed = run();
  EXPECT_THAT(failed.buckets, IsEmpty());
  // The creation line, two notes on time limits and the failure. provision() returns the same
  // failure as an error, but this path has only the event and the empty bucket list to show it.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[1], "docker compose up may take up to 15 min; it is stopped after that.");
  EXPECT_EQ(events_[2], "docker compose wait may take up to 15 min; it is stopped after that.");
  EXPECT_THAT(events_[3], ::testing::StartsWith("the buckets could not be created: "));
}

}  // namespace
}  // namespace zimbrel::core
