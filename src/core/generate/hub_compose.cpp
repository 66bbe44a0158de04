/*
 * Turns a hub's configuration into the Docker Compose document that runs it. Container names are
 * checked for clashes first, then the services are rendered, then the volumes and networks they
 * refer to, and at the end the whole document is escaped for Compose. Conditions such as meshed,
 * mesh_only, media_on and reporter_on are worked out once and used in several places, so that
 * ports, sockets and volumes agree with the services that use them. The result is a tree in
 * memory; the first name that cannot be used ends the work without a document.
 */
#include "core/generate/hub_compose.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/caddyfile.hpp"
#include "core/generate/platform_services.hpp"
#include "core/state/list_helpers.hpp"

namespace zimbrel::core {

namespace {

// An empty mount counts as no mount, so the named volume is used. The service and the volumes
// section both have to decide by this test, or a volume could be used without being declared.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// For helpers such as grace_period_entry that answer a key together with its value.
void put_pair(YamlNode& mapping, std::pair<std::string, YamlNode> entry) {
  put_entry(mapping, entry.first, std::move(entry.second));
}

// The names go to the container as one comma-separated text: a and b become a,b. The caller leaves
// the service out when there are none, so the text is not empty in the document.
YamlNode database_service(const records::DbBlock& db, std::span<const std::string> databases) {
  std::string joined;
  for (const std::string& name : databases) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(db.image));
  put_entry(entry, "environment",
            yaml_mapping_from_entries({
                {"POSTGRES_MULTIPLE_DATABASES", yaml_text(joined)},
                {"POSTGRES_PASSWORD", yaml_text(db.postgres_password)},
                {"POSTGRES_USER", yaml_text(db.postgres_user)},
            }));
  put_entry(entry, "healthcheck",
            yaml_mapping_from_entries({
                {"test", yaml_text_list({"CMD", "pg_isready", "-h", "127.0.0.1", "-U", db.postgres_user})},
                {"interval", yaml_text(fmt::format("{}s", kDatabaseHealthInterval.count()))},
                {"timeout", yaml_text("5s")},
                {"retries", YamlNode::integer(kDatabaseHealthRetries)},
            }));
  // A folder on the machine and a named volume are written the same way, source:target; only the
  // volume also needs an entry in the volumes section.
  const std::string source = present(db.mount) ? *db.mount : db.volume_name;
  put_entry(entry, "volumes", yaml_text_list({fmt::format("{}:{}", source, kDatabaseDataPath)}));
  return entry;
}

// The path /data appears both as the server's storage folder and as the mount target. The two have
// to stay the same, or the objects would be kept in the container and be lost with it.
YamlNode storage_service(const records::MinioBlock& minio) {
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(minio.image));
  put_entry(entry, "environment",
            yaml_mapping_from_entries({
                {"RUSTFS_ACCESS_KEY", yaml_text(minio.root_user)},
                {"RUSTFS_SECRET_KEY", yaml_text(minio.root_password)},
                {"RUSTFS_VOLUMES", yaml_text("/data")},
                {"RUSTFS_ADDRESS", yaml_text(fmt::format(":{}", minio.internal_port))},
            }));
  put_entry(entry, "user", yaml_text("0:0"));
  put_pair(entry, grace_period_entry());
  const std::string source = present(minio.mount) ? *minio.mount : minio.volume_name;
  put_entry(entry, "volumes", yaml_text_list({source + ":/data"}));
  return entry;
}

// Runs with the server's own root credentials and reads its work from the configuration file named
// after its host, so that file has to be generated under the same name. The dependency waits for
// the storage container to start, not for it to answer requests.
YamlNode storage_init_service(const records::MinioBlock& minio) {
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(minio.init_container_image));
  put_entry(entry, "volumes",
            yaml_text_list({fmt::format("./configs/{}.yaml:/workspace/config.yaml", minio.init_container_host)}));
  put_pair(entry, grace_period_entry());
  put_entry(entry, "environment",
            yaml_mapping_from_entries({
                {"RUSTFS_ACCESS_KEY", yaml_text(minio.root_user)},
                {"RUSTFS_SECRET_KEY", yaml_text(minio.root_password)},
                {"RUSTFS_HOST", yaml_text(fmt::format("http://{}:{}", minio.host, minio.internal_port))},
            }));
  put_entry(entry, "depends_on", yaml_mapping_from_entries({dependency_entry(minio.host, "service_started")}));
  return entry;
}

