/*
 * Checks the two database steps of a start: waiting until the database accepts connections, and
 * running each service's preparation job for the build it is about to run. The fake engine answers
 * image inspections, describe runs, compose calls and container inspections from scripts, and
 * records every call for the assertions. Builds already prepared are remembered in the hub's lock,
 * which is what lets a second start skip the work. A failure has to surface as an error and leave
 * its service out of that record.
 */
#include "core/bringup/bringup_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/lock_file.hpp"
#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

// Passed as the event callback by reference, so the test can read what was sent once the call has
// returned.
struct Sent {
  std::vector<StartEvent> events;
  void operator()(StartEvent event) { events.push_back(std::move(event)); }
};

// The calls' argument lists without compose's target and output options, so that expectations hold
// whatever folder or output style was asked for. A call reading `compose OPTION VALUE up` comes
// out as `compose up`.
std::vector<Args> calls_of(const FakeEngine& fake) {
  std::vector<Args> out;
  for (const auto& call : fake.calls()) {
    Args args;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      if (zimbrel::testing::is_compose_target_or_output_option(call.args[i])) {
        // The option's value goes with it: this step lands on the value and the loop's own step
        // moves past it.
        ++i;
        continue;
      }
      args.push_back(call.args[i]);
    }
    out.push_back(std::move(args));
  }
  return out;
}

// Matches the cleaned argument lists, so a prefix is written without compose's target options. The
// size is compared first because std::equal would otherwise read past the end of a shorter call.
std::vector<Args> calls_starting(const FakeEngine& fake, const Args& prefix) {
  std::vector<Args> out;
  for (auto& call : calls_of(fake)) {
    if (call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin())) out.push_back(call);
  }
  return out;
}

// pimsel and wendle run; the identity server is off.
records::HubConfig two_service_hub() {
  records::HubConfig config = build_hub_config(default_hub_options());
  // Everything is switched off first, so a service added to the default hub later does not slip
  // into these tests.
  for (const auto& name : service_entries(config)) hub_service_by_name_mut(config, name).enabled = false;
  for (const char* name : {"pimsel", "wendle"}) {
    auto& block = hub_service_by_name_mut(config, name);
    block.enabled = true;
    block.host = name;
    block.image = std::string("yormund/") + name + ":1";
  }
  // This block is not covered by the loop's certainty: it is optional, hence the check before it
  // is switched off.
  if (config.ostel) config.ostel->enabled = false;
  return config;
}

// A describe run (`run --rm --name NAME IMAGE`) prints, for pimsel, a contract whose preparation is
// `migrate`; for wendle one that `prepare` names nothing (or, with WENDLE_PREPARES, `migrate` too).
const char* const describe_script = R"(case "$5" in
  yormund/pimsel:1) prepare='"prepare":"migrate",' ;;
  yormund/wendle:1) prepare='' ; [ -e "$FAKE_ENGINE_DIR/wendle-prepares" ] && prepare='"prepare":"migrate",' ;;
  *) exit 1 ;;
esac
printf '{"contract":2,"name":"x","summary":"s","identifier":"i","render":["render"],"serve":["serve"],%s"jobs":{"migrate":{"command":["migrate","--all"],"summary":"m"}}}\n' "$prepare"
)";

// A job container's end as the engine records it: exited with the code in the file
// FAKE_ENGINE_DIR/<host>.exit-code, 0 when there is none.
const char* const container_script = R"(case "$2" in
  inspect) host=$(grep "$3" "$FAKE_ENGINE_DIR/calls" | head -1 | awk -F '\t' '{for (i = 1; i < NF; i++) if ($i == "-T") { print $(i + 1); exit }}')
           code=$(cat "$FAKE_ENGINE_DIR/$host.exit-code" 2>/dev/null || echo 0)
           printf '[{"State":{"Status":"exited","ExitCode":%s}}]\n' "$code" ;;
esac
)";

// The answers a successful preparation needs. An answer's key is the image reference with `/` and
// `:` turned into `_`, so `yormund/pimsel:1` is answered under `yormund_pimsel_1`. The ids given
// here are what the lock later records as prepared.
void answer_identities(const FakeEngine& fake) {
  fake.answer("image-inspect-yormund_pimsel_1", R"([{"Id":"sha256:p1"}])");
  fake.answer("image-inspect-yormund_wendle_1", R"([{"Id":"sha256:w1"}])");
  fake.script("run", describe_script);
  fake.script("container", container_script);
}

