/*
 * Checks the text the job commands show: the rows job_rows builds from a Description, the answer
 * when superuser credentials are missing, and the refusals that list the jobs on offer. The
 * contracts are built in memory and the presence of a terminal is passed in as a bool, so the
 * outcome does not depend on how the tests are started.
 */
#include "cli/job_cmd.hpp"

#include <gtest/gtest.h>

using zimbrel::cli::job_rows;
using zimbrel::cli::Row;
using zimbrel::records::Description;
using zimbrel::records::Job;

namespace {

// Jobs go in as seed, migrate, blank, all and come out sorted by name. A row's text joins the
// summary, the prepare mark and the included jobs, and a part that is empty leaves no stray space.
TEST(JobRows, SummaryPrepareMarkAndIncludedJobs) {
  Description contract;
  // The spaces around this summary must be gone from the row.
  contract.jobs["seed"] = Job{{"manage", "seed"}, "  Load example data. ", {}};
  contract.jobs["migrate"] = Job{{"manage", "migrate"}, "Apply migrations.", {"seed", "index"}};
  contract.jobs["blank"] = Job{{"manage", "noop"}, "", {}};
  // With no summary, the row starts directly at "Runs:".
  contract.jobs["all"] = Job{{}, "", {"migrate"}};
  contract.prepare = "migrate";
  EXPECT_EQ(job_rows(contract), (std::vector<Row>{
                                    {"all", "Runs: migrate."},
                                    {"blank", ""},
                                    {"migrate", "Apply migrations. (run before every start on a new build) Runs: seed, index."},
                                    {"seed", "Load example data."},
                                }));
  // A prepare name that matches no job adds no row and no mark. Index 2 is migrate, after all and
  // blank.
  contract.prepare = "nothing-by-that-name";
  EXPECT_EQ(job_rows(contract)[2].second, "Apply migrations. Runs: seed, index.");
  EXPECT_TRUE(job_rows(Description{}).empty());
}

}  // namespace

namespace {

using zimbrel::cli::missing_account_answer;
using zimbrel::cli::no_such_job_text;
using zimbrel::cli::no_superuser_job_text;
using zimbrel::cli::SuperuserArgs;

// When both answers are missing only the username is reported; the password is asked for once a
// name is there. With a terminal, missing answers are no error.
TEST(Superuser, WithoutATerminalTheNameIsAskedForFirst) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool interactive;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "--username is required when this is not a terminal"},
      {std::nullopt, "pw", false, "--username is required when this is not a terminal"},
      {"admin", std::nullopt, false, "--password is required when this is not a terminal"},
      {"admin", "pw", false, std::nullopt},
      {std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SuperuserArgs args;
    args.service = "pimsel";
    args.username = c.username;
    args.password = c.password;
    EXPECT_EQ(missing_account_answer(args, c.interactive), c.error)
        << c.username.value_or("-") << " " << c.password.value_or("-") << " " << c.interactive;
  }
}

TEST(JobRefusals, NameTheJobsOnOffer) {
  Description contract;
  EXPECT_EQ(no_superuser_job_text("pimsel", contract),
            "`pimsel`'s image offers no `superuser` job, so an account cannot be made in it from here. It offers: no "
            "jobs at all.");
  EXPECT_EQ(no_such_job_text("pimsel", "seed", contract), "`pimsel` offers no job `seed` \u2014 it offers none");
  // plan is added before migrate, yet both texts list migrate first.
  contract.jobs["plan"] = Job{{"plan"}, "", {}};
  contract.jobs["migrate"] = Job{{"migrate"}, "", {}};
  EXPECT_EQ(no_superuser_job_text("pimsel", contract),
            "`pimsel`'s image offers no `superuser` job, so an account cannot be made in it from here. It offers: "
            "migrate, plan.");
  EXPECT_EQ(no_such_job_text("pimsel", "seed", contract),
            "`pimsel` offers no job `seed` \u2014 it offers migrate, plan");
}

}  // namespace