YamlNode ollama_service(const records::OllamaBlock& ollama) {
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(ollama.image));
  // Ollama keeps its models in this folder, so with the volume they outlive the container.
  put_entry(entry, "volumes", yaml_text_list({ollama.volume_name + ":/root/.ollama"}));
  return entry;
}

// Publishes only the two media ports, with the same number on both sides, so 7881 becomes
// 7881:7881. A hub reached only through the mesh publishes neither. The signal port is not here:
// render_hub_compose adds it to the gateway's ports.
YamlNode media_service(const records::LivekitBlock& livekit, bool mesh_only) {
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(livekit.image));
  put_entry(entry, "command", yaml_text_list({"--config", "/etc/livekit.yaml"}));
  if (!mesh_only) {
    put_entry(entry, "ports",
              yaml_text_list({fmt::format("{0}:{0}", livekit.rtc_tcp_port),
                              fmt::format("{0}:{0}/udp", livekit.rtc_udp_port)}));
  }
  put_pair(entry, grace_period_entry());
  put_entry(entry, "volumes", yaml_text_list({fmt::format("./configs/{}.yaml:/etc/livekit.yaml:ro", livekit.host)}));
  put_pair(entry, restart_policy_entry());
  return entry;
}

// On a meshed hub the gateway runs inside this container's network, so what would belong to the
// gateway's network is set here: its published ports, its networks and its name in them.
YamlNode mesh_service(const records::HubConfig& config, const records::MeshBlock& mesh, bool reporter_on,
                      const std::vector<std::string>& ports) {
  YamlNode environment = yaml_mapping_from_entries(yaml_string_pairs(mesh_sidecar_environment(mesh)));
  // The socket is placed in the folder that the shared volume is mounted on below. Both depend on
  // the reporter, and changing one path without the other would put the socket outside the volume.
  if (reporter_on) put_entry(environment, "TS_SOCKET", yaml_text("/var/run/tailscale/tailscaled.sock"));
  std::vector<std::string> volumes = {mesh.volume_name + ":/var/lib/tailscale", "/dev/net/tun:/dev/net/tun"};
  if (reporter_on) volumes.push_back("tailscale_socket:/var/run/tailscale");

  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(mesh.image));
  put_entry(entry, "hostname", yaml_text(mesh.hostname));
  put_entry(entry, "environment", std::move(environment));
  put_entry(entry, "env_file", yaml_text_list({"mesh.env"}));
  if (!ports.empty()) put_entry(entry, "ports", yaml_text_list(ports));
  // The sidecar answers to the gateway's host name on both networks, so other containers reach the
  // gateway by the same name with or without a mesh.
  put_entry(entry, "networks",
            yaml_mapping_from_entries({
                {config.internal_network, network_aliases_entry(config.gateway.host)},
                {"default", network_aliases_entry(config.gateway.host)},
            }));
  put_entry(entry, "volumes", yaml_text_list(volumes));
  put_entry(entry, "cap_add", yaml_text_list({"net_admin", "sys_module"}));
  put_entry(entry, "restart", yaml_text("on-failure"));
  return entry;
}

// The caller passes meshed as true only when config.mesh is set, since it is read here without a
// test.
YamlNode gateway_service(const records::HubConfig& config, bool meshed, const std::vector<std::string>& ports) {
  const records::GatewayBlock& gateway = config.gateway;
  YamlNode entry = YamlNode::mapping();
  put_entry(entry, "image", yaml_text(gateway.image));
  if (meshed) {
    const std::string& sidecar = config.mesh->host;
    // Compose refuses networks next to network_mode, and a container in another's network cannot
    // publish ports itself, so both are written only in the other branch.
    put_entry(entry, "network_mode", yaml_text("service:" + sidecar));
    put_entry(entry, "depends_on",
              yaml_mapping_from_entries({{sidecar, yaml_mapping_from_entries({
                                                       {"condition", yaml_text("service_started")},
                                                       {"restart", YamlNode::boolean(true)},
                                                   })}}));
  } else {
    put_entry(entry, "ports", yaml_text_list(ports));
    put_entry(entry, "networks", yaml_text_list({std::string_view(config.internal_network), "default"}));
  }
  std::vector<std::string> volumes = {"./configs/Caddyfile:/etc/caddy/Caddyfile"};
  // With HTTPS the gateway's own authority and its certificates outlive the container.
  if (gateway.ssl) volumes.push_back(fmt::format("{}:{}", kGatewayDataVolume, kGatewayDataFolder));
  put_entry(entry, "volumes", yaml_text_list(volumes));
  return entry;
}

}  // namespace

