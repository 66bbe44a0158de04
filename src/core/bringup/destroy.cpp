/*
 * Takes down what a deployment has in the engine and only then deletes its files, so that a
 * failure in the engine leaves the folder there for another attempt. The possible names are worked
 * out from the record and the profile, then matched against what the engine lists, and objects
 * judged to belong elsewhere are passed over. Containers go before volumes, because the engine
 * refuses to remove a volume that a container still uses. The first failure ends the run, and what
 * was removed by then stays removed.
 */
#include "core/bringup/destroy.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bringup/hub_objects.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/state/hub_mark.hpp"
#include "core/bringup/removal.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/caddyfile.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

// The engine's answer to a listing, one name a line.
std::expected<std::vector<std::string>, std::string> engine_lines(std::vector<std::string> args) {
  // The arguments are moved in first because the time limit is chosen from `command.args`; the
  // parameter is empty of meaning after the move.
  platform::Command command = new_engine_command();
  command.args = std::move(args);
  auto output = run_engine_child(command, engine_limit_for(command.args));
  if (!output) return std::unexpected("Could not run docker: " + engine_run_error_text(command, output.error()));
  // The program ran but refused the request, so its own error output becomes the message.
  if (!output->status.success()) {
    return std::unexpected(std::string(platform::trim_ascii(platform::utf8_lossy(output->err))));
  }
  const std::string text = platform::utf8_lossy(output->out);
  std::vector<std::string> lines;
  for (std::string_view line : collect_nonempty_lines(text)) {
    lines.emplace_back(platform::trim_ascii(line));
  }
  return lines;
}

