#pragma once

// The `job list --json` document.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "records/contract.hpp"

namespace zimbrel::records {

// A job as JSON: `command`, `includes` and `summary`, always all three.
nlohmann::json job_json_value(const Job& job);

// Service name to {"jobs": job name to {"command", "includes", "summary"}, "prepare": the job
// that prepares the service, or null}; keys in byte order at every level.
nlohmann::json job_list_document(const std::map<std::string, Description, std::less<>>& contracts);

}  // namespace zimbrel::records
