#pragma once

// Runs the built zimbrel on a pseudo-terminal of its own (standard input, output and error), so that
// it sees a person at a terminal: the test reads what the terminal shows and types keys into it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::e2e {

class PtyChild {
 public:
  // The sandbox's HOME and data folder, then `env` (a value sets, nothing unsets).
  PtyChild(const Sandbox& sandbox, const std::vector<std::string>& args, const std::filesystem::path& cwd,
           const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::map<std::string, std::optional<std::string>> changes{
        {"HOME", sandbox.home().string()},
        {"ZIMBREL_DATA_DIR", sandbox.data_dir().string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"NO_COLOR", "1"},
        {"TERM", "dumb"},
    };
    for (const auto& [name, value] : env) changes[name] = value;
    std::vector<std::string> argv{ZIMBREL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [name, value] : changes) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }

  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads until the terminal has shown `text` (carriage returns dropped); false when the time runs
  // out or the child closes the terminal first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit || closed_) return false;
      pump(100);
    }
    return true;
  }

  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) throw std::runtime_error("typing into the terminal failed");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits for the child to end, reading the terminal to the end; the exit code, or 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < limit) pump(100);
    int status = 0;
    if (!closed_) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  const std::string& shown() const { return shown_; }

 private:
  void pump(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    // Once every holder of the terminal has closed it, reading the other end fails with EIO.
    if (n <= 0) {
      closed_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (buffer[i] != '\r') shown_ += buffer[i];
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  bool reaped_ = false;
  std::string shown_;
};

}  // namespace zimbrel::e2e
