/*
 * Builds a plugin engine's configuration as YAML trees, writes it to the engine's folder and reads
 * single facts back out of it. Rendering is pure: it returns a map of path to text, which the
 * writer then puts on disk with permissions chosen per path. The readers go through one parser
 * that turns each failure into an empty result, and they depend on the key paths the renderers
 * use, so the two sides have to change together.
 */
#include "core/create/plugin_engine.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/config/hub_builder.hpp"
#include "core/connect/discovery.hpp"
#include "core/generate/shared.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

using records::YamlNode;

namespace {

std::string trim(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Throws instead of returning an error, because a document built here that does not serialize is a
// programming mistake; `fault` becomes the exception's message.
std::string write_document(const YamlNode& document, const char* fault) {
  auto text = records::write_yaml(document);
  if (!text) throw std::logic_error(fault);
  return *text;
}

// A mapping that names one key twice does not read as a document.
bool has_repeated_key(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Sequence) {
    for (const YamlNode& item : node.items) {
      if (has_repeated_key(item)) return true;
    }
  } else if (node.kind == YamlNode::Kind::Mapping) {
    // Each key is compared with the ones before it, so for keys a, b, a the third meets the first
    // and the answer is true. Only the text of scalars counts, which makes a quoted and an
    // unquoted 1 the same key. Keys that are collections are not compared with each other, but are
    // searched for repeats inside, as the values are.
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
      const YamlNode& key = node.entries[i].key;
      for (std::size_t j = 0; j < i; ++j) {
        const YamlNode& other = node.entries[j].key;
        if (key.is_scalar() && other.is_scalar() && key.text == other.text) return true;
      }
      if (has_repeated_key(key) || has_repeated_key(node.entries[i].value)) return true;
    }
  }
  return false;
}

// Unreadable, unparsable and repeated-key files all give the same empty result, so callers cannot
// tell them apart.
std::optional<YamlNode> read_document(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto document = records::parse_yaml(*text);
  if (!document || has_repeated_key(*document)) return std::nullopt;
  return std::move(*document);
}

// The text at the end of a path of keys.
std::optional<std::string> text_at(const std::filesystem::path& path, std::initializer_list<std::string_view> keys) {
  const std::optional<YamlNode> document = read_document(path);
  if (!document) return std::nullopt;
  const YamlNode* node = &*document;
  for (std::string_view key : keys) {
    if (node->kind != YamlNode::Kind::Mapping) return std::nullopt;
    const YamlNode* next = nullptr;
    for (const records::YamlEntry& entry : node->entries) {
      if (entry.key.is_scalar() && entry.key.text == key) {
        next = &entry.value;
        break;
      }
    }
    if (next == nullptr) return std::nullopt;
    node = next;
  }
  if (!node->is_scalar()) return std::nullopt;
  // An unquoted scalar that resolves to another type, such as a number, is not text and gives
  // nothing; a quoted one is returned whatever it looks like.
  if (node->is_plain() && records::resolve_plain(node->text) != records::PlainType::String) return std::nullopt;
  return node->text;
}

}  // namespace

// Serves as the key in the file map and as the test for mounted access when writing. The compose
// volume and engine_plenn_endpoint spell the same path out themselves, so a change here must reach
// them too.
constexpr std::string_view kDeployerSettings = "configs/deployer.yaml";

std::string_view default_engine_socket(EngineKind kind) {
  return kind == EngineKind::podman ? "/run/podman/podman.sock" : "/var/run/docker.sock";
}

