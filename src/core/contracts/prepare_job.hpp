#pragma once

// The job a contract names to prepare its service's database.

#include <optional>
#include <string>
#include <vector>

#include "records/contract.hpp"

namespace zimbrel::core {

// The command of the job that `prepare` names among the contract's jobs; none when `prepare` is
// absent or names no job of the contract.
std::optional<std::vector<std::string>> prepare_job_command(const records::Description& contract);

}  // namespace zimbrel::core
