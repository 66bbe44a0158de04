#include "records/registry_file.hpp"

#include <array>

namespace zimbrel::records {

namespace {

constexpr std::array deployment_record_fields{
    json_field<&DeploymentRecord::id>("id"),
    json_field<&DeploymentRecord::name>("name"),
    json_field<&DeploymentRecord::path>("path"),
    json_field<&DeploymentRecord::kind>("kind"),
    json_field<&DeploymentRecord::project>("project"),
    json_field<&DeploymentRecord::created_at>("createdAt"),
    json_field<&DeploymentRecord::last_generated_at>("lastGeneratedAt", Need::optional),
    json_field<&DeploymentRecord::coord_server>("coordServer", Need::optional),
    json_field<&DeploymentRecord::identifier>("identifier", Need::optional),
};

constexpr RecordSpec<DeploymentRecord> deployment_record_spec{"DeploymentRecord", deployment_record_fields};

constexpr std::array registry_file_fields{
    json_field<&RegistryFile::version>("version"),
    json_field<&RegistryFile::device_id>("deviceId"),
    json_field<&RegistryFile::deployments>("deployments"),
};

constexpr RecordSpec<RegistryFile> registry_file_spec{"RegistryFile", registry_file_fields};

template <class Json>
Json record_json(const DeploymentRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["path"] = record.path;
  out["kind"] = record.kind;
  out["project"] = record.project;
  out["createdAt"] = record.created_at;
  if (record.last_generated_at) out["lastGeneratedAt"] = *record.last_generated_at;
  if (record.coord_server) out["coordServer"] = *record.coord_server;
  if (record.identifier) out["identifier"] = *record.identifier;
  return out;
}

}  // namespace

const RecordSpec<DeploymentRecord>& json_record_spec(std::type_identity<DeploymentRecord>) {
  return deployment_record_spec;
}

const RecordSpec<RegistryFile>& json_record_spec(std::type_identity<RegistryFile>) { return registry_file_spec; }

std::optional<std::size_t> identify_deployment_record_field(std::string_view key) noexcept {
  const int index = json_detail::field_index(deployment_record_spec, key);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

bool read_registry_file_json(JsonReader& reader, RegistryFile& out) {
  return read_json_record(reader, out, registry_file_spec);
}

bool read_deployment_record_json(JsonReader& reader, DeploymentRecord& out) {
  return read_json_record(reader, out, deployment_record_spec);
}

bool deserialize_deployment_record_list(JsonReader& reader, std::vector<DeploymentRecord>& out) {
  return JsonCodec<std::vector<DeploymentRecord>>::read(reader, out);
}

nlohmann::ordered_json write_deployment_record_json(const DeploymentRecord& record) {
  return record_json<nlohmann::ordered_json>(record);
}

nlohmann::ordered_json write_registry_file_json(const RegistryFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = file.version;
  out["deviceId"] = file.device_id;
  out["deployments"] = write_deployment_list_json(file.deployments);
  return out;
}

nlohmann::ordered_json write_deployment_list_json(std::span<const DeploymentRecord> records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(write_deployment_record_json(record));
  return out;
}

}  // namespace zimbrel::records
