#pragma once

// An owned file descriptor, and errno as an error code.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zimbrel::platform {

// The current errno, in the generic category.
inline std::error_code last_os_error() { return {errno, std::generic_category()}; }

// Closes its descriptor when it goes; a negative one is none.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the failure, which a write-back file system may only report here.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    return ::close(fd) == 0 ? std::error_code{} : last_os_error();
  }

 private:
  int fd_ = -1;
};

}  // namespace zimbrel::platform
