/*
 * Compares two readings of the `configs` folder and turns the changed file names into container
 * hosts to restart. A changed name is matched to a service through its stem, which is the
 * service's host, and the service then brings its companions along. Host lists are built through
 * one helper that keeps first-seen order and drops repeats. The file also answers which image the
 * database runs next, from the lock's pin or the configuration.
 */
#include "core/bringup/config_snapshots.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "core/config/hub.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/pins.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/lock_records.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kYaml = ".yaml";

bool ends_with_yaml(std::string_view name) { return name.size() >= kYaml.size() && name.ends_with(kYaml); }

// Call it after `ends_with_yaml` has said yes, since it cuts five characters unchecked:
// `tarrow.yaml` has 11, so the first 6 remain, `tarrow`.
std::string_view yaml_stem(std::string_view name) { return name.substr(0, name.size() - kYaml.size()); }

void add_once(std::vector<std::string>& hosts, std::string host) {
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
}

// companion_containers needs the task service's block; a hub without one has no companions.
std::vector<std::string> companions_of(const records::HubConfig& config, std::string_view host) {
  if (find_hub_service(config, "tarrow") == nullptr) return {};
  return companion_containers(config, host);
}

}  // namespace

ConfigSnapshot list_config_files(const std::filesystem::path& folder) {
  ConfigSnapshot snapshot;
  for (auto& [name, text] : config_file_texts(folder / "configs")) snapshot.insert_or_assign(std::move(name), std::move(text));
  return snapshot;
}

// The names compared are file names such as `Caddyfile` or `<host>.yaml`, not service names;
// `hosts_to_restart_for_files` maps them to hosts.
std::vector<std::string> merged_sorted_service_names(const ConfigSnapshot& before, const ConfigSnapshot& after) {
  std::vector<std::string> names = keys_with_changed_values(before, after);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> hosts_to_restart_for_files(const std::filesystem::path& folder,
                                                    const records::HubConfig& config,
                                                    std::span<const std::string> file_names,
                                                    std::span<const std::string> left_out) {
  const Lock lock = read_lock(folder);
  std::vector<std::string> hosts;
  // The lock's `recatalogue` map goes in here so that names it rules out are gone before any host
  // is looked up.
  for (const auto& name : files_to_compare(file_names, lock.recatalogue)) {
    if (name == "Caddyfile") {
      add_once(hosts, config.gateway.host);
      continue;
    }
    if (!ends_with_yaml(name)) continue;
    const std::string stem(yaml_stem(name));
    auto service = service_name_by_host(config, stem);
    // A yaml file whose stem is no service's host restarts nothing.
    if (!service) continue;
    const auto* block = find_hub_service(config, *service);
    if (block == nullptr || !is_deployable(*block)) continue;
    // `left_out` holds service names while `stem` is a host; the two can differ, so the comparison
    // uses the name found for the host.
    if (std::find(left_out.begin(), left_out.end(), service->text()) != left_out.end()) continue;
    add_once(hosts, stem);
    // Companions are added with their service, so a changed file restarts them too although its
    // name mentions just the main host.
    for (auto& companion : companions_of(config, stem)) add_once(hosts, std::move(companion));
  }
  return hosts;
}

std::vector<std::string> enabled_service_list(const records::HubConfig& config) {
  std::vector<std::string> hosts;
  for (const auto& [name, block] : config.services) {
    if (!is_deployable(block)) continue;
    add_once(hosts, block.host);
    for (auto& companion : companions_of(config, block.host)) add_once(hosts, std::move(companion));
  }
  return hosts;
}

std::vector<std::string> hub_service_container_hosts(const records::HubConfig& config) {
  std::vector<std::string> hosts;
  add_once(hosts, config.gateway.host);
  // The gateway is already in the list, so a service sharing its host would not be listed a second
  // time.
  for (auto& host : enabled_service_list(config)) add_once(hosts, std::move(host));
  return hosts;
}

std::string database_image(const std::filesystem::path& folder, const records::HubConfig& config) {
  const Lock lock = read_lock(folder);
  // A pin of another image is the build of an earlier configuration: the configured image runs next.
  auto pin = lock.pins.find("db");
  // If the lock pins a build of image A and the block now names image B, the pin is passed over
  // and B is answered. A matching pin that yields no reference also falls back to the configured
  // image.
  if (pin != lock.pins.end() && pin->second.image == config.db.image) {
    if (auto reference = pinned_reference(pin->second)) return *reference;
  }
  return config.db.image;
}

}  // namespace zimbrel::core
