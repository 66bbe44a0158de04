#pragma once

// Child processes: argument vectors (never a shell), working folder, environment changes,
// output captured whole or streamed line by line together with the exit, a deadline that
// ends the child's whole process group, and cancellation through a stop token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::platform {

// `descriptor`: the stream is the open file descriptor named in the command (in_descriptor or
// out_descriptor), which stays this process's to close.
enum class Stdio { inherit, null, pipe, descriptor };

enum class OutputStream { out, err };

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // the exit code when not signaled
  int signal = 0;  // the signal number when signaled
  bool core_dumped = false;

  bool success() const { return !signaled && code == 0; }
  // "exit code: 1" (hexadecimal with "0x" when the top bit is set), or
  // "signal: 9 (SIGKILL)" with " (core dumped)" after it when a core was written.
  std::string text() const;

  static ExitStatus exited(int code) { return ExitStatus{false, code, 0, false}; }
  static ExitStatus killed(int signal) { return ExitStatus{true, 0, signal, false}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Command {
  std::string program;  // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment, applied in order: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  int in_descriptor = -1;
  int out_descriptor = -1;
  // The child leads a process group of its own, so that ending it ends its children too.
  bool own_process_group = false;

  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& unset_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  // The value NAME would have in the child's environment.
  std::optional<std::string> env_value(std::string_view name) const;
};

struct ProcessError {
  enum class Kind { start, wait, timed_out, cancelled, too_large };
  Kind kind = Kind::start;
  int os_error = 0;                         // errno for start and wait
  std::chrono::milliseconds deadline{0};    // for timed_out
  std::size_t limit = 0;                    // for too_large: the output bound in bytes

  // The operating system's words for start and wait, "timed out after {}s" with the
  // deadline's whole seconds, "cancelled", or "wrote more than {} of output" with the bound.
  std::string text() const;
};

// The bound of what a captured run may write unless its caller gives another: far above any answer
// a child is asked for, far below what would strain the machine.
inline constexpr std::size_t default_output_limit = std::size_t{64} << 20;

struct Limits {
  std::optional<std::chrono::milliseconds> deadline;
  std::stop_token stop;
  // Captured runs: standard output and standard error together. Streamed runs: one unfinished
  // line. Past it the child's process group is killed and the run fails with too_large.
  std::size_t max_output = default_output_limit;
};

// "4 MiB", "512 KiB" or "1000 bytes": a byte count as its largest whole unit.
std::string byte_count_text(std::size_t bytes);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Every child but an attached one leads a process group of its own, so that a signal or a deadline
// meant for it reaches its helpers too, and the terminal's Ctrl-C reaches this process alone.

// Runs the command with standard output and standard error captured whole; standard input
// is the null device unless the command says otherwise. When the deadline passes or the
// token is cancelled first, the child's process group is killed and reaped.
std::expected<Output, ProcessError> run_captured(Command command, const Limits& limits = {});

// Called once for every line of a streamed child, line end cut (see clean_output_line).
using LineSink = std::function<void(OutputStream, std::string_view line)>;

struct StreamedRun {
  Command command;
  LineSink sink;
  // A carriage return ends a standard-output line too (a carriage return and a line feed end one
  // line), so that progress a child rewrites in place arrives as each state is written.
  bool stdout_splits_at_cr = false;
};

// Runs the command with both output streams piped and hands every line to the sink as it
// arrives, in arrival order, from the calling thread only.
std::expected<ExitStatus, ProcessError> run_streamed(Command command, const LineSink& sink,
                                                      const Limits& limits = {});
std::expected<ExitStatus, ProcessError> run_streamed(StreamedRun run, const Limits& limits = {});

// Several streamed runs at once, served from one loop on the calling thread; results in the
// order of the runs. One failure neither stops nor changes the others.
std::vector<std::expected<ExitStatus, ProcessError>> run_streamed_all(std::vector<StreamedRun> runs,
                                                                       const Limits& limits = {});

// Runs the command on this process's terminal and waits for it. The child stays in this
// process group, so Ctrl-C at the terminal reaches it; this process ignores SIGINT and
// SIGQUIT while it waits. With a limit, a child still running when it passes is killed and the run
// fails as timed out.
std::expected<ExitStatus, ProcessError> run_attached(Command command,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts the command and waits for it, every stream on the null device unless set.
std::expected<ExitStatus, ProcessError> run_quiet(Command command);

// A container this process runs under a name of its own. While the guard lives, a terminating
// signal (see stop_children) removes the container with `removal`, an engine's "rm --force NAME".
class RemovalOnSignal {
 public:
  explicit RemovalOnSignal(Command removal);
  ~RemovalOnSignal();
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// A folder this process has just made and is filling. A terminating signal (see stop_children)
// removes it, once the children are stopped, their containers removed and the holder has let go of
// it (or failed to within the removal deadline), unless the holder has kept it: a signal leaves
// nothing half written that could pass for whole. The folder is known by its device and inode:
// another folder standing at that path by then is left alone.
class FolderRemovalOnSignal {
 public:
  explicit FolderRemovalOnSignal(const std::filesystem::path& folder);
  ~FolderRemovalOnSignal();
  FolderRemovalOnSignal(const FolderRemovalOnSignal&) = delete;
  FolderRemovalOnSignal& operator=(const FolderRemovalOnSignal&) = delete;

  // Removes the folder and all it holds now; none when that worked or it is gone. A removal that
  // failed while a signal stops the process is made again once the children are stopped.
  std::error_code remove();
  // The folder is whole: a signal leaves it.
  void keep();

 private:
  std::uint64_t id_ = 0;
};

// Ends what this process started, for a terminating signal: from then on no child starts (a start
// fails with ECANCELED); every running child gets `signal`, to its whole process group when it leads
// one; what is left of those groups after `grace` gets SIGKILL; then every registered removal runs,
// all at once, each within `removal_deadline`; then every folder of a FolderRemovalOnSignal that was
// not kept is removed, once its holder has let go of it or `removal_deadline` has passed. Answers
// when all that is done.
void stop_children(int signal, std::chrono::milliseconds grace, std::chrono::milliseconds removal_deadline);

// Splits a PATH value at ':', keeping empty entries as "".
std::vector<std::string> split_search_path(std::string_view value);

// Finds a bare program name on the given PATH value: the first entry holding an executable
// file of that name; empty entries are skipped and relative ones taken from this process's
// working folder. A name with a slash is answered unchanged.
std::optional<std::string> find_on_search_path(std::string_view program, std::string_view path_value);

}  // namespace zimbrel::platform