// The preparation runs, without the name each one's container was given.
std::vector<Args> preparation_runs(const FakeEngine& fake) {
  std::vector<Args> runs;
  for (auto call : calls_starting(fake, {"compose", "run", "--name"})) {
    // Positions 2 and 3 hold `--name` and the generated name, which differs on every run and could
    // not be compared. What is left reads `compose run --no-deps -T pimsel migrate --all`.
    call.erase(call.begin() + 2, call.begin() + 4);
    runs.push_back(std::move(call));
  }
  return runs;
}

TEST(DatabaseWait, RetriesUntilTheDatabaseAnswersAndSaysSoOnce) {
  FakeEngine fake;
  ScratchFolder hub;
  // Ready at the third attempt.
  fake.script("compose-exec", "n=$(cat \"$FAKE_ENGINE_DIR/n\" 2>/dev/null || echo 0); n=$((n+1)); "
                              "echo $n > \"$FAKE_ENGINE_DIR/n\"; [ $n -ge 3 ]\n");
  Sent sent;
  const records::HubConfig config = two_service_hub();
  // The script keeps its count in a file because each attempt is a process of its own. Attempts 1
  // and 2 exit with 1, attempt 3 with 0.
  ASSERT_TRUE(wait_for_database(hub.path, config, sent));
  // Three attempts, one event: the wait is announced once and not at each retry.
  ASSERT_EQ(sent.events.size(), 1u);
  EXPECT_EQ(sent.events[0].text, "Waiting for the database to accept connections (up to 180s)…");
  const auto tries = calls_starting(fake, {"compose", "exec"});
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0], (Args{"compose", "exec", "-T", "db", "pg_isready", "-h", "127.0.0.1", "-U", config.db.postgres_user}));
}

TEST(DatabaseWait, GivesUpOnceTheLimitHasPassed) {
  FakeEngine fake;
  ScratchFolder hub;
  fake.answer("compose-exec", "", "", 2);
  Sent sent;
  // With a limit of zero the first failed attempt is already too late, so the test ends without
  // sitting through the default 180 s.
  auto waited = wait_for_database(hub.path, two_service_hub(), sent, std::chrono::milliseconds(0));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(std::holds_alternative<BackupError::DatabaseNotReady>(waited.error().value));
}

TEST(PrepareDatabases, RunsThePreparationJobsAndRecordsEveryBuild) {
  FakeEngine fake;
  ScratchFolder hub;
  answer_identities(fake);
  fake.answer("compose-run", "migrated\n");
  Sent sent;

  ASSERT_TRUE(prepare_service_databases(hub.path, two_service_hub(), sent));
  // Only `db` is brought up: the services themselves must not run on a database that is still
  // being prepared.
  EXPECT_EQ(calls_starting(fake, {"compose", "up"}), (std::vector<Args>{{"compose", "up", "-d", "db"}}));
  EXPECT_EQ(preparation_runs(fake), (std::vector<Args>{{"compose", "run", "--no-deps", "-T", "pimsel", "migrate", "--all"}}))
      << "wendle's contract asks for no preparation";
  // wendle is recorded although no job ran for it. Its build needs nothing, and the record spares
  // the next start from asking its image again.
  EXPECT_EQ(read_lock(hub.path).prepared,
            (std::map<std::string, std::string>{{"pimsel", "sha256:p1"}, {"wendle", "sha256:w1"}}));
  bool announced = false;
  for (const auto& event : sent.events) {
    announced = announced || (event.text == "Preparing pimsel's database for the build it runs" && event.kind == 1);
  }
  EXPECT_TRUE(announced);

  // The same builds again: nothing is started or run.
  const std::size_t before = fake.calls().size();
  ASSERT_TRUE(prepare_service_databases(hub.path, two_service_hub(), sent));
  // The indexes of `calls()` and `calls_of()` agree because each call yields one entry, even when
  // options are dropped from it. Every later call is an image command: the ids still have to be
  // read to compare them with the lock.
  for (std::size_t i = before; i < calls_of(fake).size(); ++i) EXPECT_EQ(calls_of(fake)[i][0], "image");
}

