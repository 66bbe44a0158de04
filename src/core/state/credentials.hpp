#pragma once

// hub_credentials.json in a hub's folder: what a coordination server's acceptance left the hub.
// The file holds live tokens: it is written owner-only and its contents are never shown.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/hub_credentials.hpp"

namespace zimbrel::core {

// What the hub's stored authorization says about whom to trust; all absent without one.
struct CoordinationTrust {
  std::optional<std::string> issuer;
  std::optional<std::string> jwks_url;
  std::optional<std::string> hub_keys_url;
  bool operator==(const CoordinationTrust&) const = default;
};

using records::HubCredentials;
using records::HubEnvelope;
using records::HubMeshGrant;
using records::HubSelf;

inline constexpr std::string_view kCredentialsFileName = "hub_credentials.json";
// The most stored credentials are read of: tokens, keys and the advertised hosts.
inline constexpr std::size_t kCredentialsFileLimit = std::size_t{4} << 20;
inline constexpr std::string_view kDeregisteredCredentialsFileName = "hub_credentials.deregistered.json";

std::filesystem::path hub_credentials_path(const std::filesystem::path& folder);
std::filesystem::path deregistered_credentials_path(const std::filesystem::path& folder);

// A hub_credentials.json that exists but cannot be used: the hub may well be listed at its server.
struct CredentialsUnreadable {
  std::string path;    // the file, as text
  std::string reason;  // the reading error
  std::string message() const;  // "{path} cannot be read ({reason})"
  // Why a command that gives the services their settings does nothing: rendered as if the hub had
  // no login, they would trust another issuer and key set than the hub's own.
  std::string render_refusal() const;
};

// The folder's credentials; nothing when the file does not exist, the error when it exists but
// cannot be read, is not UTF-8 or does not read as credentials.
std::expected<std::optional<HubCredentials>, CredentialsUnreadable> read_hub_credentials(
    const std::filesystem::path& folder);

// The same, an unreadable file counting as none: for callers that only show or reuse what the
// credentials say.
std::optional<HubCredentials> load_hub_credentials(const std::filesystem::path& folder);

// The file's text: two-space indented JSON and one final line feed.
std::string hub_credentials_text(const HubCredentials& credentials);

// Replaces the folder's credentials whole (temporary sibling, flush, rename), readable by the
// owner only.
std::expected<void, std::error_code> save_hub_credentials(const std::filesystem::path& folder,
                                                          const HubCredentials& credentials);

// Moves the credentials of a hub its coordination server no longer lists to
// hub_credentials.deregistered.json, replacing an earlier copy of that name.
std::expected<void, std::error_code> set_aside_deregistered_credentials(const std::filesystem::path& folder);

// "{sub}-{organization}-{hub}" with every character but ASCII letters and digits made "_" (one
// per character, whatever its length in bytes); nothing unless all three are present.
std::optional<std::string> sanitized_node_id(const HubSelf& self);
std::optional<std::string> hub_node_id(const HubEnvelope& envelope);

// The key-set address the hub's services trust: the `jwks_url` of the first of `self`, `mesh` and
// `auth` that has one; an empty chosen text is none (it does not fall back to the next).
std::optional<std::string> grant_jwks_url(const HubEnvelope& envelope);

// The mesh key an acceptance granted, with the mesh coordination address that came with it.
struct GrantedMeshKey {
  std::string key;
  std::optional<std::string> coord_url;
  bool operator==(const GrantedMeshKey&) const = default;
};

// From `mesh`, or from `auth` when `mesh` has no key and `auth` is present; the two are never
// mixed. A key that is blank counts as none.
std::optional<GrantedMeshKey> granted_mesh_key(const HubEnvelope& envelope);

// The issuer, key-set address and hub-keys address that service configurations are given.
CoordinationTrust coordination_trust_from_credentials(const HubCredentials& credentials);
// The same from the folder's credentials: all three none when there is no file, the error when it
// exists but cannot be read (never taken for none).
std::expected<CoordinationTrust, CredentialsUnreadable> load_coordination_trust(const std::filesystem::path& folder);

// Where a hub is deleted at a coordination server: the discovery document's own
// `hub_deletion_endpoint` when it is a string, else its token endpoint with a final "o/token"
// (trailing slashes aside) turned into "f/hubdelete/"; else nothing.
std::optional<std::string> hub_deletion_url(const std::map<std::string, nlohmann::json>& extra,
                                            const std::optional<std::string>& token_endpoint);

// Creates a folder and every missing parent; an existing folder is no error.
std::expected<void, std::error_code> create_dir_all_at(const std::filesystem::path& folder);

// The engine arguments of a one-off `sh -c {script}` run in a service's container.
std::vector<std::string> compose_run_shell_args(std::string_view service, std::string_view script);

}  // namespace zimbrel::core
