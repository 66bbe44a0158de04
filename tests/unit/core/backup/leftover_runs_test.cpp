/*
 * Checks how runs left behind by an interrupted backup are recognised and removed, against a fake
 * engine that records its calls. Names are judged by prefix alone. Removal takes a survey made
 * beforehand, picks the runs among the survey's own objects and hands them to a single `rm
 * --force`, so the survey has to come first and is not repeated.
 */
#include "core/backup/leftover_runs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/state/hub_mark.hpp"
#include "core/engine/engine.hpp"
#include "unit/core/bringup/engine_objects_fake.hpp"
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
  // A leading slash is accepted, a prefix with nothing after it is not, and the prefix has to
  // stand at the very start: `my-zimbrel-copy-1` belongs to someone else.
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
  // Twelve characters follow the prefix, and they differ from one call to the next, so two runs do
  // not claim the same container name.
  EXPECT_EQ(name.size(), kReplayContainerPrefix.size() + 12);
  EXPECT_NE(name, run_container_name(kReplayContainerPrefix));
}

// The runs among the hub's own objects are removed; a copy of the folder (another folder that
// records the same id) is another hub, whose running backup stays.
TEST(LeftoverRuns, TheRunsOfThisFolderAreRemovedAndNotThoseOfTheHubItWasCopiedFrom) {
  testing::EmptyRegistry registry;
  FakeEngine fake;
  ScratchFolder scratch;
  const std::string id(32, 'a');
  // Both folders carry the same id, so the `zimbrel.hub` label cannot tell them apart; only the
  // folder label can.
  for (const char* name : {"lab", "original"}) {
    std::filesystem::create_directories(scratch.path / name / ".zimbrel");
    std::ofstream(scratch.path / name / kHubMarkFile) << id << "\n";
  }
  const std::filesystem::path hub = scratch.path / "lab";
  const std::string here = engine_folder_text(hub);
  const std::string original = engine_folder_text(scratch.path / "original");
  const std::string mark = "zimbrel.hub=" + id;
  testing::objects_engine(
      fake, {{"container", "lab-db-1", {mark, "com.docker.compose.project=lab", "com.docker.compose.project.working_dir=" + here}},
             {"container", "zimbrel-replay-0a1b2c3d4e5f",
              {mark, "com.docker.compose.project=lab", "com.docker.compose.project.working_dir=" + here}},
             {"container", "zimbrel-copy-aabbccddeeff", {mark, "zimbrel.folder=" + here}},
             {"container", "zimbrel-copy-001122334455", {mark, "zimbrel.folder=" + original}},
             {"container", "zimbrel-copy-ffeeddccbbaa", {"zimbrel.hub=" + std::string(32, 'f')}}});
  auto survey = survey_hub_objects(hub);
  ASSERT_TRUE(survey) << survey.error().message();
  // Counted after the survey, so that the single call added later is the removal itself.
  const std::size_t asked = fake.calls().size();
  auto stopped = stop_leftover_runs(hub, *survey);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Args{"zimbrel-replay-0a1b2c3d4e5f", "zimbrel-copy-aabbccddeeff"}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), asked + 1) << "the survey's answer is not asked again";
  EXPECT_EQ(calls.back().args, (Args{"rm", "--force", "zimbrel-replay-0a1b2c3d4e5f", "zimbrel-copy-aabbccddeeff"}));
}

TEST(LeftoverRuns, WhatCannotBeRemovedIsAFailure) {
  FakeEngine fake;
  ScratchFolder hub;
  HubSurvey survey;
  // The survey is filled by hand, so `rm` is the only engine command this test has to answer.
  survey.own.push_back(EngineObject{EngineObject::Kind::Container, "zimbrel-copy-aabbccddeeff", "", "", ""});
  fake.answer("rm", "", "removal of container zimbrel-copy-aabbccddeeff is already in progress", 1);
  auto stopped = stop_leftover_runs(hub.path, survey);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "docker rm: removal of container zimbrel-copy-aabbccddeeff is already in progress");
  // The failing `rm` answer still stands here, yet an empty survey succeeds with an empty list:
  // with nothing to remove there is nothing to fail.
  EXPECT_TRUE(stop_leftover_runs(hub.path, HubSurvey{})->empty());
}

}  // namespace
}  // namespace zimbrel::core