// Builds one of two layouts. Without a mesh block the deployer is the only service and joins the
// networks itself; with one, it shares the network of a sidecar service, and the sidecar joins
// them in its place.
YamlNode render_engine_compose(const EngineComposeInputs& inputs) {
  const std::string_view inside = default_engine_socket(inputs.kind);
  const std::string host_socket = inputs.socket.value_or(std::string(inside));
  // Without a hub, this is the name Compose gives a project's default network: project "eng"
  // yields "eng_default".
  const std::string network = inputs.hub_network.value_or(inputs.project + "_default");

  YamlNode environment = YamlNode::mapping();
  environment.add("MOLVANE_GATEWAY", yaml_text(normalize_server_url(inputs.server)));
  environment.add("MOLVANE_NETWORK", yaml_text(network));
  if (inputs.mesh) {
    // Follows Compose's container naming of project, service and index: project "eng" with mesh
    // host "mesh" gives "container:eng-mesh-1", the sidecar's container.
    environment.add("MOLVANE_NETWORK_MODE", yaml_text(fmt::format("container:{}-{}-1", inputs.project, inputs.mesh->host)));
  }
  YamlNode deployer = YamlNode::mapping();
  deployer.add("image", yaml_text(kDeployerImage));
  deployer.add("restart", yaml_text("unless-stopped"));
  deployer.add("stop_grace_period", yaml_text("2s"));
  deployer.add("environment", std::move(environment));
  // Only the host side follows a custom socket; the container side stays at the default for the
  // engine kind, the path the deployer's settings name. The formatted temporary lives until the
  // end of this statement, so the view into it holds during the call.
  deployer.add("volumes", yaml_text_list({std::string_view(fmt::format("{}:{}", host_socket, inside)),
                                          std::string_view("./configs/deployer.yaml:/workspace/config.yaml:ro")}));
  std::optional<YamlNode> networks;
  // Listing networks explicitly drops the implicit default one, so "default" has to be named
  // beside "hub".
  if (inputs.hub_network) networks = yaml_text_list({"default", "hub"});

  YamlNode services = YamlNode::mapping();
  YamlNode document = YamlNode::mapping();
  if (inputs.mesh) {
    const records::MeshBlock& mesh = *inputs.mesh;
    // Compose rejects a service that has both network_mode and networks, which is why the networks
    // list goes to the sidecar in this branch.
    deployer.add("network_mode", yaml_text("service:" + mesh.host));
    deployer.add("depends_on", yaml_text_list({std::string_view(mesh.host)}));
    YamlNode sidecar = YamlNode::mapping();
    sidecar.add("image", yaml_text(mesh.image));
    sidecar.add("hostname", yaml_text(mesh.hostname));
    YamlNode env = YamlNode::mapping();
    env.add("TS_AUTHKEY", yaml_text(mesh.auth_key));
    for (const auto& [key, value] : mesh_sidecar_environment(mesh)) put_entry(env, key, yaml_text(value));
    put_entry(env, "TS_ACCEPT_DNS", yaml_text("true"));
    sidecar.add("environment", std::move(env));
    sidecar.add("volumes", yaml_text_list({std::string_view(mesh.volume_name + ":/var/lib/tailscale"),
                                           std::string_view("/dev/net/tun:/dev/net/tun")}));
    sidecar.add("cap_add", yaml_text_list({"net_admin", "sys_module"}));
    sidecar.add("restart", yaml_text("unless-stopped"));
    if (networks) sidecar.add("networks", *networks);
    services.add("deployer", std::move(deployer));
    put_entry(services, mesh.host, std::move(sidecar));
    document.add("services", std::move(services));
    YamlNode volumes = YamlNode::mapping();
    // An empty mapping declares the named volume with Compose's default settings; a named volume
    // that a service uses must be declared at the top level.
    volumes.add(mesh.volume_name, YamlNode::mapping());
    document.add("volumes", std::move(volumes));
  } else {
    if (networks) deployer.add("networks", *networks);
    services.add("deployer", std::move(deployer));
    document.add("services", std::move(services));
  }
  if (inputs.hub_network) {
    YamlNode hub = YamlNode::mapping();
    // External means Compose expects the network to exist already and neither creates nor removes
    // it. "hub" is just the key used within this document; the real network name goes under
    // `name`, where engine_hub_network looks for it.
    hub.add("external", YamlNode::boolean(true));
    hub.add("name", yaml_text(*inputs.hub_network));
    YamlNode top = YamlNode::mapping();
    top.add("hub", std::move(hub));
    document.add("networks", std::move(top));
  }
  // Runs last so that it covers the values added above, since Compose would otherwise treat a "$"
  // in a key or name as the start of a variable.
  escape_compose_interpolation(document);
  return document;
}

