/*
 * Stores files and folders through POSIX calls, with failures handed back as values. Both
 * whole-file writers fill a second file and pass it to fill_and_rename, which syncs it before
 * renaming it over the target; they differ in whether that second file gets a fresh name or a
 * fixed one. Fresh names carry the writer's process id, which the clean-up parses back to tell
 * leftovers from files still being written. The folder functions that set a mode refuse a link in
 * the folder's place, and moving aside leaves it to the kernel to refuse a taken name.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/descriptor.hpp"
#include "platform/file_bytes.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::platform {
namespace {

// One write may take only part of the data, so the loop drops what was taken and goes on; after
// EINTR nothing was taken and the same piece is tried again.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  // With the process id this keeps the names of threads and processes apart: "a.json" in process
  // 4120 becomes ".a.json.4120-0.tmp", then ".a.json.4120-1.tmp".
  static std::atomic<unsigned> counter{0};
  auto name = fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
  return path.parent_path() / name;
}

std::optional<TemporarySibling> read_temporary_sibling_name(std::string_view filename) {
  constexpr std::string_view suffix = ".tmp";
  if (filename.size() < 1 + suffix.size() || !filename.starts_with('.') || !filename.ends_with(suffix)) return std::nullopt;
  std::string_view middle = filename.substr(1, filename.size() - 1 - suffix.size());  // "{name}.{pid}-{n}"
  // The last dot counts, because the target's own name may hold dots: "a.json.4120-0" splits into
  // "a.json" and "4120-0".
  const auto dot = middle.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view numbers = middle.substr(dot + 1);
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size()) return std::nullopt;
  const std::string_view pid_text = numbers.substr(0, dash);
  const std::string_view counter = numbers.substr(dash + 1);
  const auto digits = [](std::string_view text) {
    // With ten digits at most the pid summed up below stays under 10^10, which a 64-bit long
    // holds.
    return text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid_text) || !digits(counter)) return std::nullopt;
  long pid = 0;
  for (const char c : pid_text) pid = pid * 10 + (c - '0');
  // kill takes 0 as the caller's whole process group, so a name with pid 0 must not get through to
  // the clean-up.
  if (pid <= 0) return std::nullopt;
  return TemporarySibling{std::string(middle.substr(0, dot)), pid};
}

std::vector<std::filesystem::path> remove_stale_temporary_siblings(std::span<const std::filesystem::path> folders,
                                                                   std::span<const std::string_view> targets) {
  std::vector<std::filesystem::path> removed;
  const long own = static_cast<long>(::getpid());
  for (const auto& folder : folders) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a folder is passed over here just like a
    // missing folder.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) || ec) continue;
    // A failed step ends the scan of this folder only, without throwing; the next folder still
    // gets its turn.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto sibling = read_temporary_sibling_name(it->path().filename().native());
      // Another thread of this process may be writing its temporary file right now.
      if (!sibling || sibling->pid == own) continue;
      if (!targets.empty() && std::find(targets.begin(), targets.end(), sibling->target) == targets.end()) continue;
      std::error_code kind;
      if (!std::filesystem::is_regular_file(it->symlink_status(kind)) || kind) continue;
      // A process that runs may still rename its file; one that is gone never will.
      if (::kill(static_cast<pid_t>(sibling->pid), 0) == 0 || errno != ESRCH) continue;
      if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
    }
  }
  return removed;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  // The view ends with `bytes`, so the text is copied into a string of its own.
  return std::string(bytes->text());
}

namespace {

// Makes the rename itself durable; a folder that cannot be opened or synced changes nothing.
void sync_folder_of(const std::filesystem::path& path) {
  // A bare file name has an empty parent, which open would reject; its folder is the current one.
  auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Gives the open file its permissions, writes, flushes and closes it, and renames it over `path`.
std::error_code fill_and_rename(OwnedFd& file, const std::filesystem::path& temp, const std::filesystem::path& path,
                                std::string_view contents, FileAccess access) {
  // The umask may have narrowed 0600 further; owner-only files must stay readable by the owner.
  if (access == FileAccess::OwnerOnly && ::fchmod(file.get(), 0600) != 0) return last_os_error();
  // Such a file was created 0600 and opens up to other readers only here. Files with default
  // access keep the mode that the umask left them.
  if (access == FileAccess::Mounted && ::fchmod(file.get(), 0644) != 0) return last_os_error();
  if (auto error = write_all(file.get(), contents)) return error;
  // The contents must be on disk before the name changes; otherwise a crash could leave `path`
  // naming an empty or partial file.
  if (::fsync(file.get()) != 0) return last_os_error();
  // close can still report a failed write, so it comes while `path` still names the old file.
  if (auto error = file.close()) return error;
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
  sync_folder_of(path);
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents, FileAccess access) {
  // Owner-only and mounted files both start at 0600, so that no other user can open them before
  // fill_and_rename has set the final mode.
  const mode_t mode = access == FileAccess::Default ? 0666 : 0600;
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL refuses a name that exists, perhaps left by an earlier process with the same id. Each
  // attempt then takes the next counter value, while any other error ends the search.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temporary_sibling(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_os_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  OwnedFd file(fd);
  // Nothing after the rename is reported as an error, so when this fails the temporary name is
  // still the one to remove.
  if (auto error = fill_and_rename(file, temp, path, contents, access)) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> write_file_through(const std::filesystem::path& path,
                                                        const std::filesystem::path& partial,
                                                        std::string_view contents, FileAccess access) {
  const mode_t mode = access == FileAccess::Default ? 0666 : 0600;
  // O_TRUNC empties what an interrupted write left. Without O_EXCL two writers using the same
  // `partial` would fill one file together, so callers have to take turns.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_os_error());
  OwnedFd file(fd);
  if (auto error = fill_and_rename(file, partial, path, contents, access)) return std::unexpected(error);
  return {};
}

std::expected<OwnedFd, std::error_code> create_owner_only_file(const std::filesystem::path& path) {
  OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return std::unexpected(last_os_error());
  // The mode given to open is ignored for a file that already exists and narrowed by the umask for
  // a new one, so it is set again on the descriptor.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(last_os_error());
  return file;
}

std::expected<void, FileCopyError> copy_file_owner_only(const std::filesystem::path& source,
                                                        const std::filesystem::path& target) {
  auto opened = open_stored_file(source);
  if (!opened) return std::unexpected(FileCopyError{source, opened.error()});
  const OwnedFd& in = opened->fd;
  // The target is touched only once the source is open: a missing source leaves an old target
  // whole, but a failure further down leaves the target empty or partial.
  auto out = create_owner_only_file(target);
  if (!out) return std::unexpected(FileCopyError{target, out.error()});
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileCopyError{source, last_os_error()});
    }
    if (auto error = write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::unexpected(FileCopyError{target, error});
    }
  }
  if (::fsync(out->get()) != 0) return std::unexpected(FileCopyError{target, last_os_error()});
  return {};
}

std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(error);
  // is_directory follows links, so a link to a folder passes here. When it answers false without
  // an error of its own, "not a directory" is reported.
  if (!std::filesystem::is_directory(path, error)) {
    return std::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

namespace {

// Creates the folder (and missing parents), refusing a link in its place, and gives the folder
// itself `mode` through a descriptor opened without following a link.
std::expected<void, std::error_code> create_folder_with_mode(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  // A link already in place is refused before create_folder could follow it. A failing lstat is no
  // error, since the folder may not exist yet.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    return std::unexpected(make_error_code(StoredFileErrc::linked));
  if (auto made = create_folder(path); !made) return made;
  // This open refuses a link put there since the first look, and fchmod then changes the very
  // folder that was opened, whatever the name has come to mean.
  const OwnedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // These errors can mean a link, but ENOTDIR also a plain file, so another lstat tells which it
    // was.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(make_error_code(StoredFileErrc::linked));
    }
    return std::unexpected(last_os_error());
  }
  if (::fchmod(dir.get(), mode) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& path) {
  return create_folder_with_mode(path, 0700);
}

std::expected<void, std::error_code> create_folder_below(const std::filesystem::path& base,
                                                         const std::filesystem::path& relative) {
  std::filesystem::path at = base;
  for (const auto& part : relative) {
    // A trailing slash yields an empty part, so "a/./b/" makes base/a and then base/a/b.
    if (part.empty() || part == ".") continue;
    // A ".." could climb out of `base`. Folders already made for the parts before it stay.
    if (part == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    at /= part;
    // Creating first and looking into EEXIST afterwards lets two processes build the same tree
    // without failing each other.
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return std::unexpected(last_os_error());
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::unexpected(last_os_error());
    if (S_ISLNK(info.st_mode)) return std::unexpected(make_error_code(StoredFileErrc::linked));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& file, std::string_view suffix) {
  // The suffix is joined to the text, not added as a path part: "log" and ".bad" give "log.bad".
  return move_aside(file, file.native() + std::string(suffix));
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::filesystem::path& target) {
  const std::string& base = target.native();
  for (unsigned n = 0; n < 100000; ++n) {
    std::filesystem::path candidate = n == 0 ? std::filesystem::path(base) : std::filesystem::path(fmt::format("{}.{}", base, n));
    // The kernel checks the name and renames in one step, so an entry made between two tries shows
    // up as EEXIST and the next number is tried.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without that kind of rename: a new link fails on a taken name just as well.
    if (::link(file.c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // For a moment the file has both names; if the old one cannot be removed, the new one is taken
    // back so that the file is not left with two.
    if (::unlink(file.c_str()) != 0) {
      ::unlink(candidate.c_str());
      return std::nullopt;
    }
    return candidate;
  }
  return std::nullopt;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino)};
}

std::expected<void, std::error_code> create_mounted_folder(const std::filesystem::path& path) {
  return create_folder_with_mode(path, 0755);
}

std::string canonical_path_text(const std::filesystem::path& path) {
  std::error_code error;
  // canonical fails when a part of the path does not exist, and the text is then taken as it was
  // given.
  auto canonical = std::filesystem::canonical(path, error);
  return utf8_lossy(error ? path.native() : canonical.native());
}

}  // namespace zimbrel::platform
