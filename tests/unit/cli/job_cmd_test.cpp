#include "cli/job_cmd.hpp"

#include <gtest/gtest.h>

using zimbrel::cli::job_rows;
using zimbrel::cli::Row;
using zimbrel::records::Description;
using zimbrel::records::Job;

namespace {

TEST(JobRows, SummaryPrepareMarkAndIncludedJobs) {
  Description contract;
  contract.jobs["seed"] = Job{{"manage", "seed"}, "  Load example data. ", {}};
  contract.jobs["migrate"] = Job{{"manage", "migrate"}, "Apply migrations.", {"seed", "index"}};
  contract.jobs["blank"] = Job{{"manage", "noop"}, "", {}};
  contract.jobs["all"] = Job{{}, "", {"migrate"}};
  contract.prepare = "migrate";
  EXPECT_EQ(job_rows(contract), (std::vector<Row>{
                                    {"all", "Runs: migrate."},
                                    {"blank", ""},
                                    {"migrate", "Apply migrations. (run before every start on a new build) Runs: seed, index."},
                                    {"seed", "Load example data."},
                                }));
  contract.prepare = "nothing-by-that-name";
  EXPECT_EQ(job_rows(contract)[2].second, "Apply migrations. Runs: seed, index.");
  EXPECT_TRUE(job_rows(Description{}).empty());
}

}  // namespace
