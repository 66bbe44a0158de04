#include "platform/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.hpp"

namespace zimbrel::platform {

std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  const OwnedFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  FileBytes file;
  // One byte more than the file says, so that a file of the stated length ends on the first read
  // of nothing; the text grows when the file turns out longer (as /proc's files do).
  std::size_t used = 0;
  file.read_.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  for (;;) {
    if (used == file.read_.size()) file.read_.resize(file.read_.size() * 2);
    const ssize_t n = ::read(fd, file.read_.data() + used, file.read_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  file.read_.resize(used);
  return file;
}

}  // namespace zimbrel::platform
