#pragma once

// The per-user registry of deployments (deployments.json) and its records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace zimbrel::records {

struct DeploymentRecord {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;  // "hub", "engine" or "coord"; any other text is kept as read
  std::string project;
  std::string created_at;
  std::optional<std::string> last_generated_at;
  std::optional<std::string> coord_server;
  std::optional<std::string> identifier;

  friend bool operator==(const DeploymentRecord&, const DeploymentRecord&) = default;
};

struct RegistryFile {
  std::uint8_t version = 0;
  std::string device_id;
  std::vector<DeploymentRecord> deployments;

  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};

const RecordSpec<DeploymentRecord>& json_record_spec(std::type_identity<DeploymentRecord>);
const RecordSpec<RegistryFile>& json_record_spec(std::type_identity<RegistryFile>);

// The field a key names (0 `id` ... 8 `identifier`), or none.
std::optional<std::size_t> identify_deployment_record_field(std::string_view key) noexcept;

[[nodiscard]] bool read_registry_file_json(JsonReader& reader, RegistryFile& out);
[[nodiscard]] bool read_deployment_record_json(JsonReader& reader, DeploymentRecord& out);
[[nodiscard]] bool deserialize_deployment_record_list(JsonReader& reader, std::vector<DeploymentRecord>& out);

// Writers: keys in declared order, absent optional texts left out.
nlohmann::ordered_json write_deployment_record_json(const DeploymentRecord& record);
nlohmann::ordered_json write_registry_file_json(const RegistryFile& file);
// The `list --json` document: an array of records.
nlohmann::ordered_json write_deployment_list_json(std::span<const DeploymentRecord> records);

}  // namespace zimbrel::records
