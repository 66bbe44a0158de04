#include "core/state/file_access.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// The compose file and its copies carry the database password and the storage keys; the profile,
// the credentials, the reporter's state and the mesh key are secrets throughout.
constexpr std::array<std::string_view, 10> kOwnerOnlyFiles = {
    "hub_config.yaml",         "docker-compose.yaml",  "docker-compose.yml",
    "docker-compose.yaml.bak", "docker-compose.yaml.tmp", "hub_credentials.json",
    "hub_credentials.deregistered.json", "reporter.json", "reporter.json.partial", "mesh.env",
};

// Folders whose files nothing but this program reads: every file in them is owner-only, but for
// those a container mounts (below).
constexpr std::array<std::string_view, 3> kOwnerOnlyFolders = {"secrets", "facts", ".zimbrel"};

// Folders whose files containers mount: the files keep their read bits, the folder is private.
constexpr std::array<std::string_view, 2> kMountedFolders = {"configs", "overrides"};

// The files of secrets/ that no container mounts; every other one is a service's secret file.
constexpr std::array<std::string_view, 2> kUnmountedSecrets = {"secrets/access.json",
                                                               "secrets/redeem-tokens-taken.json"};

bool listed(auto const& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

std::string_view without_dot_parts(std::string_view relative) {
  while (relative.starts_with("./")) relative.remove_prefix(2);
  return relative;
}

// The first part of a relative path; the whole path when it has one part.
std::string_view top_part(std::string_view relative) { return relative.substr(0, relative.find('/')); }

}  // namespace

platform::FileAccess deployment_file_access(std::string_view relative) {
  relative = without_dot_parts(relative);
  const std::string_view top = top_part(relative);
  const bool inside = top.size() < relative.size();
  if (!inside) return listed(kOwnerOnlyFiles, relative) ? platform::FileAccess::OwnerOnly : platform::FileAccess::Default;
  const std::string_view below = relative.substr(top.size() + 1);
  const bool one_deep = below.find('/') == std::string_view::npos;
  if (top == "configs" || (top == "secrets" && one_deep && !listed(kUnmountedSecrets, relative)))
    return platform::FileAccess::Mounted;
  if (top == ".zimbrel" && below.starts_with(kReporterSeedName) && below.size() > kReporterSeedName.size() &&
      below[kReporterSeedName.size()] == '/')
    return platform::FileAccess::Mounted;
  if (listed(kOwnerOnlyFolders, top)) return platform::FileAccess::OwnerOnly;
  return platform::FileAccess::Default;
}

bool is_private_deployment_folder(std::string_view name) {
  return listed(kOwnerOnlyFolders, name) || listed(kMountedFolders, name);
}

std::optional<fs::path> linked_private_folder(const fs::path& folder) {
  for (const auto& names : {std::span<const std::string_view>(kOwnerOnlyFolders), std::span<const std::string_view>(kMountedFolders)}) {
    for (const std::string_view name : names) {
      std::error_code ec;
      if (fs::is_symlink(folder / fs::path(name), ec)) return folder / fs::path(name);
    }
  }
  return std::nullopt;
}

std::expected<void, std::error_code> write_deployment_file(const fs::path& folder, std::string_view relative,
                                                           std::string_view text) {
  relative = without_dot_parts(relative);
  const fs::path path = folder / fs::path(relative);
  const std::string_view top = top_part(relative);
  const bool owned = top.size() < relative.size() && is_private_deployment_folder(top);
  // The folders the hub owns are never followed through a link: one in their place is refused.
  if (owned) {
    if (auto made = platform::create_private_folder(folder / fs::path(top)); !made) return made;
  }
  if (path.has_parent_path() && path.parent_path() != folder) {
    auto made = owned ? platform::create_folder_below(folder, fs::path(relative).parent_path())
                      : platform::create_folder(path.parent_path());
    if (!made) return made;
  }
  return platform::write_file_atomic(path, text, deployment_file_access(relative));
}

}  // namespace zimbrel::core
