#pragma once

// A deployment's compose file, read and replaced safely: the new text must be a compose document,
// the old one stays as docker-compose.yaml.bak, and the new one lands through
// docker-compose.yaml.tmp and a rename. Also mesh.env and whole sets of written files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/generate/hub_compose.hpp"
#include "core/state/profile_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

inline constexpr std::string_view kComposeFileName = "docker-compose.yaml";
inline constexpr std::string_view kComposeBackupName = "docker-compose.yaml.bak";
inline constexpr std::string_view kMeshEnvName = "mesh.env";
// The most a compose file or its backup is read of: a hub's is some tens of kilobytes.
inline constexpr std::size_t kComposeFileLimit = std::size_t{16} << 20;

// The compose file of a hub folder (whether or not it exists) or of a folder that has one.
std::expected<std::filesystem::path, HubFilesError> compose_file_path(const std::filesystem::path& folder);

// Both read the file whole as UTF-8 text of at most kComposeFileLimit bytes, opened without waiting
// and only when it is a regular file; any failure is `Unreadable` with the path and the cause.
std::expected<std::string, HubFilesError> read_compose_text(const std::filesystem::path& folder);
// The backup's text; nothing when there is none.
std::expected<std::optional<std::string>, HubFilesError> read_compose_backup(const std::filesystem::path& folder);

// Replaces the compose file with a text that has a top-level `services:` mapping, keeping the
// old file as the backup, then gives a hub with a mesh sidecar its mesh.env.
std::expected<void, HubFilesError> write_compose_text(const std::filesystem::path& folder, std::string_view text);

// The hub's compose text: its deployable services in the service order with what their images
// said about themselves, through the one YAML writer. A contract name that is not a plain name is
// refused by the generator.
std::expected<std::string, UnsafeNameError> render_compose_text(const records::HubConfig& config,
                                                                const DescribedServices& described);

// Loading the profile failed, or the generator refused a name.
using ComposeRenderError = std::variant<HubFilesError, UnsafeNameError>;
std::string compose_render_error_message(const ComposeRenderError& error);

// The compose text rendered from the folder's profile and the descriptions its lock records.
std::expected<std::string, ComposeRenderError> render_compose_from_profile(const std::filesystem::path& folder);

// Whether the folder's compose file parses and names the service; false on any failure.
bool compose_file_has_service(const std::filesystem::path& folder, std::string_view service);

// mesh.env's text: "TS_AUTHKEY={auth_key}\n". Compose interpolates env files as it does the compose
// file, so a key holding anything but letters, digits and "-_.:/+=@%,~" is written in double quotes
// with "\\", "\"", "\n" and "\r" escaped and each "$" doubled: the sidecar sees the key as written.
std::string mesh_env_text(std::string_view auth_key);

// Writes mesh_env_text when the mesh is enabled and mesh.env is not there yet.
std::expected<void, std::error_code> ensure_mesh_env(const std::filesystem::path& folder,
                                                     const records::HubConfig& config);

// Writes each (relative path, text), creating parent folders, in key order; stops at the first
// failure. Each file gets the access its path has in a deployment (see core/state/file_access).
std::expected<void, std::error_code> write_file_map(const std::filesystem::path& folder,
                                                    const std::map<std::string, std::string>& files);

std::string hub_files_error_message(const HubFilesError& error);

struct LocalUrlEntry {
  std::string label;
  std::string url;
  std::optional<int> status;
  bool answered = false;
  bool operator==(const LocalUrlEntry&) const = default;
};

// "{base}/{path}", no status yet, not answered.
LocalUrlEntry format_local_url(std::string_view base, std::string_view label, std::string_view path);

// The file names worth comparing: all but the .yaml files of services the map marks true.
std::vector<std::string> files_to_compare(std::span<const std::string> names, const std::map<std::string, bool>& skip);

}  // namespace zimbrel::core
