#include "platform/child_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace zimbrel::platform {

namespace {

enum NoteKind : std::int32_t { kEnded = 0, kStarted = 1, kStartedLeadingGroup = 2 };

struct Note {
  std::int32_t pid = 0;
  std::int32_t kind = kEnded;
};

constexpr int kMostWatched = 1024;
constexpr long kPollNanoseconds = 50'000'000;

// This process's end of the watcher's socket; -1 when there is none.
int guard_socket = -1;
bool guard_tried = false;

// A forked child of this process is not the process the watcher watches: it starts its own.
void forget_guard_in_child() {
  if (guard_socket >= 0) ::close(guard_socket);
  guard_socket = -1;
  guard_tried = false;
}

void pause_a_little() {
  struct timespec step {
    0, kPollNanoseconds
  };
  ::syscall(SYS_nanosleep, &step, nullptr);
}

// The watcher itself. Forked from a process that may run other threads, it makes system calls
// only, none through a library function that could take a lock.
[[noreturn]] void watch(int fd) {
  ::syscall(SYS_setsid);
  // Nothing of the parent's stays open here, its standard streams included: whoever reads those,
  // or waits on a lock taken through one, must not wait for this process.
  if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
  std::uint64_t blocked = 0;
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2})
    blocked |= std::uint64_t{1} << (s - 1);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, nullptr, sizeof blocked);
  ::syscall(SYS_prctl, PR_SET_NAME, "zimbrel-guard", 0, 0, 0);

  pid_t targets[kMostWatched];
  int count = 0;
  for (;;) {
    Note note;
    const long got = ::syscall(SYS_recvfrom, fd, &note, sizeof note, 0, nullptr, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<long>(sizeof note)) break;  // the other end closed
    if (note.pid <= 0) continue;
    const pid_t target = note.kind == kStartedLeadingGroup ? -note.pid : note.pid;
    if (note.kind == kEnded) {
      for (int i = 0; i < count; ++i) {
        if (targets[i] == note.pid || targets[i] == -note.pid) {
          targets[i] = targets[--count];
          break;
        }
      }
    } else if (count < kMostWatched) {
      targets[count++] = target;
    }
  }
  for (int i = 0; i < count; ++i) ::syscall(SYS_kill, targets[i], SIGTERM);
  for (int waited = 0; count > 0 && waited < kChildGuardGraceMilliseconds; waited += kPollNanoseconds / 1'000'000) {
    for (int i = 0; i < count;) {
      if (::syscall(SYS_kill, targets[i], 0) != 0) {
        targets[i] = targets[--count];
      } else {
        ++i;
      }
    }
    if (count > 0) pause_a_little();
  }
  for (int i = 0; i < count; ++i) ::syscall(SYS_kill, targets[i], SIGKILL);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

void start_guard() {
  guard_tried = true;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_guard_in_child) == 0;
  if (!registered) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) watch(ends[1]);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return;
  }
  guard_socket = ends[0];
}

void send_note(Note note) {
  if (guard_socket < 0) return;
  // Never waits: a watcher that stopped reading costs a note, not this process's progress.
  while (::send(guard_socket, &note, sizeof note, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

void guard_child_started(pid_t pid, bool own_group) noexcept {
  const int saved = errno;
  if (!guard_tried) start_guard();
  send_note(Note{static_cast<std::int32_t>(pid), own_group ? kStartedLeadingGroup : kStarted});
  errno = saved;
}

void guard_child_ended(pid_t pid) noexcept {
  const int saved = errno;
  send_note(Note{static_cast<std::int32_t>(pid), kEnded});
  errno = saved;
}

}  // namespace zimbrel::platform
