/*
 * Builds the compose entries for the hub's own containers as YAML mappings, without writing a
 * file. The renderers take images, hosts and volumes from the hub configuration, and commands from
 * the image descriptions recorded by host, then assemble the entry with put_entry. The task
 * service and the periodic runner are separate containers that meet through the named volume
 * `ricker_run`, so its name and mount path have to agree in both renderers.
 */
#include "core/generate/platform_services.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kTaskService = "tarrow";

// The pointer leads into `described` and lasts only as long as that entry does. A host with no
// description gives null, and the callers then leave `command` out, so that the image's own
// command runs.
const records::Description* description_of(const DescribedServices& described, std::string_view host) {
  const auto found = described.find(host);
  return found == described.end() ? nullptr : &found->second;
}

// The list is searched first, so the task service's block is not read when that service is not
// being deployed. Enabled, an image of its own and a runner image must then all hold;
// render_ricker_service dereferences the runner image on the strength of this.
bool ricker_runs(const records::HubConfig& config, std::span<const records::ServiceName> deployable) {
  if (std::find(deployable.begin(), deployable.end(), kTaskService) == deployable.end()) return false;
  const records::ServiceBlock& task = hub_service_by_name(config, kTaskService);
  return task.enabled && task.image.has_value() && ricker_image_for_hub(config).has_value();
}

}  // namespace

bool hub_is_meshed(const records::HubConfig& config) { return config.mesh && config.mesh->enabled; }

YamlNode render_identity_server_service(const records::HubConfig& config, const records::OstelBlock& ostel,
                                        const DescribedServices& described) {
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(ostel.image));
  if (const records::Description* description = description_of(described, ostel.host);
      description != nullptr && !description->serve.empty()) {
    put_entry(entry, "command", yaml_text_list(description->serve));
  }
  // The three flags ask for database, Redis and object storage, so the identity server waits for
  // all of them whatever its own block holds.
  put_entry(entry, "depends_on", yaml_mapping_from_entries(infrastructure_dependencies(config, true, true, true)));
  auto [grace_key, grace] = grace_period_entry();
  put_entry(entry, grace_key, std::move(grace));
  put_entry(entry, "volumes", yaml_text_list({fmt::format("./configs/{}.yaml:/workspace/config.yaml", ostel.host)}));
  auto [deploy_key, deploy] = restart_policy_entry();
  put_entry(entry, deploy_key, std::move(deploy));
  return entry;
}

