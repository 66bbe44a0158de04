#pragma once

// An exclusive advisory lock (flock) on a file, waited for a bounded time. The holder writes a line
// about itself into the file, so that a process kept waiting can say who holds it; the line is
// cleared again before the lock is let go.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptor.hpp"

namespace zimbrel::platform {

// Held until it goes. One taken again by the process that holds it already answers at once and
// holds nothing of its own: the outer holder lets it go.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Whether this one lets the lock go when it goes (false for a nested one).
  bool owns() const { return fd_.valid(); }
  // Where the locked file is now, moves followed; nothing for a nested one or a removed file.
  std::optional<std::filesystem::path> current_path() const;

 private:
  friend struct FileLockAccess;
  void release();
  OwnedFd fd_;
};

struct FileLockError {
  enum class Kind { Io, Busy, Cancelled };
  Kind kind = Kind::Io;
  std::error_code error;  // Io: what failed
  // Busy: the holder's line without its process id; empty when it has written none yet.
  std::string holder;
  long holder_pid = 0;  // Busy: 0 when the holder has written no line yet
};

// Takes the lock on `path` (created 0600 when missing; a link there is not followed), waiting up to
// `wait` for another holder to let it go, and writes "{pid} {holder}" into it.
std::expected<FileLock, FileLockError> acquire_file_lock(const std::filesystem::path& path, std::string_view holder,
                                                         std::chrono::milliseconds wait, std::stop_token stop = {});

}  // namespace zimbrel::platform
