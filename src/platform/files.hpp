#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/descriptor.hpp"

namespace zimbrel::platform {

// Who may read a file that is written whole.
enum class FileAccess {
  Default,    // 0666 less the process's umask
  OwnerOnly,  // 0600, whatever the umask
  Mounted,    // 0644, whatever the umask: a container of any uid reads it; its folder keeps others out
};

// What read_file reads at most unless told otherwise: more than any file this program keeps.
inline constexpr std::size_t kReadFileLimit = std::size_t{64} << 20;

// Reads a whole stored file into memory, as read_file_bytes does: opened without waiting, a
// regular file only, at most `limit` bytes ("file too large" past them).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit = kReadFileLimit);

// Writes a whole file atomically: a temporary sibling in the same folder is written, flushed to
// disk, given its permissions and renamed over `path`. Readers see the old file or the new one,
// never a part. On failure the temporary file is removed and `path` is left as it was.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       FileAccess access = FileAccess::Default);

// A new name for the temporary sibling of `path` that write_file_atomic writes first.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// What the name of a temporary sibling that write_file_atomic makes (".{name}.{pid}-{n}.tmp") says:
// the name of the file it was to become and the writing process.
struct TemporarySibling {
  std::string target;
  long pid = 0;
  bool operator==(const TemporarySibling&) const = default;
};
// None for any other name.
std::optional<TemporarySibling> read_temporary_sibling_name(std::string_view filename);

// Removes, in each folder (not followed through a link), the temporary siblings write_file_atomic
// left when its process ended before it had renamed them: those of a process that no longer runs,
// and only of the files named in `targets` when it names any. Answers the paths it removed.
std::vector<std::filesystem::path> remove_stale_temporary_siblings(std::span<const std::filesystem::path> folders,
                                                                   std::span<const std::string_view> targets = {});

// Writes a whole file through a partial file of a fixed name: `partial` (in the same folder) is
// created or truncated, given its permissions, written, flushed and renamed over `path`. Readers see
// the old file or the new one. On failure the partial file may stay behind; the next write replaces it.
std::expected<void, std::error_code> write_file_through(const std::filesystem::path& path,
                                                        const std::filesystem::path& partial,
                                                        std::string_view contents,
                                                        FileAccess access = FileAccess::Default);

// Opens `path` for writing, created or cut to nothing, with mode 0600 whatever the umask; a link
// at `path` is not followed.
std::expected<OwnedFd, std::error_code> create_owner_only_file(const std::filesystem::path& path);

// A copy that failed, and the file it failed at: the source when it could not be read, the target
// when it could not be written (a full disk among them).
struct FileCopyError {
  std::filesystem::path path;
  std::error_code error;
};

// Copies a stored file (opened as open_stored_file opens it, links followed) into an owner-only file made with
// create_owner_only_file, flushed to disk.
std::expected<void, FileCopyError> copy_file_owner_only(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

// Creates a folder and any missing parents.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& path);

// Creates a folder and any missing parents, and makes the folder itself 0700 whatever the umask,
// also when it already existed. A path that exists and is not a folder is an error, and so is a
// symbolic link in the folder's place ("a symbolic link, which is not followed here"): it is neither
// followed nor changed.
std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& path);

// Creates the folders of `relative` (no ".." parts) below `base`, one part after another; a part
// that is there as a symbolic link is refused as create_private_folder refuses it, a file as "not a
// directory". `base` itself must exist.
std::expected<void, std::error_code> create_folder_below(const std::filesystem::path& base,
                                                         const std::filesystem::path& relative);

// Moves `file` aside to the first free one of `file` + `suffix`, then that with ".1", ".2" ... The
// move never replaces an entry that is there, also one made while it runs. Answers the new path, or
// nothing when the file could not be moved.
std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& file, std::string_view suffix);

// The same for any target path on the same file system: `file` (a link is moved, not followed; a
// folder only where the file system renames without replacing) goes to the first free one of
// `target`, then `target` with ".1", ".2" ...
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::filesystem::path& target);

// The device and inode of what a path names, links followed as a read follows them: a file replaced
// by a rename has another.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when the path cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Creates a folder and any missing parents, and makes the folder itself 0755 whatever the umask,
// also when it already existed: a folder that a container of any uid enters through a mount, kept
// from other users by a private folder around it. A path that exists and is not a folder is an
// error, and so is a symbolic link in its place, as for create_private_folder.
std::expected<void, std::error_code> create_mounted_folder(const std::filesystem::path& path);

// The canonical form of a path (absolute, links resolved) as text, invalid UTF-8 replaced; the
// path's own text when it cannot be made canonical.
std::string canonical_path_text(const std::filesystem::path& path);

}  // namespace zimbrel::platform
