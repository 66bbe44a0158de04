/*
 * Asks the mesh client inside the sidecar container for its status and reduces the JSON answer to
 * a MeshStatus. mesh_status() runs the command under a time and an output limit, then hands the
 * parsed document to parse_mesh_status(), and write_mesh_status_json() renders the result. Callers
 * see three outcomes: a status, no status, or an error when a limit stopped the query.
 */
#include "core/bringup/mesh_status.hpp"

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "platform/process.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

MeshStatus parse_mesh_status(const nlohmann::json& document) {
  MeshStatus status;
  if (!document.is_object()) return status;
  const auto state = document.find("BackendState");
  // Any other state, and a missing or non-text one, counts as not connected. The name and address
  // are still read in that case.
  status.connected = state != document.end() && state->is_string() && state->get_ref<const std::string&>() == "Running";
  const auto self = document.find("Self");
  if (self == document.end() || !self->is_object()) return status;
  if (const auto name = self->find("DNSName"); name != self->end() && name->is_string()) {
    // The client reports a fully qualified name with a final dot: "node.example." becomes
    // "node.example", and "." alone leaves the hostname absent.
    std::string text = name->get<std::string>();
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty()) status.hostname = std::move(text);
  }
  if (const auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array()) {
    for (const nlohmann::json& ip : *ips) {
      // A dot tells IPv4 from a colon-separated IPv6 address. When the list holds an IPv6 address
      // first and a dotted one second, the second is taken and the search ends.
      if (ip.is_string() && ip.get_ref<const std::string&>().find('.') != std::string::npos) {
        status.ipv4 = ip.get<std::string>();
        break;
      }
    }
  }
  return status;
}

std::expected<std::optional<MeshStatus>, MeshStatusError> mesh_status(const std::filesystem::path& folder,
                                                                      std::string_view sidecar,
                                                                      std::chrono::milliseconds limit) {
  platform::Command command = new_engine_command();
  // `-T` turns off the terminal that `compose exec` would otherwise allocate; the output is
  // captured and standard input is null. The script goes through `sh -c` so that the variable is
  // expanded inside the container, not on this machine.
  command.args = {"compose", "exec", "-T", std::string(sidecar), "sh", "-c", std::string(kMeshStatusScript)};
  in_deployment_folder(command, folder);
  command.in = platform::Stdio::null;
  command.own_process_group = true;
  platform::Limits limits{limit, {}};
  limits.max_output = mesh_status_output_limit;
  auto output = platform::run_captured(std::move(command), limits);
  if (!output) {
    using Kind = platform::ProcessError::Kind;
    const auto& error = output.error();
    // Only the two limits are reported as errors. The remaining kinds fall through to an empty
    // optional, the same answer as for a sidecar that is not running.
    if (error.kind == Kind::timed_out) {
      return std::unexpected(MeshStatusError{fmt::format(
          "the mesh sidecar `{}` did not answer `tailscale status` within {}s, so the query was stopped", sidecar,
          std::chrono::duration_cast<std::chrono::seconds>(error.deadline).count())});
    }
    if (error.kind == Kind::too_large) {
      return std::unexpected(MeshStatusError{
          fmt::format("the mesh sidecar `{}` wrote more than {} in answer to `tailscale status`, so the query was "
                      "stopped",
                      sidecar, platform::byte_count_text(error.limit))});
    }
    return std::optional<MeshStatus>();
  }
  if (!output->status.success()) return std::optional<MeshStatus>();
  const auto document = records::parse_json_value(output->out);
  if (!document) return std::optional<MeshStatus>();
  // JSON that is not an object still yields a status here, with connected false and no name or
  // address, rather than an empty optional.
  return std::optional<MeshStatus>(parse_mesh_status(*document));
}

// The ordered JSON type keeps insertion order, so the assignments below fix the order of the
// output. Unknown members are left out, not written as null.
nlohmann::ordered_json write_mesh_status_json(const MeshStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  if (status.hostname) out["hostname"] = *status.hostname;
  if (status.ipv4) out["ipv4"] = *status.ipv4;
  return out;
}

}  // namespace zimbrel::core
