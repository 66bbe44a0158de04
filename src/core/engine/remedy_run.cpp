/*
 * Runs an ordered list of install actions and reduces them to a single outcome, streaming headings
 * and output lines to the caller on the way. apply_remedy dispatches each action to its carry_out
 * overload, which returns no value to go on, an outcome to stop, or an error when a program cannot
 * be found or started. Command actions go through run_remedy_command and, on Windows, may be
 * repeated by run_elevated; judge_installer_exit then reads the exit code. The restart flag is
 * shared by the whole run: steps turn it on and nothing turns it off. A result with neither exit
 * code nor signal means cancelled everywhere.
 */
#include "core/engine/remedy_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "core/engine/remedy.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

extern char** environ;

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// The unsigned literal does not fit a signed 32-bit integer, so the cast wraps it to -2147009240,
// the form in which an int exit code can hold it.
constexpr std::int32_t kNeedsAdmin = static_cast<std::int32_t>(0x80073D28u);
// The elevation script exits with this same number from its catch block, so the two must change
// together.
constexpr int kDeclined = 1223;
// The command line travels in an environment variable, so PowerShell never parses its quotes.
// -Wait with -PassThru makes the child's exit code available to pass on, and -ErrorAction Stop
// turns a failed start into the exception that the catch block maps to 1223.
constexpr std::string_view kElevateScript =
    "try { $p = Start-Process -FilePath $env:ComSpec -ArgumentList $env:ZIMBREL_ELEVATED -Verb RunAs -WindowStyle "
    "Hidden -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }";

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

void send(const RemedyProgress& progress, std::string text, bool heading = false) {
  progress(RemedyEvent{std::move(text), 0, heading});
}

// Takes the restart flag because an earlier step may already have turned it on, and a later
// failure must still report it.
RemedyOutcome failed(std::string message, bool restart_needed) {
  return RemedyOutcome{std::move(message), false, restart_needed, false};
}

std::string os_message(int error) { return std::error_code(error, std::system_category()).message(); }

// Starts a program with every stream on the null device and does not wait for it; a thread of
// its own reaps it when it ends.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Descriptors 0 to 2 are opened in the child: input for reading, both outputs for writing. The
  // started app therefore holds none of this process's streams.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A session of its own detaches the app from this process's terminal and process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of storage, so it must be complete before this loop: a
  // later push_back could reallocate and leave them dangling.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A bare name such as "open" is looked up on PATH by posix_spawnp; a name with a slash is used
  // as a path. Both return the error number instead of setting errno.
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(os_message(rc));
  // Without a waitpid the ended child would stay a zombie while this process lives. The thread
  // copies the pid, so it needs nothing from this call once it has returned; EINTR only repeats
  // the wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Follows a growing log file. taken counts the bytes already consumed and pending holds the last
// line until its line break arrives. With "ab\nc" in the file, "ab" is forwarded, taken is 4 and
// pending is "c"; once the file reads "ab\ncd\n", only "d\n" is appended and "cd" goes out.
struct LogReader {
  fs::path path;
  std::size_t taken = 0;
  std::string pending;

