/*
 * Turns Ctrl-C into a cancelled token by way of a pipe. The signal handler only writes a byte, and
 * a detached thread blocked on the read end does the real work outside signal context. The pipe is
 * made once per process and stays open.
 */
#include "cli/cancel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/thread.hpp"

namespace zimbrel::cli {
namespace {

// The pipe through which the signal handler wakes the watcher.
int wake_read = -1;
int wake_write = -1;

// `write` may be called from a signal handler. `errno` is put back because the interrupted code
// may be about to read it.
extern "C" void on_interrupt(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(wake_write, &byte, 1);
  errno = saved;
}

bool open_wake_pipe() {
  static std::once_flag once;
  static bool opened = false;
  std::call_once(once, [] {
    int fds[2];
    // The write end is made non-blocking so that a full pipe cannot stall the handler, and
    // `O_CLOEXEC` keeps both ends out of programs this process executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wake_read = fds[0];
    wake_write = fds[1];
    opened = true;
  });
  return opened;
}

}  // namespace

void watch_ctrl_c(CancelToken token) {
  if (!open_wake_pipe()) return;
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  // Lets system calls that support it resume after Ctrl-C, where they would otherwise fail with
  // `EINTR`.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return;
  auto watcher = platform::NamedThread::start("zimbrel-ctrl-c", 256 * 1024, [token]() mutable {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(wake_read, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    // The default effect returns before the token is cancelled, so a second Ctrl-C works even
    // while the command is winding down.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, nullptr);
    token.cancel();
  });
  // Without a thread to read the pipe the handler would swallow Ctrl-C, so the default effect is
  // put back.
  if (!watcher) {
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, nullptr);
    return;
  }
  // The watcher is neither awaited nor stopped by the command.
  watcher->detach();
}

}  // namespace zimbrel::cli
