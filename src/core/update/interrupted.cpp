#include "core/update/interrupted.hpp"

#include <fmt/format.h>

#include <set>

#include "core/contracts/describe.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/freeze.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "core/update/releases.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::expected<std::vector<LeftMidUpdate>, std::string> services_left_mid_update(const std::filesystem::path& folder,
                                                                                const records::HubConfig& config) {
  platform::Command query = engine_command(selected_engine());
  for (const char* arg : {"compose", "ps", "--status", "running", "--format", "{{.Service}}"}) query.arg(arg);
  in_deployment_folder(query, folder);
  const std::string label = engine_command_label(query.args);
  auto listed = run_engine_bounded(std::move(query));
  if (!listed) return std::unexpected(fmt::format("whether an earlier update was left unfinished: {}", listed.error()));
  if (!listed->status.success()) {
    return std::unexpected(fmt::format("whether an earlier update was left unfinished: {} failed: {}", label,
                                       child_failure_text(*listed)));
  }
  std::set<std::string> running;
  for (const std::string_view line : collect_engine_text_entries(platform::utf8_lossy(listed->out))) {
    const std::string_view name = platform::trim_ascii(line);
    if (!name.empty()) running.emplace(name);
  }
  const Lock lock = read_lock(folder);
  const auto frozen = frozen_services(folder);
  const ProjectContainers containers = ProjectContainers::read(folder);
  if (!containers.listed()) {
    return std::unexpected("whether an earlier update was left unfinished: docker compose ps --all could not list "
                           "the hub's containers");
  }
  const auto builds = containers.builds();
  std::vector<LeftMidUpdate> left;
  for (const auto& entry : images_with_pins(folder, config)) {
    if (frozen.contains(entry.container)) continue;
    const auto pin = lock.pins.find(entry.container);
    if (pin == lock.pins.end() || !pin->second.digest) continue;
    const auto pinned = image_identity(entry.image);
    if (!pinned) continue;
    const auto build = builds.find(entry.container);
    if (build != builds.end() && build->second != *pinned) {
      left.push_back({entry.container, "runs another build than the one its lock pins"});
      continue;
    }
    if (const auto prepared = lock.prepared.find(entry.container);
        prepared != lock.prepared.end() && prepared->second != *pinned) {
      left.push_back({entry.container, "has its database prepared for another build than the one its lock pins"});
      continue;
    }
    if (!running.empty() && !running.contains(entry.container)) {
      left.push_back({entry.container, "is stopped while the rest of the hub runs"});
    }
  }
  return left;
}

std::string left_mid_update_text(const std::vector<LeftMidUpdate>& left) {
  std::string text;
  for (const auto& service : left) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {}", service.service, service.why);
  }
  return text;
}

}  // namespace zimbrel::core
