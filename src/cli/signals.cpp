#include "cli/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/signal_cleanup.hpp"
#include "platform/thread.hpp"

namespace zimbrel::cli {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe through which the signal handler wakes the watcher: one byte, the signal's number.
int wake_read = -1;
int wake_write = -1;

extern "C" void on_signal(int signal) {
  int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] auto written = ::write(wake_write, &byte, 1);
  errno = saved;
}

std::atomic<bool> stopping{false};
std::atomic<bool> quiet{false};

struct Watcher {
  std::mutex mutex;
  bool started = false;
  bool running = false;
  std::optional<CancelToken> ctrl_c;  // cancelled by the next Ctrl-C during one of its waits
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

// A signal this process was started with ignored (nohup, a background job) stays ignored.
void set_action(int signal, void (*handler)(int)) {
  struct sigaction old {};
  if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void write_stderr(const std::string& text) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void end_for(int signal) {
  stopping = true;
  platform::stop_children(signal, kSignalGrace, kRemovalDeadline);
  const std::vector<std::string> left = platform::signal_cleanup_notes();
  const bool quiet_end = quiet;
  if (!quiet_end || !left.empty()) write_stderr(signal_end_line(signal, left));
  ::_exit(128 + signal);
}

void watch_loop() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(wake_read, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signal = static_cast<unsigned char>(byte);
    if (signal == SIGINT) {
      // Only a wait marked on the token is ended; at any other moment Ctrl-C stops the command.
      std::lock_guard hold(watcher().mutex);
      auto& token = watcher().ctrl_c;
      if (token && token->cancel_if_waiting()) {
        token.reset();
        continue;
      }
    }
    end_for(signal);
  }
}

}  // namespace

std::string signal_end_line(int signal, const std::vector<std::string>& left) {
  const char* abbrev = ::sigabbrev_np(signal);
  std::string line = std::string("\n  \u2717 stopped by SIG") + (abbrev != nullptr ? abbrev : "?");
  if (left.empty()) return line + ", with what it had started\n";
  // What could not be put right is said last, as text: it names folders.
  for (const std::string& what : left) {
    line += "; ";
    line += platform::printable_text(what);
  }
  return line + "\n";
}

void watch_terminating_signals() {
  auto& w = watcher();
  std::lock_guard hold(w.mutex);
  if (w.started) return;
  w.started = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wake_read = fds[0];
  wake_write = fds[1];
  auto thread = platform::NamedThread::start("zimbrel-signals", 256 * 1024, [] { watch_loop(); });
  if (!thread) return;
  // The watcher is neither awaited nor stopped: it ends with the process.
  thread->detach();
  for (const int signal : kWatched) set_action(signal, &on_signal);
  w.running = true;
}

void hold_while_stopping() {
  if (!stopping) return;
  for (;;) ::pause();
}

void watch_ctrl_c(CancelToken token) {
  watch_terminating_signals();
  auto& w = watcher();
  std::lock_guard hold(w.mutex);
  if (!w.running) return;
  w.ctrl_c = std::move(token);
}

void end_as_signalled(int signal) { end_for(signal); }

void end_quietly_on_signal() { quiet = true; }

}  // namespace zimbrel::cli
