/*
 * Runs installer plans against real child processes. A fixture test writes small shell scripts
 * named after the tools, such as `brew` or `winget`, into a private folder, and the PATH given to
 * the program search holds nothing but that folder. The plan then goes through `apply` into
 * `apply_remedy`, which reports progress as events, and the test compares the returned outcome,
 * the collected events and the files left behind. A command that ran and failed comes back as an
 * outcome, while a run or start action whose program can't be found comes back as an error. The
 * platform is an argument, so the Windows branches run on a POSIX host too.
 */
#include "core/engine/remedy_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "support/files.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"
#include "support/map_environment.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_script;

// What a test keeps of an event.
struct Seen {
  std::string text;
  bool heading = false;
  bool standard_error = false;
  // Compares all three fields, so an expected value written as `Seen{"Installing X", true}` also
  // demands that the event did not come from standard error.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Gives each test its own folder tree and a machine description that points into it. Tests differ
// in which scripts they put into `bin()`; a tool without a script counts as not installed.
class RemedyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep apart test processes that run at the same
    // time and tests within one process.
    root_ = fs::temp_directory_path() / ("zimbrel-remedy-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder from a run that ended early may still be here with
    // scripts that would make a missing tool look installed.
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(temp());
    env_.set("PATH", bin().string());
    env_.set("HOME", home().string());
    machine_.search = system_engine_search();
    // The search keeps a pointer, not a copy. `env_` is declared before `machine_` and is
    // therefore destroyed after it, so the pointer stays valid for the life of the machine.
    machine_.search.env = &env_;
    // The log of an elevated run is created here, which lets a test predict its path and check
    // that it is gone afterwards.
    machine_.temp_folder = temp();
  }
  // The overload with an error code doesn't throw on a file system error, so a failed cleanup
  // can't fail a test that has passed.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path bin() const { return root_ / "bin"; }
  fs::path home() const { return root_ / "home"; }
  fs::path temp() const { return root_ / "tmp"; }

  // Runs a plan on the fixture's machine and records its events. The events are appended without
  // clearing earlier ones, so a test that calls this twice finds both runs in `events_`.
  std::expected<RemedyOutcome, RemedyError> apply(std::vector<InstallAction> plan,
                                                  HostPlatform platform = HostPlatform::linux,
                                                  std::stop_token stop = {}) {
    // Kind 1 marks a line from standard error. Moving the text out first leaves the heading flag
    // and the kind intact for the two initializers after it.
    auto keep = [this](RemedyEvent e) { events_.push_back(Seen{std::move(e.text), e.heading, e.kind == 1}); };
    return apply_remedy(std::move(plan), stop, keep, platform, machine_);
  }
  // One heading is expected for each action begun, so this list shows how far a plan got and
  // whether an elevated retry took place.
  std::vector<std::string> headings() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.heading) out.push_back(e.text);
    return out;
  }

  fs::path root_;
  platform::MapEnvironment env_;
  RemedyMachine machine_;
  std::vector<Seen> events_;
};