  void read_new(std::string& collected, const RemedyProgress& progress) {
    std::ifstream in(path, std::ios::binary);
    // A log that cannot be opened at this moment is not an error; the next poll tries again.
    if (!in) return;
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (whole.size() > taken) {
      pending.append(whole, taken, std::string::npos);
      taken = whole.size();
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      collect_and_forward_output_line(collected, progress)(std::string_view(pending).substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
};

// Repeats the action through PowerShell's RunAs verb. An elevated process started that way cannot
// hand its streams back, so cmd writes both into a log that is polled here while a second thread
// waits for PowerShell to end.
std::expected<RemedyCommandResult, RemedyError> run_elevated(const std::string& program, const RunAction& action,
                                                             std::stop_token stop, const RemedyProgress& progress,
                                                             const RemedyMachine& machine) {
  send(progress, "Asking Windows for administrator rights", true);
  // The process id keeps the logs of concurrent processes apart. Creating the file truncated
  // clears any leftover, which would otherwise be forwarded as fresh output.
  const fs::path log = machine.temp_folder / fmt::format("zimbrel-elevated-{}.log", ::getpid());
  { std::ofstream create(log, std::ios::binary | std::ios::trunc); }
  std::string joined;
  for (std::size_t i = 0; i < action.args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += action.args[i];
  }
  // With /s, cmd strips just the first and last quote after /c, which leaves the quotes around the
  // program path and the log path intact. 2>&1 must follow the redirection to the file so that
  // errors land there too.
  const std::string shell_line = fmt::format("/d /s /c \"\"{}\" {} > \"{}\" 2>&1\"", program, joined, log.string());

  std::string launcher = find_program_or_fail("powershell.exe", machine.search).value_or("powershell.exe");
  platform::Command command(launcher, {"-NoProfile", "-NonInteractive", "-Command", std::string(kElevateScript)});
  command.set_env("ZIMBREL_ELEVATED", shell_line);
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::null;
  command.err = platform::Stdio::null;
  command.own_process_group = true;

  // Declared before the waiter on purpose: locals are destroyed in reverse order, so the jthread
  // joins before the promise it refers to goes away.
  std::promise<std::expected<platform::Output, platform::ProcessError>> done;
  auto finished = done.get_future();
  std::jthread waiter([&done, command = std::move(command), stop]() mutable {
    done.set_value(platform::run_captured(std::move(command), platform::Limits{std::nullopt, stop}));
  });

  LogReader reader{log, 0, {}};
  RemedyCommandResult result;
  // Each 250 ms timeout forwards what the log has gained, so progress shows while the installer
  // still runs.
  while (finished.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready)
    reader.read_new(result.output, progress);
  auto outcome = finished.get();
  std::error_code ignored;
  if (!outcome) {
    fs::remove(log, ignored);
    // The result has neither exit code nor signal here, which carry_out turns into the cancelled
    // outcome. Lines collected so far are kept.
    if (outcome.error().kind == platform::ProcessError::Kind::cancelled) return result;
    return std::unexpected(RemedyError{outcome.error().text()});
  }
  // Output written after the last poll is still unread, so the log is read once more before it is
  // removed; a last line without a line break is then flushed from pending.
  reader.read_new(result.output, progress);
  if (!reader.pending.empty()) collect_and_forward_output_line(result.output, progress)(reader.pending);
  fs::remove(log, ignored);
  if (outcome->status.signaled) {
    if (!stop.stop_requested()) result.signal = outcome->status.signal;
  } else {
    result.exit_code = outcome->status.code;
  }
  return result;
}

using Step = std::expected<std::optional<RemedyOutcome>, RemedyError>;  // an outcome ends the run

// Runs one installer command and judges its result. A missing program or a failed launch is an
// error; an unsuccessful exit is an outcome, which also ends the run.
Step carry_out(const RunAction& action, bool& restart_needed, std::stop_token stop, const RemedyProgress& progress,
               HostPlatform platform, const RemedyMachine& machine) {
  send(progress, action.label, true);
  auto program = find_program_or_fail(action.program, machine.search);
  if (!program) return std::unexpected(RemedyError{program.error()});
  platform::Command command(*program, action.args);
  // The child has no input to answer from, so Homebrew is told not to prompt; the other two
  // variables suppress its hints and its automatic update.
  command.set_env("NONINTERACTIVE", "1").set_env("HOMEBREW_NO_ENV_HINTS", "1").set_env("HOMEBREW_NO_AUTO_UPDATE", "1");
  auto run = run_remedy_command(std::move(command), stop, progress);
  if (!run) return std::unexpected(run.error());
  RemedyCommandResult result = std::move(*run);
  bool elevated = false;
  // The first try runs without elevation, and the administrator prompt appears only when its
  // failure asks for those rights. The second result replaces the first entirely, and the elevated
  // flag lets exit code 1223 be read as a declined prompt.
  if (platform == HostPlatform::windows && action.elevate && result.exit_code && *result.exit_code != 0 &&
      needs_admin_rights(*result.exit_code, result.output)) {
    auto again = run_elevated(*program, action, stop, progress, machine);
    if (!again) return std::unexpected(again.error());
    result = std::move(*again);
    elevated = true;
  }
  // The signal has to be tested first: a killed command has no exit code either and would
  // otherwise pass for a cancelled one.
  if (result.signal)
    return failed(fmt::format("{} failed (killed by signal {})", action.label, *result.signal), restart_needed);
  if (!result.exit_code) return cancelled_outcome();
  return judge_installer_exit(action.label, *program, *result.exit_code, result.output, elevated, restart_needed);
}

// Needs docker-compose to be installed already, so plans place it after the brew step. Its
// problems come back as failed outcomes, not as errors.
Step carry_out(const LinkCompose&, bool& restart_needed, std::stop_token stop, const RemedyProgress& progress,
               HostPlatform platform, const RemedyMachine& machine) {
  send(progress, "Linking Compose where the Docker CLI looks for plugins", true);
  auto brew = find_program_or_fail("brew", machine.search);
  if (!brew) return failed(brew.error(), restart_needed);
  platform::Command query(*brew, {"--prefix", "docker-compose"});
  auto answer = platform::run_captured(std::move(query), platform::Limits{std::nullopt, stop});
  if (!answer) {
    if (answer.error().kind == platform::ProcessError::Kind::cancelled) return cancelled_outcome();
    return failed(answer.error().text(), restart_needed);
  }
  if (!answer->status.success())
    return failed("`brew --prefix docker-compose` failed — is docker-compose installed?", restart_needed);
  // brew ends its answer with a line break, which would become part of the path if it were not
  // trimmed.
  const fs::path prefix(std::string(platform::trim_ascii(platform::utf8_lossy(answer->out))));
  const fs::path source = prefix / "bin" / "docker-compose";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) return failed(fmt::format("{} is not there", source.string()), restart_needed);
  auto home = platform::home_folder(*machine.search.env);
  if (!home) return failed("no home directory", restart_needed);
  const fs::path plugins = *home / ".docker" / "cli-plugins";
  // An existing folder is no error here, so the error code is checked and not the returned bool.
  fs::create_directories(plugins, ec);
  if (ec) return failed(ec.message(), restart_needed);
  const fs::path target = plugins / "docker-compose";
  // symlink_status looks at the entry itself, so a link whose target has gone is found and removed
  // too. A plain exists would miss it, and creating the new link would then fail.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove(target, ec);
    if (ec) return failed(ec.message(), restart_needed);
  }
  if (platform == HostPlatform::windows)
    fs::copy_file(source, target, ec);
  else
    fs::create_symlink(source, target, ec);
  if (ec) return failed(ec.message(), restart_needed);
  send(progress, fmt::format("{} -> {}", target.string(), source.string()));
  return std::optional<RemedyOutcome>{};
}

// Colima is a command that is run to its end with its output streamed. The desktop apps are
// launched detached, so success there means only that the process was started, not that the engine
// is ready.
Step carry_out(const StartAction& action, bool& restart_needed, std::stop_token stop, const RemedyProgress& progress,
               HostPlatform platform, const RemedyMachine& machine) {
  send(progress, fmt::format("Starting {}", start_target_display_name(action.target)), true);
  auto launch = engine_start_command(action.target, platform, machine.search);
  // No launch command counts as nothing to do, and the run continues.
  if (!launch) return std::optional<RemedyOutcome>{};
  auto program = find_program_or_fail(launch->program, machine.search);
  if (!program) return std::unexpected(RemedyError{program.error()});
  if (action.target == StartTarget::colima) {
    auto run = run_remedy_command(platform::Command(*program, launch->args), stop, progress);
    if (!run) return std::unexpected(run.error());
    if (!run->exit_code && !run->signal) return cancelled_outcome();
    if (run->signal || *run->exit_code != 0) return failed("Colima did not start", restart_needed);
    return std::optional<RemedyOutcome>{};
  }
  if (auto started = spawn_detached(*program, launch->args); !started)
    return std::unexpected(RemedyError{started.error()});
  return std::optional<RemedyOutcome>{};
}

}  // namespace

