#include "records/job_list.hpp"

namespace zimbrel::records {

nlohmann::json job_list_document(const std::map<std::string, Description, std::less<>>& contracts) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [service, contract] : contracts) {
    nlohmann::json jobs = nlohmann::json::object();
    for (const auto& [name, job] : contract.jobs) {
      jobs[name] = {{"command", job.command}, {"includes", job.includes}, {"summary", job.summary}};
    }
    nlohmann::json prepare = contract.prepare ? nlohmann::json(*contract.prepare) : nlohmann::json(nullptr);
    document[service] = {{"jobs", std::move(jobs)}, {"prepare", std::move(prepare)}};
  }
  return document;
}

}  // namespace zimbrel::records
