#pragma once

// A pseudo-terminal for tests of questions asked on a terminal: the code under test reads and
// writes the terminal end, the test types keys into the other end and reads what was written.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zimbrel::testing {

class PtyDriver {
 public:
  PtyDriver() {
    if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  }
  ~PtyDriver() {
    close_keyboard();
    if (terminal_ >= 0) ::close(terminal_);
  }
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // The end the code under test uses as its terminal.
  int terminal() const { return terminal_; }

  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) throw std::runtime_error("writing to the pseudo-terminal");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Hangs the terminal up, as when its window is closed.
  void close_keyboard() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Reads what the terminal shows until `text` appears (carriage returns dropped); answers everything
  // read so far, or throws when it does not appear within a generous limit.
  std::string read_until(std::string_view text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit)
        throw std::runtime_error("the terminal never showed \"" + std::string(text) + "\"; it showed \"" + shown_ + "\"");
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') shown_ += buffer[i];
    }
    return shown_;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::string shown_;
};

}  // namespace zimbrel::testing