RemedyMachine system_remedy_machine() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // The error code overload leaves no usable path on failure, hence the fixed fallback.
  if (ec) temp = "/tmp";
  return RemedyMachine{system_engine_search(), temp};
}

// Checks the platform before handing out a plan: the winget kind only on Windows, the other kinds
// only on macOS, none elsewhere.
std::expected<std::vector<InstallAction>, std::string> installer_plan(RemedyKind kind, HostPlatform platform) {
  const bool offered = platform == HostPlatform::windows ? kind == RemedyKind::WingetRancherDesktop
                       : platform == HostPlatform::macos ? kind != RemedyKind::WingetRancherDesktop
                                                         : false;
  if (!offered) return std::unexpected(fmt::format("{} is not an installer for this platform", remedy_kind_name(kind)));
  return remedy_install_plan(kind);
}

// The order within each plan matters: the install comes first, since linking needs the Compose
// binary and starting needs the engine. Only the winget action permits the elevated retry.
std::vector<InstallAction> remedy_install_plan(RemedyKind kind) {
  switch (kind) {
    case RemedyKind::BrewColima:
      return {RunAction{"brew", {"install", "colima", "docker", "docker-compose"},
                        "Installing Colima, the Docker CLI and Compose", false},
              LinkCompose{}, StartAction{StartTarget::colima}};
    case RemedyKind::BrewComposePlugin:
      return {RunAction{"brew", {"install", "docker-compose"}, "Installing Compose", false}, LinkCompose{}};
    case RemedyKind::WingetRancherDesktop:
      return {RunAction{"winget",
                        {"install", "-e", "--id", "SUSE.RancherDesktop", "--accept-package-agreements",
                         "--accept-source-agreements"},
                        "Installing Rancher Desktop", true},
              StartAction{StartTarget::rancher_desktop}};
  }
  return {};
}

