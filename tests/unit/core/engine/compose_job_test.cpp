/*
 * Checks that a compose job is judged by how its container ended and not by compose's exit code
 * alone. One group of tests feeds inspect documents and hand-made outcomes to the pure functions;
 * the other runs whole jobs against a fake engine whose scripts answer for `compose run` and
 * `container`. A job runs under a name of its own, is inspected by that name and is then removed,
 * so those steps depend on their order.
 */
#include "core/engine/compose_job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/core/engine/compose_options.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

TEST(JobEnd, ReadsTheStateAndExitCodeOfAnInspectDocument) {
  struct Case {
    const char* name;
    const char* document;
    JobEnd want;
  };
  // The state and the code are read separately: a code of "3" or 1.5 is not an integer and becomes
  // nullopt, while `exited` is kept. Without a usable State object the result is an empty JobEnd.
  const std::vector<Case> cases{
      {"exited with 3", R"({"State":{"Status":"exited","ExitCode":3}})", {"exited", 3}},
      {"exited cleanly", R"({"State":{"Status":"exited","ExitCode":0}})", {"exited", 0}},
      {"still running", R"({"State":{"Status":"running","ExitCode":0}})", {"running", 0}},
      {"a code that is text", R"({"State":{"Status":"exited","ExitCode":"3"}})", {"exited", std::nullopt}},
      {"a code with a fraction", R"({"State":{"Status":"exited","ExitCode":1.5}})", {"exited", std::nullopt}},
      {"no state", R"({"Id":"abc"})", {}},
      {"a state that is not an object", R"({"State":"exited"})", {}},
      {"not an object", R"([1])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(job_end_from_inspect(nlohmann::json::parse(c.document)), c.want) << c.name;
}

TEST(JudgeJobRun, OnlyAContainerThatExitedWithZeroMakesASuccess) {
  using End = std::expected<JobEnd, std::string>;
  struct Case {
    const char* name;
    ComposeResult run;
    End end;
    ComposeResult want;
  };
  // Failure sentences are appended to this output. It ends with a newline, so each sentence starts
  // on a line of its own.
  const std::string output = "migrating\npsql: could not translate host name \"db\"\n";
  // Compose's own failure comes first and is passed on untouched, even when the container exited
  // with 0 or is lost. After that the container must be inspectable, have exited, and have a
  // recorded code of 0. Success returns compose's value, `migrating`, and not the longer collected
  // output.
  const std::vector<Case> cases{
      {"both agree on success", ComposeResult("migrating\n"), End(JobEnd{"exited", 0}), ComposeResult("migrating\n")},
      // What Podman 4.3 behind compose reports for `run --rm`: success, whatever the job did.
      {"compose says success, the job exited with 1", ComposeResult("migrating\n"), End(JobEnd{"exited", 1}),
       std::unexpected(output + "The job exited with code 1.")},
      {"compose's failure is kept as it is", std::unexpected(std::string("boom\n")), End(JobEnd{"exited", 0}),
       std::unexpected(std::string("boom\n"))},
      {"compose's failure wins over a lost container", std::unexpected(std::string("boom\n")),
       End(std::unexpected(std::string("no such container"))), std::unexpected(std::string("boom\n"))},
      {"the container cannot be inspected", ComposeResult(""), End(std::unexpected(std::string("no such container"))),
       std::unexpected(output + "The engine could not say how the job ended: no such container")},
      {"the container still runs", ComposeResult(""), End(JobEnd{"running", 0}),
       std::unexpected(output + "The job's container is running, not finished.")},
      {"the container has no state", ComposeResult(""), End(JobEnd{}),
       std::unexpected(output + "The job's container is in no known state, not finished.")},
      {"no exit code recorded", ComposeResult(""), End(JobEnd{"exited", std::nullopt}),
       std::unexpected(output + "The engine recorded no exit code for the job.")},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_job_run(c.run, output, c.end), c.want) << c.name;
}

// The engine's answers about job containers: `container inspect NAME` prints a state whose exit code
// is in the file exit-code (0 when absent); `container rm` answers nothing.
const char* const container_script = R"(case "$2" in
  inspect) code=$(cat "$FAKE_ENGINE_DIR/exit-code" 2>/dev/null || echo 0)
           printf '[{"Name":"%s","State":{"Status":"exited","ExitCode":%s}}]\n' "$3" "$code" ;;
  rm) ;;
  *) exit 1 ;;
