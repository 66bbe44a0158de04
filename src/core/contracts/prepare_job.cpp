/*
 * Follows the contract's `prepare` name into its jobs and returns a copy of the command found
 * there.
 */
#include "core/contracts/prepare_job.hpp"

namespace zimbrel::core {

std::optional<std::vector<std::string>> prepare_job_command(const records::Description& contract) {
  if (!contract.prepare) return std::nullopt;
  const auto job = contract.jobs.find(*contract.prepare);
  if (job == contract.jobs.end()) return std::nullopt;
  return job->second.command;
}

}  // namespace zimbrel::core