std::optional<RemedyOutcome> judge_installer_exit(const std::string& label, const std::string& program, int code,
                                                  std::string_view output, bool elevated, bool& restart_needed) {
  if (elevated && code == kDeclined)
    return failed(fmt::format("{} needs administrator rights, and the prompt was declined", label), restart_needed);
  bool success = code == 0;
  // For winget, 1641 and 3010 count as success with a restart due. The word "restart" in the
  // output only turns the flag on: exit code 5 with that word still fails, but the failure reports
  // the restart.
  if (program.find("winget") != std::string::npos) {
    if (code == 1641 || code == 3010) {
      restart_needed = true;
      success = true;
    } else if (ascii_lower(output).find("restart") != std::string::npos) {
      restart_needed = true;
    }
  }
  if (!success) return failed(fmt::format("{} failed (exit code {})", label, code), restart_needed);
  return std::nullopt;
}

RemedyOutcome cancelled_outcome() { return RemedyOutcome{"cancelled", false, false, true}; }

// The output is lowercased before the search, so the phrases here must be written in lower case.
bool needs_admin_rights(int exit_code, std::string_view output) {
  if (static_cast<std::int32_t>(exit_code) == kNeedsAdmin) return true;
  const std::string lower = ascii_lower(output);
  return lower.find("0x80073d28") != std::string::npos ||
         lower.find("administrator privileges are required") != std::string::npos ||
         lower.find("requires administrator") != std::string::npos;
}

// Streams a command and collects the same lines in the result. The null input gives a prompting
// installer end of file instead of a hang.
std::expected<RemedyCommandResult, RemedyError> run_remedy_command(platform::Command command, std::stop_token stop,
                                                                   const RemedyProgress& progress) {
  command.in = platform::Stdio::null;
  // A group of its own: only the cancellation token ends the installer, never a stray signal
  // meant for this process.
  command.own_process_group = true;
  RemedyCommandResult result;
  // Every standard-output line is kept, blank ones too; a standard-error line only when it says
  // something, and marked as coming from there.
  auto sink = [&result, &progress](platform::OutputStream stream, std::string_view raw) {
    std::string line = platform::strip_escape_sequences(platform::utf8_lossy(raw));
    const bool from_error = stream == platform::OutputStream::err;
    if (from_error && platform::trim_unicode(line).empty()) return;
    result.output += line;
    result.output += '\n';
    progress(RemedyEvent{std::move(line), static_cast<std::uint8_t>(from_error ? 1 : 0), false});
  };
  auto status = platform::run_streamed(std::move(command), sink, platform::Limits{std::nullopt, stop});
  if (!status) {
    // Cancelling is not an error: the lines so far are returned without exit code or signal.
    if (status.error().kind == platform::ProcessError::Kind::cancelled) return result;
    return std::unexpected(RemedyError{status.error().text()});
  }
  if (status->signaled) {
    // Ended by a signal: a cancellation when the token fired, otherwise a failure.
    if (!stop.stop_requested()) result.signal = status->signal;
  } else {
    result.exit_code = status->code;
  }
  return result;
}

std::expected<RemedyOutcome, RemedyError> apply_remedy(std::vector<InstallAction> plan, std::stop_token stop,
                                                       const RemedyProgress& progress, HostPlatform platform,
                                                       const RemedyMachine& machine) {
  bool restart_needed = false;
  for (const auto& action : plan) {
    // Covers a cancellation between steps, for steps that would not look at the token themselves,
    // such as a detached start.
    if (stop.stop_requested()) return cancelled_outcome();
    auto step = std::visit(
        [&](const auto& a) { return carry_out(a, restart_needed, stop, progress, platform, machine); }, action);
    // Two layers are unwrapped: an error leaves as an error, an outcome ends the run early, and an
    // empty optional moves on to the next action.
    if (!step) return std::unexpected(step.error());
    if (*step) return **step;
  }
  return RemedyOutcome{std::nullopt, true, restart_needed, false};
}

std::expected<RemedyOutcome, RemedyError> apply_remedy(std::vector<InstallAction> plan, std::stop_token stop,
                                                       const RemedyProgress& progress, HostPlatform platform) {
  return apply_remedy(std::move(plan), stop, progress, platform, system_remedy_machine());
}

}  // namespace zimbrel::core
