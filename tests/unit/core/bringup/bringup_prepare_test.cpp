/*
 * Checks how queued database preparations become compose jobs. Building the jobs announces each
 * service and returns the runs without touching the engine; handing them to `run_compose_jobs` is
 * what executes them. Both stages report through the same line callback, so that callback has to
 * outlive the runs.
 */
#include "core/bringup/bringup_prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

// Collects the lines of both stages; it is declared before the runs because they go on sending to
// it while they execute.
struct Lines {
  std::vector<ProgressLine> lines;
  void operator()(ProgressLine line) { lines.push_back(std::move(line)); }
};

TEST(DatabasePreparations, AnnounceEveryServiceBeforeAnyRunAndStreamTheirLines) {
  FakeEngine fake;
  ScratchFolder hub;
  // Each run says which service it prepares; the arguments after "-T" are the host and the command.
  fake.script("compose-run", "shift 5\necho \"prepared $1 with $2 $3\"\n");
  fake.script("container", "[ \"$2\" != inspect ] || echo '[{\"State\":{\"Status\":\"exited\",\"ExitCode\":0}}]'\n");
  const std::vector<QueuedPreparation> queued{
      {"wendle", "sha256:aaa", {"manage", "migrate"}},
      {"ostel", "sha256:bbb", {"ostel", "migrate-sql"}},
  };
  Lines seen;
  auto runs = start_database_preparations(hub.path, queued, seen);

  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0].text, "Preparing wendle's database for the build it runs");
  EXPECT_EQ(seen.lines[1].text, "Preparing ostel's database for the build it runs");
  EXPECT_EQ(seen.lines[0].kind, 1);
  EXPECT_TRUE(fake.calls().empty()) << "nothing runs before the caller awaits the set";
  // Both jobs keep the order of the queue, and their arguments are the queued host followed by its
  // command.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (Args{"compose", "run", "--rm", "--no-deps", "-T", "wendle", "manage", "migrate"}));
  EXPECT_EQ(runs[1].args, (Args{"compose", "run", "--rm", "--no-deps", "-T", "ostel", "ostel", "migrate-sql"}));
  // The folder travels with each job, which is how compose later runs in the hub's own folder.
  EXPECT_EQ(runs[0].folder, hub.path);

  auto results = run_compose_jobs(std::move(runs));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] && results[1]);
  std::vector<std::string> streamed;
  // The first two lines are the announcements checked above; from index 2 on comes what the
  // running jobs sent.
  for (std::size_t i = 2; i < seen.lines.size(); ++i) {
    EXPECT_EQ(seen.lines[i].kind, 1);
    streamed.push_back(seen.lines[i].text);
  }
  // The jobs run at once and may finish in either order, so the lines are sorted before they are
  // compared.
  std::sort(streamed.begin(), streamed.end());
  EXPECT_EQ(streamed, (Args{"docker compose run may take up to 30 min; it is stopped after that.",
                            "prepared ostel with ostel migrate-sql", "prepared wendle with manage migrate"}))
      << "the jobs at once are announced once";
  for (const auto& call : fake.calls()) EXPECT_EQ(call.cwd, hub.path.string());
}

TEST(DatabasePreparations, NothingQueuedSendsNothing) {
  Lines seen;
  ScratchFolder hub;
  EXPECT_TRUE(start_database_preparations(hub.path, {}, seen).empty());
  EXPECT_TRUE(seen.lines.empty());
}

}  // namespace
}  // namespace zimbrel::core