// Renders two documents, plus the mesh block when there is one. The settings document is not
// escaped as the compose document is, because Compose only mounts it and does not interpolate its
// contents.
EngineFiles render_engine_files(std::string_view server, std::string_view identifier, const EngineToken& token,
                                const EngineComposeInputs& inputs) {
  EngineFiles files;
  files["docker-compose.yaml"] = write_document(render_engine_compose(inputs), "a generated document always serializes");

  YamlNode plenn = YamlNode::mapping();
  plenn.add("endpoint_url", yaml_text(normalize_server_url(server)));
  plenn.add("client_id", yaml_text(token.client_id));
  // Missing and empty secrets are treated alike: the key is left out instead of being written with
  // an empty value.
  if (token.client_secret && !token.client_secret->empty()) plenn.add("client_secret", yaml_text(*token.client_secret));
  if (token.refresh_token && !token.refresh_token->empty()) plenn.add("refresh_token", yaml_text(*token.refresh_token));
  YamlNode app = YamlNode::mapping();
  app.add("identifier", yaml_text(kDeployerIdentifier));
  app.add("version", yaml_text("1.0.0"));
  app.add("instance_id", yaml_text(trim(identifier)));
  YamlNode docker = YamlNode::mapping();
  // The path as seen inside the container, so a custom host socket in `inputs.socket` must not be
  // used here.
  docker.add("socket", yaml_text(default_engine_socket(inputs.kind)));
  YamlNode settings = YamlNode::mapping();
  settings.add("plenn", std::move(plenn));
  settings.add("app", std::move(app));
  settings.add("docker", std::move(docker));
  files[std::string(kDeployerSettings)] = write_document(settings, "a generated document always serializes");

  if (inputs.mesh) files["configs/mesh.yaml"] = write_document(records::mesh_block_yaml(*inputs.mesh), "a mesh block serializes");
  return files;
}

std::expected<void, std::error_code> write_engine_files(const std::filesystem::path& folder, const EngineFiles& files) {
  // Every file holds the app's tokens or the mesh key: owner-only, but for the deployer's settings,
  // which its container reads whatever user it runs as, inside the private configs/ folder.
  for (const auto& [path, text] : files) {
    const std::filesystem::path target = folder / path;
    const bool mounted = path == kDeployerSettings;
    // The map's order puts configs/deployer.yaml before configs/mesh.yaml, so configs/ is first
    // requested as a private folder, and only afterwards as an ordinary one.
    if (auto made = mounted ? platform::create_private_folder(target.parent_path())
                            : platform::create_folder(target.parent_path());
        !made)
      return made;
    const auto access = mounted ? platform::FileAccess::Mounted : platform::FileAccess::OwnerOnly;
    // The first failure ends the loop and files already written stay, so replacement is atomic for
    // a single file but not for the set.
    if (auto written = platform::write_file_atomic(target, text, access); !written) return written;
  }
  return {};
}

// The identifier is trimmed just as render_engine_files trims it for `app.instance_id`, so that
// the server and the deployer's settings hold the same instance id. A description of only spaces
// leaves the field unset.
records::AppManifest engine_app_manifest(std::string_view identifier, const std::optional<std::string>& description,
                                         std::optional<std::string> node_id) {
  records::AppManifest manifest;
  manifest.identifier = std::string(kDeployerIdentifier);
  manifest.version = "1.0.0";
  if (description) {
    std::string trimmed = trim(*description);
    if (!trimmed.empty()) manifest.description = std::move(trimmed);
  }
  manifest.scopes = {"read", "write"};
  manifest.instance_id = trim(identifier);
  manifest.node_id = std::move(node_id);
  return manifest;
}

std::optional<std::string> engine_plenn_endpoint(const std::filesystem::path& folder) {
  return text_at(folder / "configs" / "deployer.yaml", {"plenn", "endpoint_url"});
}

std::optional<std::string> engine_hub_network(const std::filesystem::path& folder) {
  auto name = text_at(folder / "docker-compose.yaml", {"networks", "hub", "name"});
  if (!name) return name;
  // The name was escaped for Compose when written, so it is converted back before being compared
  // with registered network names.
  return compose_value_text(*name);
}

// The registry is read only once the folder has named a hub network; an engine without one returns
// early.
std::optional<DeploymentRecord> engine_attached_hub(const std::filesystem::path& folder,
                                                    const platform::Environment& env) {
  const std::optional<std::string> network = engine_hub_network(folder);
  if (!network) return std::nullopt;
  const std::vector<DeploymentRecord> records = read_registry_records(env);
  return find_hub_by_network(records, *network);
}

std::optional<records::MeshBlock> read_engine_mesh_block(const std::filesystem::path& folder) {
  const std::optional<YamlNode> document = read_document(folder / "configs" / "mesh.yaml");
  if (!document) return std::nullopt;
  auto mesh = records::read_mesh_block(*document);
  if (!mesh || !mesh->enabled) return std::nullopt;
  return std::move(*mesh);
}

// The profile's own load error is dropped in favour of a message naming the folder, as the mistake
// lies in the answer given.
std::expected<std::string, CreateError> hub_network_for_engine(const std::filesystem::path& hub_folder) {
  auto profile = load_profile(hub_folder);
  if (!profile) {
    return std::unexpected(CreateError{
        CreateError::Answers{fmt::format("{} does not hold a hub to attach the engine to", hub_folder.string())}});
  }
  return std::move(profile->config.internal_network);
}

}  // namespace zimbrel::core