TEST(PrepareDatabases, FailuresRefuseTogetherInQueueOrderAndRecordNothingForThem) {
  FakeEngine fake;
  ScratchFolder hub;
  answer_identities(fake);
  // The describe script looks for this file; with it there, wendle's contract names `migrate` too
  // and both services have a job to fail.
  std::ofstream(fake.dir() / "wendle-prepares") << "";
  fake.script("compose-run", "echo \"cannot migrate $6\" >&2; exit 1\n");
  Sent sent;
  auto prepared = prepare_service_databases(hub.path, two_service_hub(), sent);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, StartError::Kind::Refused);
  const std::string& text = prepared.error().text;
  const std::string pimsel =
      "`pimsel`'s database could not be prepared for the build it would run, so nothing was started on it. It said:\n";
  const std::string wendle =
      "`wendle`'s database could not be prepared for the build it would run, so nothing was started on it. It said:\n";
  // Position 0 means the text opens with pimsel's refusal. wendle's follows after a blank line, so
  // the reader gets both failures from one start.
  ASSERT_EQ(text.rfind(pimsel, 0), 0u) << text;
  const auto second = text.find("\n\n" + wendle);
  EXPECT_NE(second, std::string::npos) << text;
  // A build recorded here would be skipped at the next start, although its job never succeeded.
  EXPECT_TRUE(read_lock(hub.path).prepared.empty());
}

TEST(PrepareDatabases, AJobThatFailedIsNotPreparedWhenComposeSaysItSucceeded) {
  FakeEngine fake;
  ScratchFolder hub;
  answer_identities(fake);
  std::ofstream(fake.dir() / "wendle-prepares") << "";
  // Compose exits with 0 for both, as Podman 4.3 lets it for `run --rm`; wendle's job exited with 1.
  fake.script("compose-run", "echo 'migration 0003 failed: psql: could not translate host name \"db\"' >&2\n");
  // The container script reads this file and reports exit code 1 for wendle. pimsel has no such
  // file and so reports 0, which makes the two outcomes differ while compose's own exit code is
  // the same.
  std::ofstream(fake.dir() / "wendle.exit-code") << "1";
  Sent sent;
  auto prepared = prepare_service_databases(hub.path, two_service_hub(), sent);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, StartError::Kind::Refused);
  // The job's recorded exit code decides, and it is added after the job's output because compose
  // gave no sign of the failure.
  EXPECT_EQ(prepared.error().text,
            "`wendle`'s database could not be prepared for the build it would run, so nothing was started on it. It "
            "said:\nmigration 0003 failed: psql: could not translate host name \"db\"\nThe job exited with code 1.");
  // One failed job refuses the start but does not undo the record of another that finished, so
  // pimsel's job is not repeated.
  EXPECT_EQ(read_lock(hub.path).prepared, (std::map<std::string, std::string>{{"pimsel", "sha256:p1"}}))
      << "pimsel's job did succeed";
}

TEST(PrepareDatabases, AnImageThatDoesNotDescribeItselfStopsTheStart) {
  FakeEngine fake;
  ScratchFolder hub;
  fake.answer("image-inspect-yormund_pimsel_1", R"([{"Id":"sha256:p1"}])");
  // This answers the describe run, not a job: the image is on the machine but exits with 1 when
  // asked what it is.
  fake.answer("run", "", "no", 1);
  records::HubConfig config = two_service_hub();
  // Leaves one service, so the error text can be compared whole.
  hub_service_by_name_mut(config, "wendle").enabled = false;
  Sent sent;
  auto prepared = prepare_service_databases(hub.path, config, sent);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text,
            "`pimsel`'s image does not say how its database is prepared (run with no command, it has to say what it "
            "is), so nothing was started on it.");
  // Without a contract it is not known whether a job is needed, so none is guessed at and the
  // start is refused.
  EXPECT_TRUE(calls_starting(fake, {"compose", "run"}).empty());
}

TEST(PrepareDatabases, ADatabaseThatCannotStartRefusesWithWhatComposeSaid) {
  FakeEngine fake;
  ScratchFolder hub;
  answer_identities(fake);
  fake.answer("compose-up", "", "port is already allocated", 1);
  Sent sent;
  auto prepared = prepare_service_databases(hub.path, two_service_hub(), sent);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().text.find("port is already allocated"), std::string::npos) << prepared.error().text;
  // With no container up there is nothing to wait for: the refusal comes at once, not after the
  // 180 s limit.
  EXPECT_TRUE(calls_starting(fake, {"compose", "exec"}).empty());
}

}  // namespace
}  // namespace zimbrel::core
