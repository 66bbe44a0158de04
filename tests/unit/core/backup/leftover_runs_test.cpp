#include "core/backup/leftover_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state/hub_mark.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

using testing::FakeEngine;
using testing::ScratchFolder;
using Args = std::vector<std::string>;

TEST(LeftoverRuns, OnlyTheProgramsCopyAndReplayContainersCount) {
  struct Case {
    const char* name;
    bool counts;
  };
  const std::vector<Case> cases{
      {"zimbrel-copy-0a1b2c3d4e5f", true},
      {"/zimbrel-replay-0a1b2c3d4e5f", true},
      {"zimbrel-copy-", false},
      {"zimbrel-job-0a1b2c3d4e5f", true},
      {"harbour-db-1", false},
      {"my-zimbrel-copy-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_leftover_run_name(c.name), c.counts) << c.name;
  const std::string name = run_container_name(kReplayContainerPrefix);
  EXPECT_TRUE(is_leftover_run_name(name)) << name;
  EXPECT_EQ(name.size(), kReplayContainerPrefix.size() + 12);
  EXPECT_NE(name, run_container_name(kReplayContainerPrefix));
}

TEST(LeftoverRuns, TheCopiesAndReplaysUnderTheHubsMarkAreRemoved) {
  FakeEngine fake;
  ScratchFolder hub;
  auto mark = ensure_hub_mark(hub.path);
  ASSERT_TRUE(mark);
  fake.answer("ps", "harbour-db-1\nzimbrel-replay-0a1b2c3d4e5f\nzimbrel-job-00aa11bb22cc\nzimbrel-copy-aabbccddeeff\n");
  auto stopped = stop_leftover_runs(hub.path);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Args{"zimbrel-replay-0a1b2c3d4e5f", "zimbrel-job-00aa11bb22cc", "zimbrel-copy-aabbccddeeff"}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"ps", "--all", "--filter", "label=zimbrel.hub=" + *mark, "--format", "{{.Names}}"}));
  EXPECT_EQ(calls[1].args, (Args{"rm", "--force", "zimbrel-replay-0a1b2c3d4e5f", "zimbrel-job-00aa11bb22cc",
                                 "zimbrel-copy-aabbccddeeff"}));
}

// An engine that cannot be asked runs nothing on the hub's data: the command goes on to fail on
// what it asks next, with that error, not with this one.
TEST(LeftoverRuns, WhatCannotBeRemovedIsAFailureAndAHubWithoutAMarkOrAnEngineHasNone) {
  {
    FakeEngine fake;
    ScratchFolder hub;
    auto stopped = stop_leftover_runs(hub.path);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->empty());
    EXPECT_TRUE(fake.calls().empty()) << "a folder without a mark holds nothing to look for";
  }
  {
    FakeEngine fake;
    ScratchFolder hub;
    ASSERT_TRUE(ensure_hub_mark(hub.path));
    fake.answer("ps", "", "Cannot connect to the Docker daemon", 1);
    auto stopped = stop_leftover_runs(hub.path);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(stopped->empty());
    EXPECT_EQ(fake.calls().size(), 1u) << "nothing is removed";
  }
  {
    FakeEngine fake;
    ScratchFolder hub;
    ASSERT_TRUE(ensure_hub_mark(hub.path));
    fake.answer("ps", "zimbrel-copy-aabbccddeeff\n");
    fake.answer("rm", "", "removal of container zimbrel-copy-aabbccddeeff is already in progress", 1);
    auto stopped = stop_leftover_runs(hub.path);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "docker rm: removal of container zimbrel-copy-aabbccddeeff is already in progress");
  }
}

}  // namespace
}  // namespace zimbrel::core
