#pragma once

// The `job` commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "records/contract.hpp"

namespace zimbrel::cli {

// One row per job of the contract, in job-name order: the name, then its summary, " (run before
// every start on a new build)" for the job that prepares the service, and " Runs: {}." with the
// jobs it includes.
std::vector<Row> job_rows(const records::Description& contract);

// Without a terminal, the first of the name and the password that was not given, as the error.
std::optional<std::string> missing_account_answer(const SuperuserArgs& args, bool interactive);

// The refusals of a job the contract lacks; each names the jobs it offers, joined by ", ".
std::string no_superuser_job_text(std::string_view service, const records::Description& contract);
std::string no_such_job_text(std::string_view service, std::string_view job, const records::Description& contract);

}  // namespace zimbrel::cli