std::expected<YamlNode, UnsafeNameError> render_deployable_service(const records::HubConfig& config,
                                                                   std::string_view name,
                                                                   const DescribedServices& described) {
  const records::ServiceBlock& block = hub_service_by_name(config, name);
  if (!block.image) throw std::logic_error("a service without an image is never emitted");

  std::vector<std::string> volumes;
  std::string config_target = "/workspace/config.yaml";
  bool relocated = false;
  // With no `source` the code goes to /workspace. An absolute override, say /src/app, becomes
  // `/src/app:/workspace:ro`; the config then moves to /hub/config.yaml, because its usual place
  // could lie inside that read-only tree, where a missing mount point cannot be created. Without
  // such an override the mount comes from ./mounts/{host} and the config stays where it was.
  if (block.mount_github) {
    const std::string target = block.source ? block.source->path : "/workspace";
    if (block.source_override && is_absolute_path(*block.source_override)) {
      relocated = true;
      config_target = "/hub/config.yaml";
      volumes.push_back(fmt::format("{}:{}:ro", *block.source_override, target));
    } else {
      volumes.push_back(fmt::format("./mounts/{}:{}", block.host, target));
    }
  }
  volumes.push_back(fmt::format("./configs/{}.yaml:{}", block.host, config_target));
  for (const auto& [key, value] : block.secrets) {
    // The check comes before the key enters the path: a `/` would lead to another folder and a `:`
    // would be read as a separator of the volume entry. Host `a` with key `b.pem` gives
    // `./secrets/a.b.pem:/secrets/a.b.pem:ro`.
    if (!is_plain_name(key)) return std::unexpected(UnsafeNameError{std::string(name), "secret", key});
    volumes.push_back(fmt::format("./secrets/{0}.{1}:/secrets/{0}.{1}:ro", block.host, key));
  }
  const records::ServiceBlock& task = hub_service_by_name(config, kTaskService);
  if (task.host == block.host && ricker_image_for_hub(config)) volumes.push_back("ricker_run:/run/ricker");

  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(*block.image));
  if (const records::Description* description = description_of(described, block.host)) {
    const std::vector<std::string>& command = block.debug ? description->debug : description->serve;
    if (!command.empty()) put_entry(entry, "command", yaml_text_list(command));
  }
  // The service has to be told where its config went; this value and `config_target` must name the
  // same path.
  if (relocated) {
    put_entry(entry, "environment", yaml_mapping_from_entries({{"MOLVANE_CONFIG_FILE", yaml_text("/hub/config.yaml")}}));
  }
  put_entry(entry, "depends_on",
            yaml_mapping_from_entries(infrastructure_dependencies(
                config, !block.databases.empty(), block.redis_config.has_value(), !block.buckets.empty())));
  auto [grace_key, grace] = grace_period_entry();
  put_entry(entry, grace_key, std::move(grace));
  put_entry(entry, "volumes", yaml_text_list(volumes));
  auto [deploy_key, deploy] = restart_policy_entry();
  put_entry(entry, deploy_key, std::move(deploy));
  return entry;
}

std::optional<YamlNode> render_ricker_service(const records::HubConfig& config,
                                              std::span<const records::ServiceName> deployable, bool database) {
  if (!ricker_runs(config, deployable)) return std::nullopt;
  const records::ServiceBlock& task = hub_service_by_name(config, kTaskService);
  // Redis is asked for in any case and storage not at all, while the database follows the caller,
  // since compose rejects a dependency on a service that the document does not define.
  YamlEntries depends = infrastructure_dependencies(config, database, true, false);
  depends.push_back(dependency_entry(task.host, "service_started"));

  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(*ricker_image_for_hub(config)));
  put_entry(entry, "depends_on", yaml_mapping_from_entries(std::move(depends)));
  auto [grace_key, grace] = grace_period_entry();
  put_entry(entry, grace_key, std::move(grace));
  put_entry(entry, "environment",
            yaml_mapping_from_entries({{"RICKER_INTERNAL_BIND", yaml_text("unix:/run/ricker/internal.sock")}}));
  put_entry(entry, "volumes",
            yaml_text_list({fmt::format("./configs/{}.yaml:/workspace/config.yaml:ro", task.host),
                            std::string_view("ricker_run:/run/ricker")}));
  auto [deploy_key, deploy] = restart_policy_entry();
  put_entry(entry, deploy_key, std::move(deploy));
  return entry;
}

YamlNode render_reporter_service(const records::HubConfig& config, const records::ReporterBlock& reporter) {
  // Copies of the profile and the credentials that any uid may read (the originals are owner-only),
  // mounted as a folder so that the reporter reads each rewrite.
  std::vector<std::string> volumes = {
      fmt::format("./.zimbrel/{}:/seed:ro", kReporterSeedName),
      reporter.volume_name + ":/state",
  };
  if (hub_is_meshed(config)) volumes.push_back("tailscale_socket:/var/run/tailscale:ro");
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(reporter.image));
  put_entry(entry, "command", yaml_text_list({"hub-report"}));
  put_entry(entry, "volumes", yaml_text_list(volumes));
  // The list is compose's short form: it waits for the gateway's container to start, not for it to
  // be healthy.
  put_entry(entry, "depends_on", yaml_text_list({std::string_view(config.gateway.host)}));
  put_entry(entry, "restart", yaml_text("on-failure"));
  return entry;
}

}  // namespace zimbrel::core
