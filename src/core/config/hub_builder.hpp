#pragma once

// Building a new hub's whole configuration from the create options, and the makers of the
// optional blocks that later operations add.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"

namespace zimbrel::core {

struct MeshOptions {
  std::string hostname;
  std::string auth_key;
  std::optional<std::string> coord_url;
  std::optional<std::string> login;
  bool operator==(const MeshOptions&) const = default;
};

struct LocalIdentityOptions {
  std::string hub_identifier;
  std::vector<records::AdvertisedHost> advertised_hosts;
  std::string organization;
  std::string user;
  std::vector<std::string> redeem_tokens;
  std::optional<std::string> user_password;
  std::optional<records::KeyPair> key_pair;
  bool operator==(const LocalIdentityOptions&) const = default;
};

// Where a service's language-model server is: the hub's own, or an address (possibly empty).
struct OllamaChoice {
  enum class Kind { Local, Address };
  Kind kind = Kind::Local;
  std::string address;

  static OllamaChoice local() { return {Kind::Local, {}}; }
  static OllamaChoice at(std::string address) { return {Kind::Address, std::move(address)}; }
  bool operator==(const OllamaChoice&) const = default;
};

struct ServiceCreateOptions {
  std::optional<std::string> source_override;
  std::optional<std::vector<std::string>> repositories;
  std::optional<OllamaChoice> ollama;
  bool mount_github = false;
  bool debug = false;
  bool operator==(const ServiceCreateOptions&) const = default;
};

struct HubCreateOptions {
  std::string device_id;
  std::string coord_server;
  std::string tarrow_server = "local";
  std::string global_admin = "admin";
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> domain;
  std::optional<std::string> global_admin_password;
  std::optional<std::string> global_admin_email;
  std::optional<std::string> global_description;
  std::optional<std::vector<std::string>> csrf_trusted_origins;
  std::optional<MeshOptions> mesh;
  std::optional<LocalIdentityOptions> local_identity;
  std::optional<records::KeyPair> tarrow_instance_key_pair;
  std::map<std::string, ServiceCreateOptions, std::less<>> service_options;
  std::optional<std::uint16_t> exposed_http_port = 2754;
  std::optional<std::uint16_t> exposed_https_port = 2755;
  bool ssl = false;
  bool mount_github = false;
  bool storage_in_folder = false;
  bool operator==(const HubCreateOptions&) const = default;
};

// The web address of the database image's source.
inline constexpr std::string_view kDatabaseSourceRepository = "https://github.com/yormund/vaultry";

HubCreateOptions default_hub_options();

// A complete new configuration: every infrastructure block, a block per catalogue service (and per
// other listed service), fresh secrets, and the identity server when the hub is its own.
records::HubConfig build_hub_config(const HubCreateOptions& options,
                                    platform::RandomSource& random = platform::system_random());

records::MeshBlock new_mesh_block(const MeshOptions& options);
records::ReporterBlock new_reporter_block();
records::OllamaBlock new_local_ollama_block();
// A block that points the services at a server elsewhere; the hub runs no model container.
records::OllamaBlock new_remote_ollama_block(std::string_view address);
records::LivekitBlock new_livekit_block(platform::RandomSource& random = platform::system_random());
LocalIdentityOptions default_local_identity(platform::RandomSource& random = platform::system_random());

// The origins the identity server trusts: localhost and each host, on the gateway's published
// ports, then the gateway's and the mesh's own names.
std::vector<std::string> build_trusted_origins(const records::HubConfig& config, std::span<const std::string> hosts);

// A DNS label of at most 63 characters made from any text.
std::string slugify_label(std::string_view text);

// The mesh sidecar's environment, in order. The auth key is not in it: it goes through mesh.env.
std::vector<std::pair<std::string, std::string>> mesh_sidecar_environment(const records::MeshBlock& mesh);

}  // namespace zimbrel::core
