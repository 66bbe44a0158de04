#pragma once

// Redirects a standard stream of the test process, at the descriptor, to a pseudo-terminal or to
// a pipe, and answers what was written to it. With a terminal the line discipline is raw, so the
// bytes read back are the bytes written.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zimbrel::testing {

class CapturedStream {
 public:
  enum class Kind { Terminal, Pipe };

  CapturedStream(int fd, Kind kind) : fd_(fd) {
    std::fflush(nullptr);
    int write_end = -1;
    if (kind == Kind::Terminal) {
      int slave = -1;
      if (::openpty(&read_end_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
      termios raw{};
      ::tcgetattr(slave, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(slave, TCSANOW, &raw);
      write_end = slave;
    } else {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      read_end_ = fds[0];
      write_end = fds[1];
    }
    saved_ = ::dup(fd_);
    ::dup2(write_end, fd_);
    ::close(write_end);
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
  }

  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  ~CapturedStream() {
    restore();
    if (read_end_ >= 0) ::close(read_end_);
  }

  // Restores the stream and answers everything written since the capture began.
  std::string finish() {
    std::fflush(nullptr);
    drain();
    restore();
    drain();
    return text_;
  }

 private:
  void drain() {
    char buffer[4096];
    for (;;) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      ssize_t n = ::read(read_end_, buffer, sizeof buffer);
      if (n <= 0) return;
      text_.append(buffer, static_cast<size_t>(n));
    }
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  int read_end_ = -1;
  std::string text_;
};

// Standard input that is a terminal or is not one, for the lifetime of the guard; only for tests
// of the terminal test, as nothing can be read from it.
class RedirectedInput {
 public:
  explicit RedirectedInput(CapturedStream::Kind kind) : capture_(STDIN_FILENO, kind) {}

 private:
  CapturedStream capture_;
};

}  // namespace zimbrel::testing