esac
)";

TEST(RunComposeJobs, AJobThatFailedIsAFailureEvenWhenComposeSaysItSucceeded) {
  FakeEngine fake;
  ScratchFolder hub;
  // The script writes to stderr and exits with 0, so the failure can come only from the
  // container's exit code of 1.
  fake.script("compose-run", "echo 'migration 0003 failed' >&2; exit 0\n");
  fake.script("container", container_script);
  std::ofstream(fake.dir() / "exit-code") << "1";
  std::vector<std::string> streamed;
  auto result = run_compose_job(
      {compose_run_job_args("wendle", {"migrate"}), hub.path, [&](const ComposeOutputLine& line) { streamed.push_back(line.text); }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "migration 0003 failed\nThe job exited with code 1.");
  EXPECT_EQ(streamed, (Args{"docker compose run may take up to 30 min; it is stopped after that.",
                            "migration 0003 failed"}))
      << "the job's limit is told first, and kept out of the job's output";

  // One named container: run under the name, its end read, then removed with its volumes.
  const auto calls = fake.calls();
  // The three calls are run, inspect and remove. The container has to outlive its run to be
  // inspected, so removal is a step of its own and the expected run arguments below hold no
  // `--rm`.
  ASSERT_EQ(calls.size(), 3u);
  const Args run = zimbrel::testing::without_compose_options(calls[0].args);
  // Once the shared options are stripped, eight words remain: compose, run, --name, the name,
  // --no-deps, -T, the service and its command. The indexes below rely on that order.
  ASSERT_GE(run.size(), 8u);
  EXPECT_EQ(run[1], "run");
  EXPECT_EQ(run[2], "--name");
  const std::string name = run[3];
  EXPECT_TRUE(name.starts_with("zimbrel-job-")) << name;
  EXPECT_EQ(Args(run.begin() + 4, run.end()), (Args{"--no-deps", "-T", "wendle", "migrate"}));
  EXPECT_EQ(calls[1].args, (Args{"container", "inspect", name}));
  // `--volumes` also removes the anonymous volumes of the container, which would otherwise pile up
  // with each job.
  EXPECT_EQ(calls[2].args, (Args{"container", "rm", "--force", "--volumes", name}));
  for (const auto& call : calls) EXPECT_EQ(call.cwd, hub.path.string());
}

TEST(RunComposeJobs, JobsRunAtOnceAndEachIsJudgedByItsOwnContainer) {
  FakeEngine fake;
  ScratchFolder hub;
  fake.answer("compose-run", "done\n");
  // The container of the job that runs `bad` exited with 2, every other one with 0.
  fake.script("container", R"(case "$2" in
  inspect) code=0; grep -q "$3.--no-deps.-T.[a-z]*.bad" "$FAKE_ENGINE_DIR/calls" && code=2
           printf '[{"State":{"Status":"exited","ExitCode":%s}}]\n' "$code" ;;
esac
)");
  std::vector<ComposeJob> jobs{{compose_run_job_args("pimsel", {"good"}), hub.path, {}},
                               {compose_run_job_args("wendle", {"bad"}), hub.path, {}}};
  auto results = run_compose_jobs(std::move(jobs));
  ASSERT_EQ(results.size(), 2u);
  // Results stand in the order of the jobs given, whichever finishes first.
  EXPECT_EQ(results[0], ComposeResult("done\n"));
  EXPECT_EQ(results[1], (ComposeResult(std::unexpected(std::string("done\nThe job exited with code 2.")))));

  std::vector<std::string> names;
  // The calls of both jobs may be mixed, so the runs are picked out by their second word instead
  // of by position; inspect and rm calls have other words there.
  for (const auto& call : fake.calls()) {
    const Args args = zimbrel::testing::without_compose_options(call.args);
    if (args.size() >= 4 && args[1] == "run") names.push_back(args[3]);
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]) << "every job gets a container of its own";
}

}  // namespace
}  // namespace zimbrel::core
