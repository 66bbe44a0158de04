/*
 * Checks the exact JSON text made from service descriptions and from single jobs, including that
 * object keys come out in byte order whatever order they were given in.
 */
#include "records/job_list.hpp"

#include <gtest/gtest.h>

using namespace zimbrel::records;

namespace {

TEST(JobListDocument, ServicesAndJobsInByteOrderWithPrepareOrNull) {
  Description wendle;
  // `seed` goes in before `migrate`, and the expected text has them the other way round.
  wendle.jobs["seed"] = Job{{"wendle", "seed"}, "Load example data.", {}};
  wendle.jobs["migrate"] = Job{{"wendle", "migrate"}, "Apply migrations.", {"seed"}};
  wendle.prepare = "migrate";
  Description cobbard;  // offers nothing
  std::map<std::string, Description, std::less<>> contracts{{"wendle", wendle}, {"cobbard", cobbard}};

  // A service without jobs or a `prepare` name must still show both keys, as `{}` and null.
  EXPECT_EQ(job_list_document(contracts).dump(2),
            R"({
  "cobbard": {
    "jobs": {},
    "prepare": null
  },
  "wendle": {
    "jobs": {
      "migrate": {
        "command": [
          "wendle",
          "migrate"
        ],
        "includes": [
          "seed"
        ],
        "summary": "Apply migrations."
      },
      "seed": {
        "command": [
          "wendle",
          "seed"
        ],
        "includes": [],
        "summary": "Load example data."
      }
    },
    "prepare": "migrate"
  }
})");
  EXPECT_EQ(job_list_document({}).dump(), "{}");
}

TEST(JobJsonValue, HasAllThreeMembersInKeyOrder) {
  Job job;
  job.command = {"manage", "reindex"};
  job.summary = "";
  job.includes = {};
  EXPECT_EQ(job_json_value(job).dump(), R"({"command":["manage","reindex"],"includes":[],"summary":""})");
  // Only keys are sorted. The list must keep "b" before "a".
  job.includes = {"b", "a"};
  job.summary = "Rebuild";
  EXPECT_EQ(job_json_value(job).dump(), R"({"command":["manage","reindex"],"includes":["b","a"],"summary":"Rebuild"})");
}

}  // namespace
