#pragma once

// Who may read each file of a deployment folder. Files that hold a secret and that only this
// program and the compose client read are owner-only (0600); files that containers mount keep the
// read bits a service of another uid needs, in a folder that only the owner may enter (0700).

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace zimbrel::core {

// The folder inside .zimbrel that holds the health reporter's copies of the profile and the
// credentials; its container mounts it whole at /seed.
inline constexpr std::string_view kReporterSeedName = "reporter-seed";

// The access of a file by its path relative to the deployment folder ('/' between parts): owner-only
// for secrets that only this program and the compose client read; `Mounted` (readable by any uid, in
// a folder only the owner may enter) for what containers mount: configs/, a service's file in
// secrets/ and the reporter's seed.
platform::FileAccess deployment_file_access(std::string_view relative);

// Whether a folder directly inside the deployment folder is owner-only: configs, secrets, facts,
// overrides and .zimbrel.
bool is_private_deployment_folder(std::string_view name);

// The first of the folders is_private_deployment_folder names that is a symbolic link in the
// deployment folder, as "{folder}/{name}"; nothing when none is.
std::optional<std::filesystem::path> linked_private_folder(const std::filesystem::path& folder);

// Why a write into a deployment folder is refused although the system would let it go on.
enum class DeploymentFolderErrc {
  gone = 1,  // the folder is no longer at its path: moved or removed while the command ran
  replaced,  // the folder at the path is another than the one whose hold this process keeps
};
const std::error_category& deployment_folder_category() noexcept;
std::error_code make_error_code(DeploymentFolderErrc value) noexcept;

}  // namespace zimbrel::core

template <>
struct std::is_error_code_enum<zimbrel::core::DeploymentFolderErrc> : std::true_type {};

namespace zimbrel::core {

// Before a write into the deployment folder: the folder is still at its path (links followed), and
// when this process holds its hub there, the hold is in that very folder. A folder that moved away
// is never made again at the old path, and a copy put in its place is not written into.
std::expected<void, std::error_code> require_deployment_folder(const std::filesystem::path& folder);

// Creates `relative` (one or more parts) below the deployment folder, never the folder itself; the
// first part owner-only when it is a private folder.
std::expected<void, std::error_code> create_deployment_subfolder(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& relative);

// Writes a file of the deployment whole and atomically with its access, creating the folders on
// its way below the deployment folder (which must be there, as require_deployment_folder checks);
// the top folder is made owner-only when it is a private one, also when it existed (so that older
// deployments are tightened the next time their files are written). A link in the place of a
// private folder or of a folder below it is refused ("a symbolic link, which is not followed
// here"), and the file itself is written without following a link.
std::expected<void, std::error_code> write_deployment_file(const std::filesystem::path& folder,
                                                           std::string_view relative, std::string_view text);

}  // namespace zimbrel::core
