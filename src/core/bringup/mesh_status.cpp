#include "core/bringup/mesh_status.hpp"

#include "core/engine/engine.hpp"
#include "platform/process.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

MeshStatus parse_mesh_status(const nlohmann::json& document) {
  MeshStatus status;
  if (!document.is_object()) return status;
  const auto state = document.find("BackendState");
  status.connected = state != document.end() && state->is_string() && state->get_ref<const std::string&>() == "Running";
  const auto self = document.find("Self");
  if (self == document.end() || !self->is_object()) return status;
  if (const auto name = self->find("DNSName"); name != self->end() && name->is_string()) {
    std::string text = name->get<std::string>();
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty()) status.hostname = std::move(text);
  }
  if (const auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array()) {
    for (const nlohmann::json& ip : *ips) {
      if (ip.is_string() && ip.get_ref<const std::string&>().find('.') != std::string::npos) {
        status.ipv4 = ip.get<std::string>();
        break;
      }
    }
  }
  return status;
}

std::optional<MeshStatus> mesh_status(const std::filesystem::path& folder, std::string_view sidecar) {
  platform::Command command = new_engine_command();
  command.args = {"compose", "exec", "-T", std::string(sidecar), "sh", "-c", std::string(kMeshStatusScript)};
  in_deployment_folder(command, folder);
  command.in = platform::Stdio::null;
  auto output = platform::run_captured(std::move(command));
  if (!output || !output->status.success()) return std::nullopt;
  const auto document = records::parse_json_value(output->out);
  if (!document) return std::nullopt;
  return parse_mesh_status(*document);
}

nlohmann::ordered_json write_mesh_status_json(const MeshStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  if (status.hostname) out["hostname"] = *status.hostname;
  if (status.ipv4) out["ipv4"] = *status.ipv4;
  return out;
}

}  // namespace zimbrel::core
