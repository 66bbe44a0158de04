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

// The registry file also keeps where each hub is: its id, device and inode, after the listed fields.
inline nlohmann::ordered_json registry_file_json(const records::RegistryFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = file.version;
  out["deviceId"] = file.device_id;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& record : file.deployments) {
    nlohmann::ordered_json row = records::write_deployment_record_json(record);
    if (record.hub_id) row["hubId"] = *record.hub_id;
    if (record.device) row["device"] = *record.device;
    if (record.inode) row["inode"] = *record.inode;
    rows.push_back(std::move(row));
  }
  out["deployments"] = std::move(rows);
  return out;
}

}  // namespace zimbrel::testing