// Looks for a service whose host is already in use, since each container needs its own key in the
// compose file. The list starts with the hub's own containers and grows by each service that
// passes, so of two services with the same host the later one is reported, against the name of the
// earlier. The db, Redis, storage and gateway names are reserved even in a hub that does not
// render all of them.
std::optional<UnsafeNameError> hub_name_clash(const records::HubConfig& config,
                                              std::span<const records::ServiceName> deployable) {
  // Each container's key in the compose file, with what it is.
  std::vector<std::pair<std::string, std::string>> taken = {
      {"db", "the name of the hub's database"},
      {config.local_redis.host, "the name of the hub's Redis"},
      {config.minio.host, "the name of the hub's object storage"},
      {config.minio.init_container_host, "the name of the object storage's init container"},
      {config.gateway.host, "the name of the hub's gateway"},
  };
  if (config.ostel) taken.emplace_back(config.ostel->host, "the name of the hub's identity server");
  if (config.mesh) taken.emplace_back(config.mesh->host, "the name of the hub's mesh sidecar");
  if (config.local_ollama) taken.emplace_back(config.local_ollama->host, "the name of the hub's language-model server");
  if (config.livekit) taken.emplace_back(config.livekit->host, "the name of the hub's media server");
  if (config.reporter) taken.emplace_back(config.reporter->host, "the name of the hub's health reporter");
  if (const auto runner = ricker_container_name(config)) taken.emplace_back(*runner, "the name of the periodic runner");
  // A service's secret files are named host.key, so host access with the key json would land on
  // secrets/access.json. That name is reserved only while the identity server is enabled; the
  // redeem tokens' file below is reserved in every hub.
  const bool access_document = ostel_block_if_enabled(config) != nullptr;
  for (records::ServiceName name : deployable) {
    const records::ServiceBlock& block = hub_service_by_name(config, name);
    for (const auto& [host, what] : taken) {
      if (host == block.host) return UnsafeNameError{std::string(name), "host", block.host, what};
    }
    if (access_document && block.host == "access" && block.secrets.contains("json")) {
      return UnsafeNameError{std::string(name), "secret file", "secrets/access.json", "the hub's access document"};
    }
    if (block.host == "redeem-tokens-taken" && block.secrets.contains("json")) {
      return UnsafeNameError{std::string(name), "secret file", "secrets/redeem-tokens-taken.json",
                             "the record of the redeem tokens taken"};
    }
    // Added after the checks, so that a service is not compared with itself.
    taken.emplace_back(block.host, fmt::format("the name of the service `{}`", name.str()));
  }
  return std::nullopt;
}