// Compares whole names, with case: `hub` does not match `hub2` or `hub_db`.
bool listed(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// With the recorded project `alpha`, a folder that gives `beta` and a volume `db`, the result
// holds `alpha`, `alpha_db`, `beta` and `beta_db`. Without a profile only the project names are
// known, so volumes named after a project and a volume key are not found.
std::vector<std::string> deployment_leftover_names(const records::DeploymentRecord& record,
                                                   const std::filesystem::path& folder,
                                                   const records::HubConfig* profile) {
  std::vector<std::string> projects{record.project, compose_project_name(engine_folder_text(folder))};
  // An empty project would yield names such as `_db` and would match a container whose project
  // label is empty.
  std::erase_if(projects, [](const std::string& project) { return project.empty(); });
  std::vector<std::string> names = projects;
  if (profile != nullptr) {
    std::vector<std::string> volumes{profile->db.volume_name, profile->minio.volume_name, "tailscale_socket",
                                     "ricker_run", std::string(kGatewayDataVolume)};
    // These parts are optional in a profile, so their volumes are named only when the part is
    // configured.
    if (profile->mesh) volumes.push_back(profile->mesh->volume_name);
    if (profile->local_ollama) volumes.push_back(profile->local_ollama->volume_name);
    if (profile->reporter) volumes.push_back(profile->reporter->volume_name);
    for (const auto& project : projects) {
      for (const auto& volume : volumes) {
        if (!volume.empty()) names.push_back(fmt::format("{}_{}", project, volume));
      }
    }
  }
  // Sorting comes first because `unique` drops only neighbours. When the record and the folder
  // give the same project, every name was added twice.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The same names are used in two ways: against the project label of containers and against the
// full name of volumes. An empty list succeeds without asking the engine anything.
std::expected<void, std::string> remove_engine_leftovers(std::span<const std::string> names,
                                                        const std::filesystem::path& folder) {
  if (names.empty()) return {};
  const OwnershipFacts facts = ownership_facts(folder, read_hub_mark(folder));
  // What the ownership rule gives another folder stays, and so does another hub's elsewhere.
  const auto others = [&](std::span<const LabelledObject> objects) {
    // The verdicts and the returned flags run parallel to `objects`, so callers must index them
    // with the same list. A foreign mark keeps an object even where the ownership rule does not
    // give it to another folder; an object without a mark rests on that rule alone.
    const std::vector<Ownership> verdicts = judge_ownership(objects, facts);
    std::vector<bool> out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const auto mark = objects[i].labels.find(std::string(kHubMarkLabel));
      const bool another_hub = mark != objects[i].labels.end() && mark->second != facts.hub_id;
      out.push_back(verdicts[i].owner == Owner::OtherFolder || another_hub);
    }
    return out;
  };
  // The filter names only the label, not a value, so containers of every compose project come back
  // and the project is compared below.
  auto containers = list_labelled_objects(EngineObject::Kind::Container, {std::string(kComposeProjectLabel)});
  if (!containers) return std::unexpected(fmt::format("its containers could not be listed: {}", containers.error()));
  std::vector<std::string> left;
  const std::vector<bool> others_containers = others(*containers);
  for (std::size_t i = 0; i < containers->size(); ++i) {
    const auto project = (*containers)[i].labels.find(std::string(kComposeProjectLabel));
    if (project != (*containers)[i].labels.end() && listed(names, project->second) && !others_containers[i])
      left.push_back((*containers)[i].name);
  }
  if (!left.empty()) {
    // `-f` takes running containers too, and `-v` their anonymous volumes; named volumes are left
    // to the second half.
    std::vector<std::string> args{"rm", "-f", "-v"};
    args.insert(args.end(), left.begin(), left.end());
    if (auto removed = engine_lines(std::move(args)); !removed) {
      return std::unexpected(fmt::format("{} could not be removed: {}", fmt::join(left, ", "), removed.error()));
    }
  }
  auto volumes = engine_lines({"volume", "ls", "--format", "{{.Name}}"});
  if (!volumes) return std::unexpected(fmt::format("its volumes could not be listed: {}", volumes.error()));
  std::vector<std::string> named;
  for (const auto& volume : *volumes) {
    // Only names that exist are kept, since inspecting a missing volume makes the command fail.
    if (listed(names, volume)) named.push_back(volume);
  }
  if (named.empty()) return {};
  platform::Command inspection = new_engine_command();
  inspection.args = {"volume", "inspect"};
  inspection.args.insert(inspection.args.end(), named.begin(), named.end());
  auto inspected = run_with_deadline(std::move(inspection), inspect_deadline());
  if (!inspected) return std::unexpected(fmt::format("its volumes could not be inspected: {}", inspected.error()));
  std::vector<std::string> kept;
  // The plain listing gives names without labels, and the ownership check needs the labels, hence
  // this second query.
  const auto found = labelled_objects_from_inspect(EngineObject::Kind::Volume, inspected->out);
  const std::vector<bool> others_volumes = others(found);
  for (std::size_t i = 0; i < found.size(); ++i)
    if (listed(named, found[i].name) && !others_volumes[i]) kept.push_back(found[i].name);
  if (kept.empty()) return {};
  std::vector<std::string> args{"volume", "rm"};
  args.insert(args.end(), kept.begin(), kept.end());
  if (auto removed = engine_lines(std::move(args)); !removed) {
    return std::unexpected(fmt::format("{} could not be removed: {}", fmt::join(kept, ", "), removed.error()));
  }
  return {};
}

std::expected<DestroyOutcome, DestroyError> destroy_local_deployment(const std::filesystem::path& folder,
                                                                     DeploymentKind kind,
                                                                     const records::HubConfig* profile,
                                                                     bool may_go, DeregistrationOutcome deregistration,
                                                                     std::span<const std::string> leftover_names,
                                                                     const std::optional<std::filesystem::path>& home) {
  // A stack that came down with objects left over is reported as such whatever happened at the
  // server. Otherwise the deregistration picks the error: Removed and AlreadyGone both mean the
  // listing is gone, and the message has to say so.
  auto removed = remove_hub_objects(folder);
  if (!removed) {
    if (removed.error().stack_taken_down)
      return std::unexpected(DestroyError{DestroyError::EngineObjectsLeft{removed.error().message}});
    if (deregistration == DeregistrationOutcome::NotAsked)
      return std::unexpected(DestroyError{DestroyError::ComposeFailed{removed.error().message}});
    return std::unexpected(DestroyError{DestroyError::ComposeFailedAfterDeregistering{removed.error().message}});
  }
  // This has to run before the files are deleted, because the ownership check reads the hub's mark
  // from the folder.
  if (auto left = remove_engine_leftovers(leftover_names, folder); !left) {
    if (deregistration == DeregistrationOutcome::NotAsked)
      return std::unexpected(DestroyError{DestroyError::ComposeFailed{left.error()}});
    return std::unexpected(DestroyError{DestroyError::ComposeFailedAfterDeregistering{left.error()}});
  }
  const std::vector<std::string> generated =
      profile != nullptr && kind == DeploymentKind::Hub ? hub_generated_paths(folder, *profile) : std::vector<std::string>{};
  auto outcome = remove_deployment_files(folder, collect_deployment_files(folder, kind, profile, generated, home), may_go);
  // The old names come from the first step and are attached only when the files were removed as
  // well.
  if (outcome) outcome->old_names = old_name_texts(*removed);
  return outcome;
}

}  // namespace zimbrel::core
