#include "platform/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/descriptor.hpp"

namespace zimbrel::platform {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on the buffer asks for huge pages: each page of memory that a process touches
// first costs a page fault, and a large file would otherwise take one for every 4 KiB of it.
constexpr std::size_t kHugeFrom = 128 * 1024;

std::size_t rounded_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// A private anonymous mapping of `length` bytes; lengths of kHugeFrom and more are aligned to a
// huge page and advised to use them where the kernel offers them (the advice may be refused).
char* map_buffer(std::size_t length) {
  if (length < kHugeFrom) {
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(mapped);
  char* aligned = reinterpret_cast<char*>(rounded_up(reinterpret_cast<std::uintptr_t>(raw), kHugePage));
  if (aligned != raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  if (const std::size_t tail = static_cast<std::size_t>(raw + length + kHugePage - (aligned + length)); tail > 0) {
    ::munmap(aligned + length, tail);
  }
  (void)::madvise(aligned, length, MADV_HUGEPAGE);
  return aligned;
}

class StoredFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stored file"; }
  std::string message(int value) const override {
    switch (static_cast<StoredFileErrc>(value)) {
      case StoredFileErrc::not_regular:
        return "not a regular file";
      case StoredFileErrc::not_utf8:
        return "not UTF-8 text";
      case StoredFileErrc::linked:
        return "a symbolic link, which is not followed here";
    }
    return "unknown error";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<StoredFileErrc>(value) == StoredFileErrc::not_utf8) return std::errc::illegal_byte_sequence;
    return {value, *this};
  }
};

}  // namespace

const std::error_category& stored_file_category() noexcept {
  static const StoredFileCategory category;
  return category;
}

std::error_code make_error_code(StoredFileErrc value) noexcept { return {static_cast<int>(value), stored_file_category()}; }

std::expected<StoredFile, std::error_code> open_stored_file(const std::filesystem::path& path) {
  StoredFile file{OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), 0};
  if (!file.fd.valid()) return std::unexpected(last_os_error());
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(StoredFileErrc::not_regular));
  file.size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return file;
}

std::expected<void, std::error_code> read_file_pieces(const StoredFile& file,
                                                      const std::function<bool(std::string_view)>& take) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0 || !take(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return {};
  }
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    FileBytes gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::error_code FileBytes::reserve(std::size_t capacity) {
  capacity = rounded_up(capacity, capacity >= kHugeFrom ? kHugePage : kPage);
  char* grown = map_buffer(capacity);
  if (grown == nullptr) return last_os_error();
  if (data_ != nullptr) {
    std::memcpy(grown, data_, size_);
    ::munmap(data_, capacity_);
  }
  data_ = grown;
  capacity_ = capacity;
  return {};
}

std::expected<FileBytes, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_stored_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd.get();
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  if (opened->size > limit) return std::unexpected(too_large);
  FileBytes file;
  // One byte more than the file says, so that a file of the stated length ends on the first read
  // of nothing; the buffer grows when the file turns out longer (as /proc's files do).
  if (auto failed = file.reserve(opened->size > 0 ? opened->size + 1 : kPage)) {
    return std::unexpected(failed);
  }
  for (;;) {
    if (file.size_ == file.capacity_) {
      if (auto failed = file.reserve(file.capacity_ * 2)) return std::unexpected(failed);
    }
    std::size_t room = file.capacity_ - file.size_;
    if (limit != static_cast<std::size_t>(-1)) room = std::min(room, limit + 1 - file.size_);
    const ssize_t n = ::read(fd, file.data_ + file.size_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    file.size_ += static_cast<std::size_t>(n);
    // A file that grows while it is read (or says nothing of its length) is cut off at the limit.
    if (file.size_ > limit) return std::unexpected(too_large);
  }
  return file;
}

}  // namespace zimbrel::platform
