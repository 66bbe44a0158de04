/*
 * Runs child processes and keeps track of them so that a stop can end them all. For captured and
 * streamed runs, start spawns the child and enters it in a process-wide table, prepare adds its
 * pipes and a pidfd, serve polls until it is done, and reap takes it out of the table again. The
 * same mutex-guarded table holds the commands, folders and cleanups that the guard objects
 * register. stop_children marks the table as stopping, which makes start refuse ordinary commands,
 * then ends the children and carries out the registered work.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <system_error>

#include <sys/eventfd.h>

#include "platform/child_guard.hpp"
#include "platform/descriptor.hpp"
#include "platform/signal_cleanup.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace zimbrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 8192;

// A child ended by a signal has no exit code, so that case is tested first. The rest can be read
// as a normal exit because reap is not asked to report stopped or continued children.
ExitStatus status_from_wait(int raw) {
  if (WIFSIGNALED(raw)) {
    ExitStatus s = ExitStatus::killed(WTERMSIG(raw));
    s.core_dumped = WCOREDUMP(raw);
    return s;
  }
  return ExitStatus::exited(WEXITSTATUS(raw));
}

std::string signal_name(int signal) {
  // Real-time signals have no abbreviation and fall through to the next line, which names them by
  // offset, such as "SIGRTMIN+3".
  if (const char* abbrev = ::sigabbrev_np(signal); abbrev != nullptr) return std::string("SIG") + abbrev;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return "unknown signal";
}

// The environment the child gets: this process's, with the command's changes applied.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  std::map<std::string, std::size_t, std::less<>> index;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    // Of several entries with one name the first is kept, the one getenv would find. An entry
    // without '=' is indexed by its whole text.
    if (index.contains(name)) continue;
    index.emplace(name, entries.size());
    entries.emplace_back(entry);
  }
  // Removals are only marked, since erasing an entry would shift the positions held in `index`.
  // With the changes A=1, A unset, A=2, one slot is written, marked, then rewritten and unmarked,
  // and the child gets A=2.
  std::vector<bool> removed(entries.size(), false);
  for (const auto& [name, value] : command.env) {
    auto found = index.find(name);
    if (value) {
      std::string entry = name + "=" + *value;
      if (found != index.end()) {
        entries[found->second] = std::move(entry);
        removed[found->second] = false;
      } else {
        index.emplace(name, entries.size());
        entries.push_back(std::move(entry));
        removed.push_back(false);
      }
    } else if (found != index.end()) {
      removed[found->second] = true;
    }
  }
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!removed[i]) kept.push_back(std::move(entries[i]));
  return kept;
}

// The children this process has running, and the containers to remove on a terminating signal.
// A folder that a terminating signal removes.
struct UnfinishedFolder {
  std::filesystem::path path;
  // Device and inode together identify the folder itself, so that another one put at the same path
  // later is not taken for it.
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;  // its device and inode were read: without them nothing is removed
  bool held = true;    // its holder may still write into it
  bool done = false;   // kept, or removed
};

// Shared by the threads that run children, the guard objects and stop_children; its fields are
// read and changed under `mutex`.
struct ChildTable {
  std::mutex mutex;
  std::map<pid_t, bool> running;  // pid: leads its own process group
  std::map<std::uint64_t, Command> removals;
  // Removals, folders and cleanups all draw their ids from this counter, so no id is used in two
  // of the maps.
  std::uint64_t next_removal = 0;
  std::map<std::uint64_t, UnfinishedFolder> folders;
  std::condition_variable folder_released;
  std::map<std::uint64_t, CleanupOnSignal::Cleanup> cleanups;
  std::set<std::uint64_t> cleanups_taken;
  std::vector<std::string> cleanup_notes;  // what the cleanups of the stop could not put right
  // Nothing sets it back to false: a stop is final for the process.
  bool stopping = false;
};

// Set on the threads that run a CleanupOnSignal: their children start while stopping.
thread_local bool cleaning_up = false;

// Removes the folder when the one at its path is still it.
std::error_code remove_same_folder(const UnfinishedFolder& folder) {
  // A folder that is unknown, gone or replaced counts as success, as there is nothing of ours to
  // remove. The call below is lstat and not stat, so a symbolic link at the path is seen as a link
  // and left alone.
  if (!folder.known) return {};
  struct stat st {};
  if (::lstat(folder.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {errno, std::system_category()};
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != folder.device || st.st_ino != folder.inode) return {};
  std::error_code ec;
  std::filesystem::remove_all(folder.path, ec);
  return ec;
}

ChildTable& child_table() {
  static ChildTable table;
  return table;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A directory can pass the X_OK test too, hence the test for a regular file. stat follows links,
  // so a link to a program counts.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Started {
  pid_t pid = -1;
  OwnedFd out;
  OwnedFd err;
  bool own_group = false;
};

// Ties the init and destroy calls of the two spawn objects to a scope, so that the many early
// returns of start release them. A copy would destroy the same state twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// Answers 0 or an errno value, as the posix_spawn calls do, so that `wire` can pass either on.
// Both ends are close-on-exec: a stray copy of the writing end in another child would keep the
// reader from ever seeing the end of the output.
int make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = OwnedFd(fds[0]);
  write_end = OwnedFd(fds[1]);
  // Only the reading side is non-blocking; the child's side stays as programs expect.
  const int flags = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  return 0;
}

// Turns a Command into a running child, or into a `start` error holding an errno value. With
// `while_stopping` the child is let through although stopping has begun, and it stays out of
// `running` and unknown to the child guard.
std::expected<Started, ProcessError> start(const Command& command, bool while_stopping = false) {
  const auto fail = [](int err) { return std::unexpected(ProcessError{ProcessError::Kind::start, err, {}}); };

  const std::vector<std::string> env = child_environment(command);
  std::string program = command.program;
  if (program.empty()) return fail(ENOENT);
  if (program.find('/') == std::string::npos) {
    // The search uses the PATH the child will have, which the command may have changed. When there
    // is none, also because the command unsets it, the fixed list serves.
    const auto path_value = command.env_value("PATH");
    auto found = find_on_search_path(program, path_value ? *path_value : std::string("/usr/local/bin:/usr/bin:/bin"));
    if (!found) return fail(ENOENT);
    program = std::move(*found);
  }

  SpawnSetup setup;
  Started started;
  OwnedFd out_write;
  OwnedFd err_write;

  // Plans one standard stream of the child, 0, 1 or 2, and answers 0 or an errno value. `inherit`
  // adds no action, so the child keeps this process's own stream.
  const auto wire = [&](int target, Stdio mode, OwnedFd& read_end, OwnedFd& write_end) -> int {
    switch (mode) {
      case Stdio::inherit:
        return 0;
      case Stdio::null:
        return ::posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
      case Stdio::pipe:
        // Input is not fed through a pipe here: for stream 0, `pipe` means /dev/null, which reads
        // as empty at once.
        if (target == 0)
          return ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
        if (const int e = make_pipe(read_end, write_end); e != 0) return e;
        return ::posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), target);
      case Stdio::descriptor: {
        const int fd = target == 0 ? command.in_descriptor : command.out_descriptor;
        // A Command names descriptors for input and output alone, so stream 2 is refused with
        // EBADF, as is a negative number.
        if (fd < 0 || target == 2) return EBADF;
        return ::posix_spawn_file_actions_adddup2(setup.actions(), fd, target);
      }
    }
    return 0;
  };
  OwnedFd unused_in;
  OwnedFd unused_in_write;
  if (const int e = wire(0, command.in, unused_in, unused_in_write); e != 0) return fail(e);
  if (const int e = wire(1, command.out, started.out, out_write); e != 0) return fail(e);
  if (const int e = wire(2, command.err, started.err, err_write); e != 0) return fail(e);
  // Whatever this process has open stays here, even descriptors made without O_CLOEXEC.
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  // The change of folder happens in the child before the exec, so this process's folder, shared by
  // its threads, stays as it is. A relative program path that holds a slash is therefore looked up
  // from the new folder.
  if (command.cwd) {
    if (const int e = ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str()); e != 0)
      return fail(e);
  }

  // Blocked and ignored signals would otherwise pass to the child through the exec. run_attached,
  // for one, ignores SIGINT and SIGQUIT while it starts its child; the reset lets Ctrl-C still end
  // that child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(setup.attr(), &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
    sigaddset(&defaults, s);
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (command.own_process_group) {
    // Group 0 asks for a new group led by the child and numbered by its pid, so that a kill of
    // -pid also reaches the descendants that stay in it.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  ::posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  // The child sees the name as the command gave it, not the path found. These pointers reach into
  // `command` and `env`, which must stay unchanged until the spawn has returned.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    // Held across the spawn, so that no child starts unseen once stopping has begun.
    auto& table = child_table();
    std::lock_guard hold(table.mutex);
    // Two callers pass after stopping has begun: stop_children for its removals, by the parameter,
    // and a thread that runs a cleanup, by its thread-local flag.
    if (table.stopping && !while_stopping && !cleaning_up) return fail(ECANCELED);
    if (const int e = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        e != 0)
      return fail(e);
    if (!while_stopping) {
      table.running.emplace(pid, command.own_process_group);
      guard_child_started(pid, command.own_process_group);
    }
  }
  started.pid = pid;
  started.own_group = command.own_process_group;
  return started;
}

// Signals the group and then the pid, as the child may have moved to another group. It does not
// wait: the caller still has to reap.
void kill_child(pid_t pid, bool own_group) {
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits for one child and answers its raw status. An empty answer is explained by errno: 0 when
// WNOHANG found the child still running, otherwise the error of waitpid. Callers must read errno
// before they make another call.
std::optional<int> reap(pid_t pid, int options) {
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &raw, options);
    if (r == pid) {
      auto& table = child_table();
      std::lock_guard hold(table.mutex);
      // Erasing answers 0 for a child started with `while_stopping`, which was not entered, so the
      // guard hears only of children it was told about.
      if (table.running.erase(pid) != 0) guard_child_ended(pid);
      return raw;
    }
    if (r == 0) {
      errno = 0;  // still running: not an error
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

// One output pipe of a running child.
struct Reader {
  OwnedFd fd;
  OutputStream stream = OutputStream::out;
  std::string pending;  // an unfinished line when streaming, everything when capturing
  bool splits_at_cr = false;
  bool after_cr = false;  // the last line delivered ended at a carriage return
};

struct Running {
  Started started;
  OwnedFd pidfd;
  std::array<Reader, 2> readers;
  const LineSink* sink = nullptr;  // null: capture whole
  bool reaped = false;
  ExitStatus status;
  std::optional<ProcessError> error;

  // A child can exit with output still in its pipes, or close its pipes and run on, so success
  // needs the exit and the end of both. An error ends the run without waiting for either.
  bool done() const { return error || (reaped && !readers[0].fd.valid() && !readers[1].fd.valid()); }
};

// Passes each finished line in `pending` to the sink without its line ending and keeps the rest
// for the next read; with `at_end` the unfinished rest is passed on too. The views point into
// `pending`, so the sink must copy what it wants to keep.
void deliver_lines(Reader& reader, const LineSink& sink, bool at_end) {
  std::size_t start = 0;
  if (reader.splits_at_cr) {
    for (;;) {
      // A CR LF may be split over two reads. "10%\r" delivers "10%" and sets after_cr; when
      // "\ndone\n" follows, its first byte is skipped, so the sink gets "done" and no empty line
      // before it.
      if (reader.after_cr && start < reader.pending.size()) {
        reader.after_cr = false;
        if (reader.pending[start] == '\n') ++start;  // the line feed of a CR LF already delivered
      }
      const auto end = reader.pending.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      sink(reader.stream, std::string_view(reader.pending.data() + start, end - start));
      reader.after_cr = reader.pending[end] == '\r';
      start = end + 1;
    }
  }
  // For a stream split at carriage returns the loop above has left no line feed to find. For
  // others only a line feed ends a line: "50%\r100%\r\n" is delivered as the single line
  // "50%\r100%".
  for (;;) {
    const auto nl = reader.pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(reader.pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sink(reader.stream, line);
    start = nl + 1;
  }
  // Cut once after all lines, so that a chunk of many short lines is not shifted again for each of
  // them.
  reader.pending.erase(0, start);
  if (at_end && !reader.pending.empty()) {
    std::string_view line(reader.pending);
    if (line.back() == '\r') line.remove_suffix(1);
    sink(reader.stream, line);
    reader.pending.clear();
  }
}

// `open` means nothing more to read for now, `ended` that the pipe is closed after its end or a
// read error. After `too_large` the pipe is still open and the caller has to settle the run.
enum class Drained { open, ended, too_large };

// Reads what is ready on one pipe, keeping at most `room` bytes of it (an unfinished line when
// streaming, everything when capturing).
Drained drain(Reader& reader, const LineSink* sink, std::size_t room) {
  char buffer[read_chunk];
  for (;;) {
    const ssize_t n = ::read(reader.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      reader.pending.append(buffer, static_cast<std::size_t>(n));
      if (sink) deliver_lines(reader, *sink, false);
      // Tested after delivery, so finished lines do not count against the bound. As the test
      // follows the append, `pending` can pass `room` by up to one chunk: with a room of 100 bytes
      // it may reach 8292 before the run is given up.
      if (reader.pending.size() > room) return Drained::too_large;
      // A short read has emptied the pipe for the moment, which saves a further read that would
      // answer EAGAIN. Should more arrive, poll reports the pipe again.
      if (static_cast<std::size_t>(n) < sizeof buffer) return Drained::open;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::open;
    break;  // a read error ends this pipe; what was read stays
  }
  if (sink) deliver_lines(reader, *sink, true);
  reader.fd.reset();
  return Drained::ended;
}

// Ends a run early: kills what still runs, reaps the child, closes both pipes without reading them
// to the end, and records the error that makes done() true.
void settle(Running& run, ProcessError error) {
  // A child that already ended may have left children holding its pipes.
  if (run.started.own_group) ::kill(-run.started.pid, SIGKILL);
  if (!run.reaped) {
    kill_child(run.started.pid, run.started.own_group);
    // Blocks, but SIGKILL cannot be caught or ignored. Without this wait the child would stay
    // behind as a zombie and in the table.
    reap(run.started.pid, 0);
    run.reaped = true;
  }
  run.readers[0].fd.reset();
  run.readers[1].fd.reset();
  run.error = error;
}

void check_exit(Running& run) {
  if (run.reaped) return;
  if (auto raw = reap(run.started.pid, WNOHANG)) {
    run.status = status_from_wait(*raw);
    run.reaped = true;
    // A pidfd stays readable once its process has ended, so keeping it would wake each later poll
    // at once while the pipes are still being read.
    run.pidfd.reset();
  } else if (errno == ECHILD) {
    // The child can no longer be waited for and its status is lost, so the run ends with an error
    // and not with a made-up exit code.
    run.error = ProcessError{ProcessError::Kind::wait, ECHILD, {}};
    run.reaped = true;
    run.pidfd.reset();
  }
}

// Serves every running child from one poll loop until each has ended.
void serve(std::vector<Running>& runs, const Limits& limits) {
  // One moment is fixed for all runs together, so wake-ups in between do not extend the time they
  // have.
  const auto deadline_at = limits.deadline ? std::optional(Clock::now() + *limits.deadline) : std::nullopt;
  OwnedFd stop_event;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  // A stop request can come from another thread while this one sleeps in poll, so the callback
  // writes to an eventfd that is polled with the rest. `on_stop` is declared after `stop_event`
  // and is destroyed first, so it cannot write to a closed descriptor.
  if (limits.stop.stop_possible()) {
    stop_event = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int efd = stop_event.get();
    on_stop.emplace(limits.stop, std::function<void()>([efd] {
                      const std::uint64_t one = 1;
                      [[maybe_unused]] const auto r = ::write(efd, &one, sizeof one);
                    }));
  }

  std::size_t turn = 0;
  std::vector<pollfd> fds;
  std::vector<std::pair<std::size_t, int>> owners;  // run index, reader index (2: pidfd, -1: stop)
  for (;;) {
    // The end is tested before the stop and the deadline, so runs that finished in the last round
    // keep their results. An empty list returns here at once.
    if (std::all_of(runs.begin(), runs.end(), [](const Running& r) { return r.done(); })) return;
    if (limits.stop.stop_requested()) {
      for (auto& run : runs)
        if (!run.done()) settle(run, ProcessError{ProcessError::Kind::cancelled, 0, {}});
      return;
    }
    int timeout = -1;
    if (deadline_at) {
      const auto left = *deadline_at - Clock::now();
      if (left <= Clock::duration::zero()) {
        for (auto& run : runs)
          if (!run.done()) settle(run, ProcessError{ProcessError::Kind::timed_out, 0, *limits.deadline});
        return;
      }
      // Rounded up: with 0.4 ms left poll waits 1 ms, where 0 would make it return at once and the
      // loop spin until the deadline.
      timeout = static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(left).count()));
    }
    fds.clear();
    owners.clear();
    bool need_tick = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto& run = runs[i];
      if (run.done()) continue;
      // The order in which a child's two pipes are tried alternates on every wake-up.
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t r = (k + turn) % 2;
        if (run.readers[r].fd.valid()) {
          // poll reports a hang-up unasked, so the closing of the pipe's last writing end wakes
          // the loop too.
          fds.push_back(pollfd{run.readers[r].fd.get(), POLLIN, 0});
          owners.emplace_back(i, static_cast<int>(r));
        }
      }
      if (!run.reaped) {
        if (run.pidfd.valid()) {
          fds.push_back(pollfd{run.pidfd.get(), POLLIN, 0});
          owners.emplace_back(i, 2);
        } else {
          need_tick = true;
        }
      }
    }
    if (stop_event.valid()) {
      fds.push_back(pollfd{stop_event.get(), POLLIN, 0});
      owners.emplace_back(0, -1);
    }
    // Without a pidfd nothing wakes poll when the child exits, so it is looked for at least every
    // 10 ms. A wait without end (-1) becomes 10, 500 becomes 10, and 3 stays 3.
    if (need_tick) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    ++turn;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    // EINTR is no failure: `ready` is -1, the scan below is skipped and the next round tests stop
    // and deadline again. For other errors errno is saved first, as the calls in settle may change
    // it.
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      for (auto& run : runs)
        if (!run.done()) settle(run, ProcessError{ProcessError::Kind::wait, err, {}});
      return;
    }
    for (std::size_t p = 0; ready > 0 && p < fds.size(); ++p) {
      if (fds[p].revents == 0) continue;
      const auto [i, which] = owners[p];
      if (which < 0) continue;  // the stop event; handled at the top
      auto& run = runs[i];
      // An earlier entry of this round may have ended the run and closed its descriptors, which
      // makes its later entries stale.
      if (run.done()) continue;
      if (which == 2) {
        check_exit(run);
      } else if (auto& reader = run.readers[static_cast<std::size_t>(which)]; reader.fd.valid()) {
        // Captured output shares one bound between both streams.
        const std::size_t other = run.sink ? 0 : run.readers[1 - static_cast<std::size_t>(which)].pending.size();
        // With a bound of 100 and 70 bytes held from the other stream, this one may hold 30. A
        // bound already used up gives 0, where the unsigned subtraction could wrap to a huge
        // number.
        const std::size_t room = limits.max_output > other ? limits.max_output - other : 0;
        if (drain(reader, run.sink, room) == Drained::too_large) {
          ProcessError error{ProcessError::Kind::too_large, 0, {}};
          error.limit = limits.max_output;
          settle(run, error);
          // What was read is no answer: let its memory go.
          run.readers[0].pending = std::string();
          run.readers[1].pending = std::string();
        }
      }
    }
    if (need_tick)
      for (auto& run : runs)
        if (!run.done() && !run.pidfd.valid()) check_exit(run);
  }
}

// Makes a started child ready for serve. When pidfd_open fails the run goes on without a pidfd and
// serve falls back on its tick. The sink is kept by pointer and must outlive the run.
Running prepare(Started started, const LineSink* sink, bool stdout_splits_at_cr = false) {
  Running run;
  run.sink = sink;
  run.readers[0].splits_at_cr = stdout_splits_at_cr;
  const long pidfd = ::syscall(SYS_pidfd_open, started.pid, 0);
  if (pidfd >= 0) {
    ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
    run.pidfd = OwnedFd(static_cast<int>(pidfd));
  }
  run.readers[0].fd = std::move(started.out);
  run.readers[0].stream = OutputStream::out;
  run.readers[1].fd = std::move(started.err);
  run.readers[1].stream = OutputStream::err;
  // Comes last, after the pid has been used and both pipes have been taken out of `started`.
  run.started = std::move(started);
  return run;
}

// Gives a command the form serve works with. Its own group lets a kill reach the child's helpers;
// as such a group would be stopped on reading from the terminal, inherited input becomes
// /dev/null. Output goes to a pipe even where the command asked for `null`; only a chosen
// descriptor is kept.
Command piped(Command command) {
  command.own_process_group = true;
  if (command.in == Stdio::inherit || command.in == Stdio::pipe) command.in = Stdio::null;
  if (command.out != Stdio::descriptor) command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  return command;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signaled) {
    std::string text = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  // A code with its top bit set is shown in hexadecimal, so -1 reads "exit code: 0xffffffff".
  // Codes taken from a wait lie between 0 and 255 and are shown in decimal.
  const auto bits = static_cast<unsigned int>(code);
  if (bits & 0x80000000u) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", bits);
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

// Searched from the back, because the last change of a name is the one child_environment leaves in
// force. A name the command unsets answers nothing and does not fall back to this process's value.
std::optional<std::string> Command::env_value(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::string ProcessError::text() const {
  switch (kind) {
    case Kind::start:
    case Kind::wait:
      return std::system_category().message(os_error);
    case Kind::timed_out:
      // Whole seconds, with the rest cut off: 1500 ms reads "timed out after 1s".
      return "timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
             "s";
    case Kind::cancelled:
      return "cancelled";
    case Kind::too_large:
      return "wrote more than " + byte_count_text(limit) + " of output";
  }
  return "failed";
}

// Takes the largest unit that divides the count evenly, so the text is exact: 2097152 gives "2
// MiB", 1536 gives "1536 bytes".
std::string byte_count_text(std::size_t bytes) {
  constexpr std::size_t kib = 1024;
  if (bytes != 0 && bytes % (kib * kib) == 0) return std::to_string(bytes / (kib * kib)) + " MiB";
  if (bytes != 0 && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Empty entries are kept and left to the caller: "/a::/b" gives "/a", "" and "/b", and an empty
// value gives one empty entry.
std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const auto colon = value.find(':', start);
    entries.emplace_back(value.substr(start, colon == std::string_view::npos ? value.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::optional<std::string> find_on_search_path(std::string_view program, std::string_view path_value) {
  // A name with a slash is already a path and is answered without a look at the disk.
  if (program.find('/') != std::string_view::npos) return std::string(program);
  for (const auto& entry : split_search_path(path_value)) {
    // An empty entry would mean the child's own working folder, which may be a deployment's:
    // nothing is run from there by name.
    if (entry.empty()) continue;
    std::filesystem::path folder(entry);
    // Made absolute from this process's folder, because the child may change to another one before
    // the exec, where a relative candidate would name a different file.
    if (folder.is_relative()) {
      std::error_code ec;
      folder = std::filesystem::current_path(ec) / folder;
      if (ec) continue;
    }
    std::string candidate = (folder / std::string(program)).string();
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A non-zero exit code is still an Output. The error side is for a child that could not be started
// or waited for, was cancelled, or passed a limit.
std::expected<Output, ProcessError> run_captured(Command command, const Limits& limits) {
  auto started = start(piped(std::move(command)));
  if (!started) return std::unexpected(started.error());
  std::vector<Running> runs;
  runs.push_back(prepare(std::move(*started), nullptr));
  serve(runs, limits);
  auto& run = runs.front();
  if (run.error) return std::unexpected(*run.error);
  return Output{run.status, std::move(run.readers[0].pending), std::move(run.readers[1].pending)};
}

// Goes through the list form with one entry, which answers one result for each entry, so front()
// exists.
std::expected<ExitStatus, ProcessError> run_streamed(Command command, const LineSink& sink, const Limits& limits) {
  std::vector<StreamedRun> runs;
  runs.push_back(StreamedRun{std::move(command), sink});
  auto results = run_streamed_all(std::move(runs), limits);
  return std::move(results.front());
}

std::expected<ExitStatus, ProcessError> run_streamed(StreamedRun run, const Limits& limits) {
  std::vector<StreamedRun> runs;
  runs.push_back(std::move(run));
  auto results = run_streamed_all(std::move(runs), limits);
  return std::move(results.front());
}

// Starts all commands before it serves any, so they run side by side under one deadline, and
// answers in the order given. A command that cannot start fills its own result while the others go
// on.
std::vector<std::expected<ExitStatus, ProcessError>> run_streamed_all(std::vector<StreamedRun> runs,
                                                                       const Limits& limits) {
  std::vector<std::expected<ExitStatus, ProcessError>> results(runs.size(), ExitStatus{});
  std::vector<Running> running;
  // The place in `runs` of each child that did start: when the second of three fails, it holds 0
  // and 2.
  std::vector<std::size_t> slot;
  running.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto started = start(piped(std::move(runs[i].command)));
    if (!started) {
      results[i] = std::unexpected(started.error());
      continue;
    }
    // The sink stays in `runs`, which is not resized or moved before serve has returned, so the
    // pointer holds.
    running.push_back(prepare(std::move(*started), &runs[i].sink, runs[i].stdout_splits_at_cr));
    slot.push_back(i);
  }
  serve(running, limits);
  for (std::size_t k = 0; k < running.size(); ++k) {
    if (running[k].error)
      results[slot[k]] = std::unexpected(*running[k].error);
    else
      results[slot[k]] = running[k].status;
  }
  return results;
}

// Runs a child in this process's own group, so that Ctrl-C at the terminal reaches both. SIGINT
// and SIGQUIT are ignored here until the child has ended, which leaves the answer to it. Signal
// dispositions belong to the whole process, so its other threads are affected as well.
std::expected<ExitStatus, ProcessError> run_attached(Command command, std::optional<std::chrono::milliseconds> limit) {
  command.own_process_group = false;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  auto started = start(command);
  std::expected<ExitStatus, ProcessError> result = ExitStatus{};
  if (!started) {
    result = std::unexpected(started.error());
  } else if (limit) {
    // The child writes to the terminal itself: the loop only watches its end and the limit.
    std::vector<Running> runs;
    runs.push_back(prepare(std::move(*started), nullptr));
    Limits limits;
    // The child leads no group of its own, so when the limit passes it alone is killed, not what
    // it has started.
    limits.deadline = *limit;
    serve(runs, limits);
    if (runs.front().error) {
      result = std::unexpected(*runs.front().error);
    } else {
      result = runs.front().status;
    }
  } else if (auto raw = reap(started->pid, 0)) {
    result = status_from_wait(*raw);
  } else {
    result = std::unexpected(ProcessError{ProcessError::Kind::wait, errno, {}});
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  return result;
}

// With no pipe to empty, a blocking reap does in place of the poll loop. A chosen output
// descriptor is kept. There is no limit on the time, but the child is in the table, so
// stop_children can still end it.
std::expected<ExitStatus, ProcessError> run_quiet(Command command) {
  command.own_process_group = true;
  if (command.in == Stdio::inherit || command.in == Stdio::pipe) command.in = Stdio::null;
  if (command.out == Stdio::inherit || command.out == Stdio::pipe) command.out = Stdio::null;
  if (command.err == Stdio::inherit || command.err == Stdio::pipe || command.err == Stdio::descriptor)
    command.err = Stdio::null;
  auto started = start(command);
  if (!started) return std::unexpected(started.error());
  if (auto raw = reap(started->pid, 0)) return status_from_wait(*raw);
  return std::unexpected(ProcessError{ProcessError::Kind::wait, errno, {}});
}

// Registers a command for stop_children to run. Destroying the guard only withdraws the command
// and does not run it.
RemovalOnSignal::RemovalOnSignal(Command removal) {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  id_ = table.next_removal++;
  table.removals.emplace(id_, std::move(removal));
}

RemovalOnSignal::~RemovalOnSignal() {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  table.removals.erase(id_);
}

// The folder must exist by now: if it is missing, or the path is a link, `known` stays false and
// neither remove() nor a stop will delete anything.
FolderRemovalOnSignal::FolderRemovalOnSignal(const std::filesystem::path& folder) {
  UnfinishedFolder entry;
  entry.path = folder;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    entry.known = true;
  }
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  id_ = table.next_removal++;
  table.folders.emplace(id_, std::move(entry));
}

// Deletes nothing itself. Outside a stop the entry is dropped; during one an unfinished entry
// stays with `held` false, and the notification lets the waiting stop_children look again.
FolderRemovalOnSignal::~FolderRemovalOnSignal() {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  const auto found = table.folders.find(id_);
  if (found == table.folders.end()) return;
  // While stopping, a folder not kept nor removed is left to stop_children.
  if (!table.stopping || found->second.done) {
    table.folders.erase(found);
  } else {
    found->second.held = false;
  }
  table.folder_released.notify_all();
}

std::error_code FolderRemovalOnSignal::remove() {
  auto& table = child_table();
  UnfinishedFolder entry;
  {
    std::lock_guard hold(table.mutex);
    const auto found = table.folders.find(id_);
    if (found == table.folders.end() || found->second.done) return {};
    entry = found->second;
  }
  // Done on a copy and without the lock, since deleting a large tree would hold up start and reap.
  // On failure `done` stays false, so a second call or a stop can try again.
  const std::error_code removal = remove_same_folder(entry);
  if (!removal) {
    std::lock_guard hold(table.mutex);
    if (const auto found = table.folders.find(id_); found != table.folders.end()) found->second.done = true;
    table.folder_released.notify_all();
  }
  return removal;
}

// After this a later remove() does nothing, and a stop that has not yet gathered its folders
// passes this one over without waiting for the guard to be destroyed.
void FolderRemovalOnSignal::keep() {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  if (const auto found = table.folders.find(id_); found != table.folders.end()) found->second.done = true;
  table.folder_released.notify_all();
}

// stop_children runs a copy of the callable, perhaps on another thread and after this guard is
// gone, so what it refers to must outlive the guard.
CleanupOnSignal::CleanupOnSignal(Cleanup cleanup) {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  id_ = table.next_removal++;
  table.cleanups.emplace(id_, std::move(cleanup));
}

CleanupOnSignal::~CleanupOnSignal() {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  table.cleanups.erase(id_);
}

// True once a stop has copied the cleanup, which then runs whatever the holder does. Ids are not
// taken out of the set again.
bool CleanupOnSignal::taken() const {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  return table.cleanups_taken.contains(id_);
}

// Empty until stop_children reaches its last step, so it tells nothing while a stop is still under
// way.
std::vector<std::string> signal_cleanup_notes() {
  auto& table = child_table();
  std::lock_guard hold(table.mutex);
  return table.cleanup_notes;
}

// Works in a fixed order: bar new children, signal the running ones, wait up to `grace`, kill the
// rest, run cleanups and removals, then delete folders. `removal_deadline` bounds the removal
// commands and, counted anew, the wait for folder holders; the cleanups are joined without a
// limit. It locks and allocates, so it belongs on an ordinary thread and not in a signal handler.
void stop_children(int signal, std::chrono::milliseconds grace, std::chrono::milliseconds removal_deadline) {
  auto& table = child_table();
  std::vector<std::pair<pid_t, bool>> signalled;
  std::vector<Command> removals;
  std::vector<CleanupOnSignal::Cleanup> cleanups;
  {
    std::lock_guard hold(table.mutex);
    // Set in the same locked step that copies the lists. start tests it and enters its child under
    // this mutex, so an ordinary child is either in the copy or refused.
    table.stopping = true;
    signalled.assign(table.running.begin(), table.running.end());
    for (const auto& [id, removal] : table.removals) removals.push_back(removal);
    // Taken now, so that a holder that lets go of its guard from here on leaves the work to it.
    for (const auto& [id, cleanup] : table.cleanups) {
      cleanups.push_back(cleanup);
      table.cleanups_taken.insert(id);
    }
  }
  for (const auto& [pid, own_group] : signalled) ::kill(own_group ? -pid : pid, signal);

  // A child counts as ended once it has exited, reaped by its runner or not.
  const auto all_ended = [&] {
    std::lock_guard hold(table.mutex);
    for (const auto& [pid, own_group] : signalled) {
      if (!table.running.contains(pid)) continue;
      siginfo_t info{};
      // WNOWAIT leaves the exit status for the thread that runs the child, which would otherwise
      // get ECHILD. A failed call means the child was reaped in between and counts as ended;
      // si_pid stays 0 while it still runs.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
      if (info.si_pid == 0) return false;
    }
    return true;
  };
  const auto give_up_at = Clock::now() + grace;
  while (!all_ended() && Clock::now() < give_up_at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Also the helpers a group's leader left behind when it ended.
  for (const auto& [pid, own_group] : signalled) {
    if (own_group) ::kill(-pid, SIGKILL);
    std::lock_guard hold(table.mutex);
    // Only while the table still holds the pid: once reaped, the number may be given to an
    // unrelated process.
    if (table.running.contains(pid)) ::kill(pid, SIGKILL);
  }

  // Each cleanup on a thread of its own, beside the removals.
  std::vector<std::string> notes(cleanups.size());
  const auto clean_up = [&notes, &cleanups](std::size_t i) {
    // Lets the commands this cleanup starts past the stopping test in start. It is put back
    // because a cleanup may also run on the calling thread.
    const bool was = std::exchange(cleaning_up, true);
    try {
      notes[i] = cleanups[i]();
    } catch (const std::exception& fault) {
      notes[i] = fault.what();
    }
    cleaning_up = was;
  };
  std::vector<NamedThread> cleaners;
  std::vector<std::size_t> left;  // cleanups that found no thread: run here, after the removals
  for (std::size_t i = 0; i < cleanups.size(); ++i) {
    // The thread works on locals of this function by reference, so it has to be joined before they
    // go out of scope.
    auto thread = NamedThread::start("zimbrel-cleanup", 1024 * 1024, [&clean_up, i] { clean_up(i); });
    if (thread) {
      cleaners.push_back(std::move(*thread));
    } else {
      left.push_back(i);
    }
  }

  std::vector<Running> runs;
  for (auto& removal : removals) {
    removal.in = Stdio::null;
    // A removal that cannot be started is passed over, so that the others still run.
    auto started = start(piped(std::move(removal)), true);
    if (started) runs.push_back(prepare(std::move(*started), nullptr));
  }
  Limits limits;
  limits.deadline = removal_deadline;
  serve(runs, limits);
  for (const std::size_t i : left) clean_up(i);
  for (auto& cleaner : cleaners) cleaner.join();

  // The folders go once nothing writes into them: no child runs, no container of ours stands, and
  // their holders have let go (a holder cannot start a child any more, so it soon does).
  std::vector<UnfinishedFolder> unfinished;
  {
    std::unique_lock hold(table.mutex);
    const auto let_go = [&] {
      return std::all_of(table.folders.begin(), table.folders.end(),
                         [](const auto& entry) { return !entry.second.held || entry.second.done; });
    };
    // Waiting releases the mutex, which the holders need for keep(), remove() and their
    // destructors. When the time is up, folders still held are gathered for deletion as well.
    table.folder_released.wait_for(hold, removal_deadline, let_go);
    for (const auto& [id, folder] : table.folders)
      if (!folder.done) unfinished.push_back(folder);
  }
  for (const auto& folder : unfinished) (void)remove_same_folder(folder);
  // An empty note means the cleanup had nothing to report, so only the others are published.
  std::erase_if(notes, [](const std::string& note) { return note.empty(); });
  std::lock_guard hold(table.mutex);
  table.cleanup_notes = std::move(notes);
}

}  // namespace zimbrel::platform
