/*
 * Takes an exclusive flock on a file by trying again and again without blocking, and keeps a
 * one-line note about the holder in that same file. acquire_file_lock opens the file, tries until
 * it succeeds, the deadline passes or a stop is requested, and then writes the note; a waiter that
 * gives up reads the note to report who is in the way. The lock belongs to the open descriptor,
 * which moves into the FileLock, so letting go means clearing the note, unlocking and closing, in
 * that order.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <thread>

#include <fmt/format.h>

namespace zimbrel::platform {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(20);

struct Holder {
  long pid = 0;
  std::string text;
};

// The line the current holder wrote: "{pid} {text}".
Holder read_holder(int fd) {
  // One read takes in at most 512 bytes, so a longer line is cut there; pread leaves the
  // descriptor's offset alone.
  std::array<char, 512> buffer{};
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return {};
  std::string_view line(buffer.data(), static_cast<std::size_t>(n));
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  Holder holder;
  const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), holder.pid);
  // "4120 sync" gives pid 4120 and "sync"; a line without a positive number at its start counts as
  // no holder at all.
  if (error != std::errc() || holder.pid <= 0) return {};
  line.remove_prefix(static_cast<std::size_t>(rest - line.data()));
  if (line.starts_with(' ')) line.remove_prefix(1);
  holder.text = std::string(line);
  return holder;
}

std::error_code write_holder(int fd, std::string_view holder) {
  const std::string line = fmt::format("{} {}\n", ::getpid(), holder);
  // Emptied first, so that a shorter line leaves no tail of an older, longer one behind it.
  if (::ftruncate(fd, 0) != 0) return last_os_error();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

struct FileLockAccess {
  static FileLock make(OwnedFd fd) {
    FileLock lock;
    lock.fd_ = std::move(fd);
    return lock;
  }
};

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Moving the descriptor alone would leave the old lock's note in its file, so that lock is let
    // go in full first.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

std::optional<std::filesystem::path> FileLock::current_path() const {
  if (!fd_.valid()) return std::nullopt;
  std::error_code ec;
  // The kernel keeps this link at the file's present name and adds " (deleted)" once that name is
  // removed.
  const std::filesystem::path now = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd_.get()), ec);
  if (ec || now.empty() || now.native().ends_with(" (deleted)")) return std::nullopt;
  return now;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  // Cleared first, so that a line in the file always names a holder that still holds it.
  static_cast<void>(::ftruncate(fd_.get(), 0));
  static_cast<void>(::flock(fd_.get(), LOCK_UN));
  fd_.reset();
}

std::expected<FileLock, FileLockError> acquire_file_lock(const std::filesystem::path& path, std::string_view holder,
                                                         std::chrono::milliseconds wait, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileLockError{FileLockError::Kind::Io, last_os_error(), {}, 0});
  OwnedFd file(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The first try comes before the deadline is looked at, so a wait of zero still takes a free
    // lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(FileLockError{FileLockError::Kind::Io, last_os_error(), {}, 0});
    // Read ahead of the stop and deadline checks, so a nested call gets its empty lock even when
    // it is already cancelled.
    Holder current = read_holder(fd);
    // This process holds it already (through another descriptor): the outer holder lets it go.
    if (current.pid == static_cast<long>(::getpid())) return FileLock();
    if (stop.stop_requested()) return std::unexpected(FileLockError{FileLockError::Kind::Cancelled, {}, {}, 0});
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          FileLockError{FileLockError::Kind::Busy, {}, std::move(current.text), current.pid});
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  if (auto failed = write_holder(fd, holder)) {
    static_cast<void>(::flock(fd, LOCK_UN));
    return std::unexpected(FileLockError{FileLockError::Kind::Io, failed, {}, 0});
  }
  return FileLockAccess::make(std::move(file));
}

}  // namespace zimbrel::platform
