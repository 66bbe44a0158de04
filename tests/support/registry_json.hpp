#pragma once

// The registry's documents built as JSON values, to check the writers that print them straight.

#include <nlohmann/json.hpp>

#include <span>

#include "records/registry_file.hpp"

namespace zimbrel::testing {

inline nlohmann::ordered_json deployment_list_json(std::span<const records::DeploymentRecord> records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(records::write_deployment_record_json(record));
  return out;
}

inline nlohmann::ordered_json registry_file_json(const records::RegistryFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = file.version;
  out["deviceId"] = file.device_id;
  out["deployments"] = deployment_list_json(file.deployments);
  return out;
}

}  // namespace zimbrel::testing
