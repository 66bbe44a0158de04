// A hub whose service's database preparation fails, brought up by the built program against the real
// engine: the start is refused with what the job said, nothing is recorded as prepared, the service
// is not started, and the job's container does not stay behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace zimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PrepareFailure, AFailedPreparationRefusesTheStartAndLeavesNoJobContainer) {
  if (auto problem = engine_problem()) FAIL() << *problem;
  Sandbox box;
  const fs::path hub = box.make_folder("hub");
  StandinHub profile;
  profile.network = "zimbrel-prepfail-" + Sandbox::project_of(hub);
  // Its last migration fails after the ones before it were applied.
  profile.services = standin_service_block("pimsel", "yormund/pimsel-failing:8");
  Sandbox::write_file(hub / "hub_config.yaml", standin_hub_profile(profile));
  const auto failed = regenerate_standin_hub(box, hub);
  ASSERT_FALSE(failed) << *failed;

  RunOptions options = in_folder(hub);
  options.timeout = std::chrono::minutes(5);
  const RunResult up = box.zimbrel({"up"}, options);
  EXPECT_EQ(up.exit_code, 1) << up.describe();
  EXPECT_THAT(up.err, HasSubstr("`pimsel`'s database could not be prepared for the build it would run, so nothing "
                                "was started on it. It said: "));
  EXPECT_THAT(up.err, HasSubstr("migration 0009_pimsel_breaks.sql failed"));
  EXPECT_THAT(up.err, Not(HasSubstr("Done.")));

  const auto lock = nlohmann::json::parse(slurp(hub / "hub_lock.json"), nullptr, false);
  ASSERT_TRUE(lock.is_object());
  EXPECT_FALSE(lock.contains("prepared") && lock["prepared"].contains("pimsel")) << lock.dump(2);

  const std::string project = Sandbox::project_of(hub);
  const auto containers = project_containers(project);
  EXPECT_EQ(containers.count(project + "-pimsel-1"), 0u) << "the service was not started";
  for (const auto& [name, state] : containers) {
    EXPECT_THAT(name, Not(HasSubstr("zimbrel-job-"))) << "a job's container stayed behind (" << state << ")";
    EXPECT_THAT(name, Not(HasSubstr("-run-"))) << "a job's container stayed behind (" << state << ")";
  }
  EXPECT_EQ(containers.count(project + "-db-1"), 1u) << "the database started for the preparation stays";
}

}  // namespace
}  // namespace zimbrel::e2e
