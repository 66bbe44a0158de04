/*
 * Compares how many networks the mesh sidecar's compose service lists with how many its container
 * is attached to, and removes the container when it falls short. The count from the definition
 * comes first, then two engine queries find the container and its networks. Failed queries become
 * notices and do not stop the start; a failed removal does. Creating the containers again is left
 * to the caller's next `up`.
 */
#include "core/bringup/mesh_repair.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/driver.hpp"
#include "platform/process.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace {

// Standard output of a successful engine command in the folder.
// The query's standard output, or what it failed with, naming it.
std::expected<std::string, std::string> engine_output(const std::filesystem::path& folder,
                                                      std::vector<std::string> args) {
  platform::Command command = engine_command(selected_engine());
  command.args = std::move(args);
  in_deployment_folder(command, folder);
  // The label is built before the command is moved into the run, since the failure text below
  // still needs it.
  const std::string label = engine_command_label(command.args);
  auto output = run_engine_bounded(std::move(command));
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->status.success()) return std::unexpected(fmt::format("{} failed: {}", label, child_failure_text(*output)));
  return std::move(output->out);
}

std::string unknown_sidecar_text(const std::string& why) {
  return fmt::format("Whether the mesh sidecar is attached to all its networks is not known: {}", why);
}

// The engine ends the container id with a newline, which must not reach `inspect` as part of the
// argument. Text of nothing but whitespace becomes empty.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<void, StartError> repair_mesh_sidecar(const std::filesystem::path& folder,
                                                    const records::HubConfig& config,
                                                    ProgressCallback<StartEvent> progress,
                                                    std::vector<std::string>& notices, bool& mesh_recreated) {
  if (!config.mesh) return {};
  const std::string& sidecar = config.mesh->host;
  const auto wanted = compose_service_network_count(folder, sidecar);
  // Without a count, or with a count of zero, there is nothing to fall short of, so the engine is
  // not asked.
  if (!wanted || *wanted == 0) return {};

  // `--all` includes stopped containers, so a sidecar that is not running is checked too. An empty
  // answer means that no container exists, and `up` will create one anyway.
  auto listed = engine_output(folder, {"compose", "ps", "--all", "--quiet", sidecar});
  if (!listed) {
    report_start_notice(progress, notices, unknown_sidecar_text(listed.error()));
    return {};
  }
  const std::string id = trimmed(std::move(*listed));
  if (id.empty()) return {};

  auto networks = engine_output(folder, {"inspect", "--format", "{{json .NetworkSettings.Networks}}", id});
  if (!networks) {
    report_start_notice(progress, notices, unknown_sidecar_text(networks.error()));
    return {};
  }
  const auto document = records::parse_json_value(*networks);
  if (!document || !document->is_object()) return {};
  // Docker reports the networks as an object keyed by network name, so its size is the number of
  // attachments. With 3 wanted, 2 attached leads to removal, while 3 or more leaves the container
  // alone.
  const std::size_t attached = document->size();
  if (attached >= *wanted) return {};

  report_start_notice(progress, notices,
                      fmt::format("The mesh sidecar is missing a network (attached to {} of {}); recreating it "
                                  "and the gateway.",
                                  attached, *wanted));

  // `--stop` stops running containers first and `--force` skips the confirmation prompt, which
  // nobody could answer here.
  const ComposeArgs remove{"compose", "rm", "--stop", "--force", sidecar, config.gateway.host};
  auto removed = run_compose(remove, folder, start_output_lines(progress));
  if (!removed) return std::unexpected(StartError::compose(compose_failure_text(remove, removed.error())));
  // Set only after the removal succeeded; on failure the notice has already been reported but the
  // flag keeps the caller's value.
  mesh_recreated = true;
  return {};
}

}  // namespace zimbrel::core