// `installer_plan` is `remedy_install_plan` behind a platform gate: an allowed pair yields the
// same actions, any other pair listed here an error text that names the kind.
TEST(InstallerPlans, ByKindAndPlatform) {
  const auto colima = remedy_install_plan(RemedyKind::BrewColima);
  ASSERT_EQ(colima.size(), 3u);
  EXPECT_EQ(colima[0], InstallAction(RunAction{"brew", {"install", "colima", "docker", "docker-compose"},
                                               "Installing Colima, the Docker CLI and Compose", false}));
  EXPECT_EQ(colima[1], InstallAction(LinkCompose{}));
  EXPECT_EQ(colima[2], InstallAction(StartAction{StartTarget::colima}));
  const auto compose = remedy_install_plan(RemedyKind::BrewComposePlugin);
  ASSERT_EQ(compose.size(), 2u);
  EXPECT_EQ(compose[0], InstallAction(RunAction{"brew", {"install", "docker-compose"}, "Installing Compose", false}));
  const auto winget = remedy_install_plan(RemedyKind::WingetRancherDesktop);
  ASSERT_EQ(winget.size(), 2u);
  // Winget's install step may be repeated with administrator rights; the Homebrew steps above
  // carry false and may not.
  EXPECT_TRUE(std::get<RunAction>(winget[0]).elevate);
  EXPECT_EQ(winget[1], InstallAction(StartAction{StartTarget::rancher_desktop}));

  struct Case {
    RemedyKind kind;
    HostPlatform platform;
    const char* error;  // null: the plan is offered
  };
  const Case cases[] = {
      {RemedyKind::WingetRancherDesktop, HostPlatform::windows, nullptr},
      {RemedyKind::BrewColima, HostPlatform::windows, "BrewColima is not an installer for this platform"},
      {RemedyKind::BrewComposePlugin, HostPlatform::windows, "BrewComposePlugin is not an installer for this platform"},
      {RemedyKind::BrewColima, HostPlatform::macos, nullptr},
      {RemedyKind::BrewComposePlugin, HostPlatform::macos, nullptr},
      {RemedyKind::WingetRancherDesktop, HostPlatform::macos, "WingetRancherDesktop is not an installer for this platform"},
      {RemedyKind::BrewColima, HostPlatform::linux, "BrewColima is not an installer for this platform"},
      {RemedyKind::WingetRancherDesktop, HostPlatform::other, "WingetRancherDesktop is not an installer for this platform"},
  };
  for (const auto& c : cases) {
    auto plan = installer_plan(c.kind, c.platform);
    if (c.error) {
      // Stops the test here if a plan was offered after all, because reading `error()` from a
      // result that holds a value is undefined.
      ASSERT_FALSE(plan) << c.error;
      EXPECT_EQ(plan.error(), c.error);
    } else {
      ASSERT_TRUE(plan);
      EXPECT_EQ(*plan, remedy_install_plan(c.kind));
    }
  }
}

// Either the exit code or the output is enough on its own. The words are matched without regard to
// case, and the code is also recognised when it appears as text inside the output.
TEST(NeedsAdminRights, CodeOrWords) {
  // Exit codes are passed as int, and this value is above the int range: 0x80073D28 is 2147958056
  // and wraps to -2147009240. The comparison has to hold for the negative form.
  EXPECT_TRUE(needs_admin_rights(static_cast<int>(0x80073D28u), ""));
  EXPECT_TRUE(needs_admin_rights(1, "Error 0X80073D28 happened"));
  EXPECT_TRUE(needs_admin_rights(1, "Administrator privileges are required"));
  EXPECT_TRUE(needs_admin_rights(1, "This package REQUIRES ADMINISTRATOR rights"));
  EXPECT_FALSE(needs_admin_rights(1, "some other failure"));
  EXPECT_FALSE(needs_admin_rights(0, ""));
}

// The verdict depends on the program as well as the code. For winget, 3010 and 1641 count as
// success with a restart, and the word "restart" in the output asks for one whether the step
// worked or not; for brew the same code and word mean nothing special. Code 1223 reads as a
// declined prompt just when the run was elevated.
TEST(JudgeInstallerExit, CodesByProgram) {
  struct Case {
    const char* program;
    int code;
    const char* output;
    bool elevated;
    std::optional<std::string> message;  // none: success
    bool restart;
  };
  const Case cases[] = {
      {"C:\\winget.exe", 0, "", false, std::nullopt, false},
      {"C:\\winget.exe", 3010, "", false, std::nullopt, true},
      {"C:\\winget.exe", 1641, "", false, std::nullopt, true},
      {"C:\\winget.exe", 5, "Please Restart", false, "Step failed (exit code 5)", true},
      {"C:\\winget.exe", 0, "restart later", false, std::nullopt, true},
      {"/usr/bin/brew", 3010, "", false, "Step failed (exit code 3010)", false},
      {"/usr/bin/brew", 1, "restart", false, "Step failed (exit code 1)", false},
      {"C:\\winget.exe", 1223, "", false, "Step failed (exit code 1223)", false},
      {"C:\\winget.exe", 1223, "", true, "Step needs administrator rights, and the prompt was declined", false},
  };
  for (const auto& c : cases) {
    // Success returns no outcome, so this out-parameter is the one way a needed restart reaches
    // the caller in that case. Resetting it per row keeps a true from an earlier row out of the
    // next.
    bool restart = false;
    const auto outcome = judge_installer_exit("Step", c.program, c.code, c.output, c.elevated, restart);
    EXPECT_EQ(restart, c.restart) << c.program << " " << c.code;
    if (!c.message) {
      EXPECT_EQ(outcome, std::nullopt) << c.program << " " << c.code;
    } else {
      ASSERT_TRUE(outcome) << c.program << " " << c.code;
      EXPECT_EQ(outcome->message, c.message);
      EXPECT_FALSE(outcome->succeeded || outcome->cancelled);
      EXPECT_EQ(outcome->restart_needed, c.restart);
    }
  }
}

