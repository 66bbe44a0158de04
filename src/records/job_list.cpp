/*
 * Builds the job list document from the contracts by service name: job_list_document walks the map
 * and has job_json_value turn each job into an object.
 */
#include "records/job_list.hpp"

namespace zimbrel::records {

nlohmann::json job_json_value(const Job& job) {
  nlohmann::json value = nlohmann::json::object();
  value["command"] = nlohmann::json(job.command);
  value["summary"] = job.summary;
  value["includes"] = nlohmann::json(job.includes);
  return value;
}

nlohmann::json job_list_document(const std::map<std::string, Description, std::less<>>& contracts) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [service, contract] : contracts) {
    nlohmann::json jobs = nlohmann::json::object();
    for (const auto& [name, job] : contract.jobs) jobs[name] = job_json_value(job);
    nlohmann::json prepare = contract.prepare ? nlohmann::json(*contract.prepare) : nlohmann::json(nullptr);
    // nlohmann reads the braces as an object because each inner pair starts with a string key.
    document[service] = {{"jobs", std::move(jobs)}, {"prepare", std::move(prepare)}};
  }
  return document;
}

}  // namespace zimbrel::records
