/*
 * Checks that prepare_job_command returns the command of the one job that the contract's `prepare`
 * names, and nothing when no name is set or no job has it.
 */
#include "core/contracts/prepare_job.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

using records::Description;
using records::Job;

TEST(PrepareJobCommand, TheCommandOfTheNamedJobOnly) {
  Description contract;
  contract.jobs["migrate"] = Job{{"manage", "migrate", "--all"}, "Apply migrations", {}};
  contract.jobs["seed"] = Job{{"manage", "seed"}, "", {}};

  struct Case {
    std::optional<std::string> prepare;
    std::optional<std::vector<std::string>> command;
  };
  // "Migrate" differs from the key "migrate" only in case, so a lookup that folds case would fail
  // here.
  const Case cases[] = {
      {"migrate", std::vector<std::string>{"manage", "migrate", "--all"}},
      {"seed", std::vector<std::string>{"manage", "seed"}},
      {std::nullopt, std::nullopt},
      {"Migrate", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prepare.value_or("<none>"));
    contract.prepare = c.prepare;
    EXPECT_EQ(prepare_job_command(contract), c.command);
  }
}

}  // namespace
}  // namespace zimbrel::core