TEST_F(RemedyRunTest, EmptyPlanSucceeds) {
  auto outcome = apply({});
  ASSERT_TRUE(outcome);
  // The fields are message, succeeded, restart needed and cancelled, in that order; the expected
  // outcomes below use the same positions.
  EXPECT_EQ(*outcome, (RemedyOutcome{std::nullopt, true, false, false}));
  EXPECT_TRUE(events_.empty());
}

TEST_F(RemedyRunTest, RunPassesLinesOnAndSetsTheInstallerEnvironment) {
  // The script prints one line for each filtering rule: its arguments, an empty line, a line with
  // colour codes, a blank and a real line on standard error, and the three variables set for
  // Homebrew.
  write_script(bin() / "brew",
               "echo \"args: $*\"\n"
               "echo\n"
               "printf '\\033[1mbold\\033[0m\\n'\n"
               "echo '   ' >&2\n"
               "echo 'warning: careful' >&2\n"
               "echo \"env: $NONINTERACTIVE $HOMEBREW_NO_ENV_HINTS $HOMEBREW_NO_AUTO_UPDATE\"\n");
  auto outcome = apply({RunAction{"brew", {"install", "x"}, "Installing X", false}});
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome->succeeded);
  ASSERT_FALSE(events_.empty());
  // The heading is emitted before the command's output, so it has a fixed place even though the
  // two streams do not.
  EXPECT_EQ(events_[0], (Seen{"Installing X", true}));
  std::vector<Seen> lines(events_.begin() + 1, events_.end());
  // The two streams interleave as they arrive: the standard-error line, marked, is taken out first.
  const auto warning = std::find(lines.begin(), lines.end(), Seen{"warning: careful", false, true});
  // Must be an assertion that ends the test: erasing the end iterator is undefined.
  ASSERT_NE(warning, lines.end());
  lines.erase(warning);
  // A blank standard-output line is kept, a blank standard-error line dropped; escape sequences go.
  EXPECT_EQ(lines, (std::vector<Seen>{{"args: install x"}, {""}, {"bold"}, {"env: 1 1 1"}}));
}

