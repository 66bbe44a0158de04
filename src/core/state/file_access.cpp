#include "core/state/file_access.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "core/state/hub_lock.hpp"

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

namespace {

class DeploymentFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "deployment folder"; }
  std::string message(int value) const override {
    switch (static_cast<DeploymentFolderErrc>(value)) {
      case DeploymentFolderErrc::gone:
        return "the deployment folder is no longer at this path (moved or removed while this command ran), and "
               "nothing is written in its place";
      case DeploymentFolderErrc::replaced:
        return "another folder stands at this path than the deployment this command holds, and nothing is written "
               "into it";
    }
    return "deployment folder error";
  }
  // A folder that is gone reads as a missing file to callers that ask for one.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<DeploymentFolderErrc>(value) == DeploymentFolderErrc::gone)
      return std::make_error_condition(std::errc::no_such_file_or_directory);
    return {value, *this};
  }
};

// Whether this process holds a hub's lock, wherever its file is now: the kernel lists under each
// descriptor's fdinfo the locks taken through it ("lock:\t1: FLOCK  ADVISORY  WRITE {pid} ..."). When
// that cannot be read, a hold is taken to be there.
bool holds_a_hub_lock() {
  const std::string ending = "/" + std::string(kHubLockFile);
  const std::string_view deleted = " (deleted)";
  std::error_code ec;
  fs::directory_iterator entries(fs::path("/proc/self/fdinfo"), ec);
  if (ec) return true;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return true;
    const fs::path& info_path = entries->path();
    const std::string name = info_path.filename().string();
    const int fd = ::open(info_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const platform::OwnedFd info(fd);
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) continue;
    bool exclusive = false;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    while (!text.empty() && !exclusive) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      if (!line.starts_with("lock:")) continue;
      std::array<std::string_view, 5> words{};
      std::size_t count = 0;
      for (std::size_t at = 0; count < words.size();) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        const std::size_t stop = std::min(line.find_first_of(" \t", at), line.size());
        words[count++] = line.substr(at, stop - at);
        at = stop;
      }
      exclusive = count == words.size() && words[2] == "FLOCK" && words[4] == "WRITE";
    }
    if (!exclusive) continue;
    std::error_code unlinked;
    std::string target = fs::read_symlink(fs::path("/proc/self/fd") / name, unlinked).string();
    if (unlinked) continue;
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    if (target.ends_with(ending)) return true;
  }
  return false;
}

// Whether the lock file names this process as its holder; then, whether this process holds it.
enum class OwnHold { not_named, held, not_held };

OwnHold own_hold_in(const fs::path& folder) {
  const fs::path lock = folder / kHubLockFile;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OwnHold::not_named;
  const platform::OwnedFd file(fd);
  std::array<char, 32> buffer{};
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return OwnHold::not_named;
  long pid = 0;
  const auto [end, error] = std::from_chars(buffer.data(), buffer.data() + n, pid);
  if (error != std::errc() || end == buffer.data() + n || *end != ' ' || pid != static_cast<long>(::getpid()))
    return OwnHold::not_named;
  // This process's hold is exclusive, through another descriptor: a shared lock cannot be had
  // beside it. One that can is on a copy of the lock file, in a copy of the folder, while this
  // process holds the hub elsewhere; holding none, the line is a stale one, left by a holder that
  // was killed and had this process id.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return holds_a_hub_lock() ? OwnHold::not_held : OwnHold::not_named;
  return errno == EWOULDBLOCK ? OwnHold::held : OwnHold::not_named;
}

}  // namespace

const std::error_category& deployment_folder_category() noexcept {
  static const DeploymentFolderCategory category;
  return category;
}

std::error_code make_error_code(DeploymentFolderErrc value) noexcept {
  return {static_cast<int>(value), deployment_folder_category()};
}

std::expected<void, std::error_code> require_deployment_folder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(make_error_code(DeploymentFolderErrc::gone));
    return std::unexpected(platform::last_os_error());
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(make_error_code(DeploymentFolderErrc::gone));
  if (own_hold_in(folder) == OwnHold::not_held) return std::unexpected(make_error_code(DeploymentFolderErrc::replaced));
  return {};
}

std::expected<void, std::error_code> create_deployment_subfolder(const fs::path& folder, const fs::path& relative) {
  if (auto there = require_deployment_folder(folder); !there) return there;
  const auto first = relative.begin();
  if (first == relative.end()) return {};
  const std::string top = first->string();
  if (is_private_deployment_folder(top)) {
    if (auto made = platform::create_private_folder(folder / top); !made) return made;
  }
  return platform::create_folder_below(folder, relative);
}

std::expected<void, std::error_code> write_deployment_file(const fs::path& folder, std::string_view relative,
                                                           std::string_view text) {
  relative = without_dot_parts(relative);
  const fs::path path = folder / fs::path(relative);
  if (auto there = require_deployment_folder(folder); !there) return there;
  // The folders the hub owns are never followed through a link: one in their place is refused.
  if (path.has_parent_path() && path.parent_path() != folder) {
    const bool owned = is_private_deployment_folder(top_part(relative));
    auto made = owned ? create_deployment_subfolder(folder, fs::path(relative).parent_path())
                      : platform::create_folder(path.parent_path());
    if (!made) return made;
  }
  return platform::write_file_atomic(path, text, deployment_file_access(relative));
}

}  // namespace zimbrel::core