std::expected<YamlNode, UnsafeNameError> render_hub_compose(const records::HubConfig& config,
                                                            std::span<const records::ServiceName> deployable,
                                                            const DescribedServices& described) {
  if (auto clash = hub_name_clash(config, deployable)) return std::unexpected(std::move(*clash));
  // The databases and buckets to provide are counted over this list, while containers are rendered
  // for deployable. The two lists are not interchangeable.
  const std::vector<records::ServiceName> working = working_service_list(config, deployable);
  const records::OstelBlock* ostel = ostel_block_if_enabled(config);

  const std::vector<std::string> databases = collect_hub_service_databases(config, working);
  const bool any_bucket = std::ranges::any_of(
      working, [&](records::ServiceName name) { return !hub_service_by_name(config, name).buckets.empty(); });

  YamlNode services = YamlNode::mapping();
  if (!databases.empty()) put_entry(services, "db", database_service(config.db, databases));
  // Redis is needed by the identity server as well, so a hub with no deployable service still gets
  // it when that server is enabled.
  if (!deployable.empty() || ostel != nullptr) {
    put_entry(services, config.local_redis.host,
              yaml_mapping_from_entries({{"image", yaml_text(config.local_redis.image)}}));
  }
  // The storage server and its init container are added together because the second depends on the
  // first by name.
  if (ostel != nullptr || any_bucket) {
    put_entry(services, config.minio.host, storage_service(config.minio));
    put_entry(services, config.minio.init_container_host, storage_init_service(config.minio));
  }
  if (ostel != nullptr) put_entry(services, ostel->host, render_identity_server_service(config, *ostel, described));
  for (records::ServiceName name : deployable) {
    auto entry = render_deployable_service(config, name, described);
    if (!entry) return std::unexpected(std::move(entry.error()));
    put_entry(services, hub_service_by_name(config, name).host, std::move(*entry));
  }
  // The runner is told whether the db service was rendered, so this has to come after the
  // databases are collected. Its key is built from tarrow's host: host tarrow gives tarrow-ricker.
  const std::optional<YamlNode> ricker = render_ricker_service(config, deployable, !databases.empty());
  if (ricker) put_entry(services, hub_service_by_name(config, "tarrow").host + "-ricker", *ricker);

  // The language-model server runs only for zephran, so both have to be enabled. The same flag
  // decides on its volume further down.
  const bool ollama_on = config.local_ollama && config.local_ollama->enabled &&
                         hub_service_by_name(config, "zephran").enabled;
  if (ollama_on) put_entry(services, config.local_ollama->host, ollama_service(*config.local_ollama));

  const bool meshed = hub_is_meshed(config);
  // The order of the two tests matters: config.mesh is read only once the hub is known to be
  // meshed.
  const bool mesh_only = meshed && config.mesh->mesh_only;
  const records::ServiceBlock* lumbry = find_hub_service(config, "lumbry");
  // It is not enough that lumbry could be deployed; it must also be in the list given for this
  // rendering.
  const bool media_on = config.livekit && lumbry != nullptr && is_deployable(*lumbry) &&
                        std::find(deployable.begin(), deployable.end(), "lumbry") != deployable.end();
  if (media_on) put_entry(services, config.livekit->host, media_service(*config.livekit, mesh_only));

  // Host port first, container port second: exposed ports 8080 and 8443 give 8080:80 and 8443:443.
  // The media server's signal port joins them because clients reach it through the gateway, unless
  // the hub is open to the mesh only.
  std::vector<std::string> ports;
  if (config.gateway.exposed_http_port) ports.push_back(fmt::format("{}:80", *config.gateway.exposed_http_port));
  if (config.gateway.exposed_https_port) ports.push_back(fmt::format("{}:443", *config.gateway.exposed_https_port));
  if (media_on && !mesh_only) ports.push_back(fmt::format("{0}:{0}", config.livekit->signal_port));

  const bool reporter_on = config.reporter && config.reporter->enabled;
  // Both calls get the same ports, but only the container that owns the network publishes them:
  // the sidecar on a meshed hub, else the gateway.
  if (meshed) put_entry(services, config.mesh->host, mesh_service(config, *config.mesh, reporter_on, ports));
  put_entry(services, config.gateway.host, gateway_service(config, meshed, ports));
  if (reporter_on) put_entry(services, config.reporter->host, render_reporter_service(config, *config.reporter));

  // Compose rejects a file in which a service uses a named volume that is not declared here, so a
  // change to a service's volumes has to be followed in this section.
  YamlNode volumes = YamlNode::mapping();
  if (!present(config.db.mount)) put_entry(volumes, config.db.volume_name, YamlNode::mapping());
  if (!present(config.minio.mount)) put_entry(volumes, config.minio.volume_name, YamlNode::mapping());
  if (meshed) put_entry(volumes, config.mesh->volume_name, YamlNode::mapping());
  if (ollama_on) put_entry(volumes, config.local_ollama->volume_name, YamlNode::mapping());
  if (reporter_on) put_entry(volumes, config.reporter->volume_name, YamlNode::mapping());
  // The socket is shared between the sidecar and the reporter, so its volume is declared only when
  // both run.
  if (meshed && reporter_on) put_entry(volumes, "tailscale_socket", YamlNode::mapping());
  if (ricker) put_entry(volumes, "ricker_run", YamlNode::mapping());
  if (config.gateway.ssl) put_entry(volumes, std::string(kGatewayDataVolume), YamlNode::mapping());

  // The explicit name stops Compose from putting the project's name in front, so the network is
  // called exactly what the configuration says. The default network that some services also join
  // is not declared here.
  YamlNode networks = yaml_mapping_from_entries({{config.internal_network,
                                                  yaml_mapping_from_entries({
                                                      {"driver", yaml_text("bridge")},
                                                      {"name", yaml_text(config.internal_network)},
                                                  })}});

  YamlNode document = yaml_mapping_from_entries({
      {"services", std::move(services)},
      {"networks", std::move(networks)},
      {"volumes", std::move(volumes)},
  });
  // Compose reads a dollar sign in a value as the start of a variable, so a password a$b has to be
  // written a$$b. This runs once, on the finished document, so that values from each of the
  // renderers above are covered.
  escape_compose_interpolation(document);
  return document;
}

}  // namespace zimbrel::core