// The second script would leave a marker file. Its absence, together with the single heading,
// shows that the second action was not even begun after the first one failed.
TEST_F(RemedyRunTest, FailureStopsThePlan) {
  write_script(bin() / "brew", "exit 3\n");
  const auto marker = root_ / "second-ran";
  write_script(bin() / "colima", "touch '" + marker.string() + "'\n");
  auto outcome = apply({RunAction{"brew", {}, "First", false}, StartAction{StartTarget::colima}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (RemedyOutcome{"First failed (exit code 3)", false, false, false}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(headings(), std::vector<std::string>{"First"});
}

// Nothing was written to `bin()`, so the lookup fails before a process exists and there is no exit
// code to judge. That is why the result is an error and not a failed outcome.
TEST_F(RemedyRunTest, MissingProgramIsAnError) {
  auto outcome = apply({RunAction{"brew", {}, "Installing", false}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "`brew` was not found on this machine");
}

// Restart handling seen through a whole run. The actions allow elevation, but none of the scripts
// prints anything about administrator rights, so no retry takes place.
TEST_F(RemedyRunTest, WingetRestartCodesAndWords) {
  struct Case {
    std::string script;
    RemedyOutcome expected;
  };
  const Case cases[] = {
      {"exit 0\n", RemedyOutcome{std::nullopt, true, false, false}},
      {"echo 'You must Restart'\nexit 9\n", RemedyOutcome{"Installing failed (exit code 9)", false, true, false}},
      {"echo 'restart pending'\nexit 0\n", RemedyOutcome{std::nullopt, true, true, false}},
  };
  for (const auto& c : cases) {
    write_script(bin() / "winget", c.script);
    auto outcome = apply({RunAction{"winget", {"install"}, "Installing", true}}, HostPlatform::windows);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.expected) << c.script;
  }
}

// The output asks for administrator rights and a `powershell.exe` that would succeed stands ready,
// so the false in the action is all that holds the retry back. Exit code 4 of the first run is the
// one reported.
TEST_F(RemedyRunTest, NoElevationWhenTheActionDoesNotAllowIt) {
  write_script(bin() / "winget", "echo 'This requires administrator rights'\nexit 4\n");
  write_script(bin() / "powershell.exe", "exit 0\n");
  auto outcome = apply({RunAction{"winget", {}, "Installing", false}}, HostPlatform::windows);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "Installing failed (exit code 4)");
  EXPECT_EQ(headings(), std::vector<std::string>{"Installing"});
}

// Follows the whole retry: winget fails with words about administrator rights, a second heading is
// emitted, and `powershell.exe` is started with the command line in `ZIMBREL_ELEVATED`. That
// command line redirects its output to a log file, whose lines become events before the file is
// deleted. The exit code of the retry, 0, replaces the 4 of the first run.
TEST_F(RemedyRunTest, ElevatedRetryReadsItsLog) {
  write_script(bin() / "winget", "echo 'Administrator privileges are required'\nexit 4\n");
  const auto seen = root_ / "seen";
  // Stands in for the elevated process. It saves its arguments and the variable to `seen`, cuts
  // the log path out from between `> "` and `" 2>&1"` with sed, and writes the log in two parts.
  // The pause means a reader that follows the file meets it half written, and the last line has no
  // newline, so what remains at the end must still be delivered.
  write_script(bin() / "powershell.exe",
               "printf '%s\\n' \"$*\" > '" + seen.string() + "'\n"
               "printf '%s\\n' \"$ZIMBREL_ELEVATED\" >> '" + seen.string() + "'\n"
               "log=$(printf '%s' \"$ZIMBREL_ELEVATED\" | sed 's/.*> \"\\(.*\\)\" 2>&1\"$/\\1/')\n"
               "printf 'first line\\n\\n' >> \"$log\"\n"
               "sleep 0.4\n"
               "printf '\\033[32mlast line' >> \"$log\"\n"
               "exit 0\n");
  auto outcome = apply({RunAction{"winget", {"install", "-e", "--id", "X"}, "Installing X", true}},
                       HostPlatform::windows);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(*outcome, (RemedyOutcome{std::nullopt, true, false, false}));
  EXPECT_EQ(headings(), (std::vector<std::string>{"Installing X", "Asking Windows for administrator rights"}));
  std::vector<std::string> after;
  // Turns true at the second heading, so the lines that the first, unelevated winget run printed
  // are left out of the comparison.
  bool elevated = false;
  for (const auto& e : events_) {
    if (e.heading) elevated = e.text.starts_with("Asking");
    else if (elevated) after.push_back(e.text);
  }
  // The empty line in the log is dropped and the colour code removed.
  EXPECT_EQ(after, (std::vector<std::string>{"first line", "last line"}));
  const std::string log = (temp() / ("zimbrel-elevated-" + std::to_string(::getpid()) + ".log")).string();
  EXPECT_FALSE(fs::exists(log));
  const std::string winget = (bin() / "winget").string();
  // The first line is the PowerShell arguments, the second the text for cmd. With `/s`, cmd strips
  // the outermost pair of quotes and keeps the rest, so the whole command needs that extra pair
  // around the quoted program and log paths. A failed `Start-Process` ends in exit code 1223,
  // which `judge_installer_exit` turns into the declined-prompt message.
  EXPECT_EQ(file_text(seen),
            "-NoProfile -NonInteractive -Command try { $p = Start-Process -FilePath $env:ComSpec -ArgumentList "
            "$env:ZIMBREL_ELEVATED -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ErrorAction Stop; exit "
            "$p.ExitCode } catch { exit 1223 }\n/d /s /c \"\"" +
                winget + "\" install -e --id X > \"" + log + "\" 2>&1\"\n");
}

// The message carries 7 from the elevated run, not 4 from the first. The script leaves the log
// alone, so a retry without output must finish as well.
TEST_F(RemedyRunTest, ElevatedRunExitCodeIsJudged) {
  write_script(bin() / "winget", "echo 'requires administrator'\nexit 4\n");
  write_script(bin() / "powershell.exe", "exit 7\n");
  auto outcome = apply({RunAction{"winget", {}, "Installing", true}}, HostPlatform::windows);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "Installing failed (exit code 7)");
}

TEST_F(RemedyRunTest, CancelledDuringACommand) {
  // `exec` replaces the shell with sleep, so stopping the child process stops the sleep itself and
  // no grandchild is left holding the output pipe open.
  write_script(bin() / "brew", "echo started\nexec sleep 30\n");
  std::stop_source stop;
  auto outcome = apply_remedy(
      {RunAction{"brew", {}, "Installing", false}, LinkCompose{}}, stop.get_token(),
      [&](RemedyEvent e) {
        // Requests the stop from inside the event callback, when the line has proved that the
        // command is running.
        if (e.text == "started") stop.request_stop();
      },
      HostPlatform::linux, machine_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, cancelled_outcome());
  EXPECT_EQ(cancelled_outcome(), (RemedyOutcome{"cancelled", false, false, true}));
}

TEST_F(RemedyRunTest, CancelledBeforeTheFirstAction) {
  const auto marker = root_ / "ran";
  write_script(bin() / "brew", "touch '" + marker.string() + "'\n");
  std::stop_source stop;
  // The stop is already requested when the plan starts, so the token has to be checked before the
  // first process is launched; the missing marker shows that it was.
  stop.request_stop();
  auto outcome = apply({RunAction{"brew", {}, "Installing", false}}, HostPlatform::linux, stop.get_token());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_FALSE(fs::exists(marker));
}

// The script kills its own shell with signal 9. No stop was requested, so the early end must be
// reported as a failure with the signal's number, and `cancelled` stays false.
TEST_F(RemedyRunTest, KilledBySignalIsAFailureNotACancellation) {
  write_script(bin() / "brew", "echo going\nkill -9 $$\n");
  auto outcome = apply({RunAction{"brew", {}, "Installing Compose", false}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (RemedyOutcome{"Installing Compose failed (killed by signal 9)", false, false, false}));
}

TEST_F(RemedyRunTest, LinkComposePutsThePluginInPlace) {
  const auto prefix = root_ / "cellar" / "docker-compose";
  write_script(prefix / "bin" / "docker-compose", "echo compose\n");
  // Answers just the exact query and pads the path with spaces, so the prefix has to be trimmed
  // before `bin/docker-compose` is appended to it.
  write_script(bin() / "brew", "[ \"$*\" = '--prefix docker-compose' ] || exit 2\necho '  " + prefix.string() + "  '\n");
  const auto plugins = home() / ".docker" / "cli-plugins";
  fs::create_directories(plugins);
  // A regular file already occupies the link's place. Creating a symlink over an existing file
  // fails, so the old file has to be removed first.
  std::ofstream(plugins / "docker-compose") << "old";
  auto outcome = apply({LinkCompose{}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded) << outcome->message.value_or("");
  const auto target = plugins / "docker-compose";
  // Ends the test on a mismatch, because `read_symlink` throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(fs::read_symlink(target), prefix / "bin" / "docker-compose");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], (Seen{"Linking Compose where the Docker CLI looks for plugins", true}));
  EXPECT_EQ(events_[1].text, target.string() + " -> " + (prefix / "bin" / "docker-compose").string());
}

// Here a missing brew is a failed outcome, not the error that a run action gives for the same
// cause. The other rows are a brew that fails and a prefix without the binary beneath it.
TEST_F(RemedyRunTest, LinkComposeFailures) {
  struct Case {
    std::optional<std::string> brew;  // none: no brew at all
    std::string expected;
  };
  const std::string empty_prefix = (root_ / "nowhere").string();
  const Case cases[] = {
      {std::nullopt, "`brew` was not found on this machine"},
      {"exit 1\n", "`brew --prefix docker-compose` failed — is docker-compose installed?"},
      {"echo '" + empty_prefix + "'\n", empty_prefix + "/bin/docker-compose is not there"},
  };
  for (const auto& c : cases) {
    // Clears the script of the row before; removing a file that doesn't exist merely returns
    // false, so the first row is fine too.
    fs::remove(bin() / "brew");
    if (c.brew) write_script(bin() / "brew", *c.brew);
    auto outcome = apply({LinkCompose{}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (RemedyOutcome{c.expected, false, false, false}));
  }
}

// Unlike the Podman machine below, Colima is waited for: its output becomes events and its exit
// code decides the outcome. The checks on `events_` come before the second run because that run
// appends to the same list.
TEST_F(RemedyRunTest, StartColimaWaitsAndJudges) {
  write_script(bin() / "colima", "[ \"$1\" = start ] || exit 2\necho 'starting VM'\nexit 0\n");
  auto ok = apply({StartAction{StartTarget::colima}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded);
  EXPECT_EQ(events_.front(), (Seen{"Starting Colima", true}));
  EXPECT_EQ(events_.back().text, "starting VM");

  write_script(bin() / "colima", "exit 1\n");
  auto failed = apply({StartAction{StartTarget::colima}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (RemedyOutcome{"Colima did not start", false, false, false}));
}

// OrbStack has no launch command on Linux. The heading is still emitted and the action counts as
// succeeded, with no process started.
TEST_F(RemedyRunTest, StartWithoutLaunchCommandDoesNothing) {
  auto outcome = apply({StartAction{StartTarget::orb_stack}}, HostPlatform::linux);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded);
  EXPECT_EQ(headings(), std::vector<std::string>{"Starting OrbStack"});
}

TEST_F(RemedyRunTest, StartPodmanMachineDoesNotWait) {
  const auto marker = root_ / "machine-started";
  write_script(bin() / "podman", "[ \"$*\" = 'machine start' ] && touch '" + marker.string() + "'\n");
  auto outcome = apply({StartAction{StartTarget::podman_machine}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded);
  // The start returns without waiting for podman, so the marker may appear later. Polls up to 200
  // times at 25 ms, about five seconds, and stops as soon as the file exists.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(marker));
}

// The program is looked up before the launch, so a missing one is still reported although the
// start itself is not waited for.
TEST_F(RemedyRunTest, StartProgramMissingIsAnError) {
  auto outcome = apply({StartAction{StartTarget::podman_machine}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "`podman` was not found on this machine");
}

TEST(RunRemedyCommand, StartFailureNamesTheSystemError) {
  auto ignore = [](RemedyEvent) {};
  auto result = run_remedy_command(platform::Command("/nonexistent/installer"), {}, ignore);
  ASSERT_FALSE(result);
  // The wording comes from the system and differs between platforms, so the test demands just that
  // there is some.
  EXPECT_FALSE(result.error().text.empty());
}

}  // namespace
}  // namespace zimbrel::core
