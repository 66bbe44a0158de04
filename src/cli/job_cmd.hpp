#pragma once

// The `job` commands.

#include <vector>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "records/contract.hpp"

namespace zimbrel::cli {

// One row per job of the contract, in job-name order: the name, then its summary, " (run before
// every start on a new build)" for the job that prepares the service, and " Runs: {}." with the
// jobs it includes.
std::vector<Row> job_rows(const records::Description& contract);

}  // namespace zimbrel::cli
