/*
 * Gives a file's bytes either from a private mapping or from a string. map_file maps a regular
 * file whose size is above zero; otherwise, or when mmap fails, it reads to the end. A MappedFile
 * is the only owner of its mapping: a move hands it over and leaves the source without one, and
 * release unmaps it.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zimbrel::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmaps the old bytes before taking the new; without the test above, a self-move would lose
    // its own mapping.
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_ = std::move(other.read_);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  mapping_ = nullptr;
  size_ = 0;
}

std::expected<MappedFile, std::error_code> map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // Closes on every way out, also after mapping, since a mapping outlives its descriptor.
  const Closer closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  MappedFile file;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
      file.mapping_ = mapping;
      file.size_ = size;
      return file;
    }
  }
  // Read straight into the text, growing it as the file turns out longer than it said.
  std::size_t used = 0;
  // One byte more than reported: a 10-byte file gets 11, so the read that finds the end needs no
  // doubling.
  file.read_.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  for (;;) {
    if (used == file.read_.size()) file.read_.resize(file.read_.size() * 2);
    const ssize_t n = ::read(fd, file.read_.data() + used, file.read_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  file.read_.resize(used);
  return file;
}

}  // namespace zimbrel::platform
