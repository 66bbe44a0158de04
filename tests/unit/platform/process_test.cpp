/*
 * Runs real child processes, mostly small shell scripts, and checks what the runner reports: exit
 * codes, signals, captured text, streamed lines, and errors for a failed start, a deadline, a
 * cancellation or too much output. A Command says what to run and Limits when to stop it; the
 * answer is a result or a ProcessError. Several tests have the child write a pid into a TempDir,
 * so that process_gone can tell afterwards whether the process has ended. The death tests play
 * their scenario in a forked copy of the test, because it ends that process.
 */
#include "platform/process.hpp"
#include "platform/child_guard.hpp"
#include "support/test_paths.hpp"
#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zimbrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string script(const std::string& name) { return std::string(ZIMBREL_TEST_DATA) + "/fake_engine/scripts/" + name; }

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable string rather
    // than a literal.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-process-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters because
    // an exception leaving a destructor ends the program.
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed, keeps empty lines and also yields a last line that has no line
  // feed: "a\n\nb" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A process that no longer exists, or only as a zombie waiting for its reaper, within the bound.
bool process_gone(pid_t pid, std::chrono::milliseconds bound = 2s) {
  // The bound becomes a number of tries: 2 s gives 200 of them, 10 ms apart. A bound below 10 ms
  // gives none and answers false.
  for (int i = 0; i < bound / 10ms; ++i) {
    if (!zimbrel::testing::process_runs(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunCaptured, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would split, expand or unquote these, and would run the last one as two commands and a
  // pipe. The empty string must arrive as an argument of its own.
  const std::vector<std::string> args = {"two words", "$HOME", "*", "it's \"quoted\"", "", "a;b|c"};
  auto result = run_captured(Command(script("args.sh"), args));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(lines_of(result->out), args);
  EXPECT_EQ(result->err, "");
}

TEST(RunCaptured, RunsInTheWorkingFolderWithTheEnvironmentChanged) {
  TempDir dir;
  ::setenv("ZIMBREL_TEST_REMOVED", "present", 1);
  ::setenv("ZIMBREL_TEST_REPLACED", "old", 1);
  Command command(script("where.sh"), {"ZIMBREL_TEST_REMOVED", "ZIMBREL_TEST_REPLACED", "ZIMBREL_TEST_ADDED", "HOME"});
  command.cwd = dir.path;
  // One variable of each kind: taken away, overwritten and new. The value "x=y" shows that an
  // equals sign within a value survives.
  command.unset_env("ZIMBREL_TEST_REMOVED").set_env("ZIMBREL_TEST_REPLACED", "new").set_env("ZIMBREL_TEST_ADDED", "x=y");
  auto result = run_captured(command);
  ASSERT_TRUE(result) << result.error().text();
  // The script's first line is its working folder, compared with the canonical path because the
  // temporary folder may be reached through a symbolic link. HOME was not touched, so it must be
  // inherited.
  const std::vector<std::string> want = {fs::canonical(dir.path).string(), "ZIMBREL_TEST_REMOVED=<unset>",
                                         "ZIMBREL_TEST_REPLACED=new", "ZIMBREL_TEST_ADDED=x=y",
                                         std::string("HOME=") + std::getenv("HOME")};
  EXPECT_EQ(lines_of(result->out), want);
  EXPECT_EQ(command.env_value("ZIMBREL_TEST_REPLACED"), "new");
  // This process still has the variable set to "present"; the command answers for its own
  // environment, where it is unset.
  EXPECT_EQ(command.env_value("ZIMBREL_TEST_REMOVED"), std::nullopt);
}

TEST(RunCaptured, ReportsExitCodesAndSignals) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {script("exit_with.sh"), {"0"}, ExitStatus::exited(0), "exit code: 0"},
      {script("exit_with.sh"), {"3"}, ExitStatus::exited(3), "exit code: 3"},
      {script("killed.sh"), {"TERM"}, ExitStatus::killed(SIGTERM), "signal: 15 (SIGTERM)"},
      {script("killed.sh"), {"KILL"}, ExitStatus::killed(SIGKILL), "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto result = run_captured(Command(c.program, c.args));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, c.status) << c.text;
    EXPECT_EQ(result->status.text(), c.text);
    // Success means a normal exit with code 0, so a signalled child is never a success.
    EXPECT_EQ(result->status.success(), c.status.code == 0 && !c.status.signaled);
  }
  auto both = run_captured(Command(script("exit_with.sh"), {"1"}));
  ASSERT_TRUE(both);
  // exit_with.sh writes one line to each stream, which shows that the two are captured apart.
  EXPECT_EQ(both->out, "to stdout\n");
  EXPECT_EQ(both->err, "to stderr\n");
}

TEST(ExitStatusText, WritesLargeCodesInHexadecimal) {
  // As an int this value is negative; the text shows the same 32 bits as unsigned hexadecimal
  // instead of a decimal number.
  EXPECT_EQ(ExitStatus::exited(static_cast<int>(0xC000013Au)).text(), "exit code: 0xc000013a");
  ExitStatus dumped = ExitStatus::killed(SIGSEGV);
  dumped.core_dumped = true;
  EXPECT_EQ(dumped.text(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(RunCaptured, DeadlineKillsTheWholeProcessGroup) {
  TempDir dir;
  const fs::path pid_file = dir.path / "grandchild.pid";
  Command command(script("hang.sh"), {pid_file.string()});
  // The script leaves a grandchild behind. With a group of its own the whole family can be killed
  // at once, without touching the test's own group.
  command.own_process_group = true;
  const auto began = std::chrono::steady_clock::now();
  // A deadline of one second and an empty stop token, so only the time can end this run.
  auto result = run_captured(command, Limits{1s, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessError::Kind::timed_out);
  EXPECT_EQ(result.error().text(), "timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the child's 60 s
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is not a child of this process and cannot be waited for here, so its end is
  // polled.
  EXPECT_TRUE(process_gone(grandchild)) << "the grandchild outlived the deadline";
}

TEST(RunCaptured, CancellationKillsTheChild) {
  TempDir dir;
  Command command(script("hang.sh"), {(dir.path / "pid").string()});
  command.own_process_group = true;
  std::stop_source stop;
  // The pause leaves the script time to write its pid file before it is stopped. The thread refers
  // to stop, which is declared first and so outlives the join in the thread's destructor.
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto result = run_captured(command, Limits{std::nullopt, stop.get_token()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessError::Kind::cancelled);
  pid_t grandchild = 0;
  std::ifstream(dir.path / "pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunCaptured, MissingProgramFailsToStart) {
  struct Case {
    std::string program;
    int os_error;
  };
  TempDir dir;
  const fs::path not_executable = dir.path / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // A bare name that the search does not find, a path to nothing, and a file that exists but lacks
  // execute permission.
  const Case cases[] = {
      {"zimbrel-no-such-program", ENOENT},
      {(dir.path / "absent").string(), ENOENT},
      {not_executable.string(), EACCES},
  };
  for (const auto& c : cases) {
    auto result = run_captured(Command(c.program));
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().kind, ProcessError::Kind::start);
    EXPECT_EQ(result.error().os_error, c.os_error) << c.program;
    EXPECT_EQ(result.error().text(), std::system_category().message(c.os_error));
  }
  Command in_missing_folder(script("args.sh"));
  // The program itself exists here; a working folder that does not is reported as a failed start
  // as well.
  in_missing_folder.cwd = dir.path / "gone";
  auto result = run_captured(in_missing_folder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory");
}

TEST(RunCaptured, ChildSeesOnlyItsStandardStreams) {
  // A descriptor made without O_CLOEXEC must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // /proc/self is resolved by ls itself, so the listing shows the descriptors of the child and not
  // those of the test.
  auto result = run_captured(Command("/bin/ls", {"-1", "/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(result) << result.error().text();
  const auto listed = lines_of(result->out);
  const std::set<std::string> fds(listed.begin(), listed.end());
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(RunStreamed, SplitsLinesPerStream) {
  std::vector<std::pair<OutputStream, std::string>> got;
  auto status = run_streamed(Command(script("lines.sh")),
                             [&](OutputStream s, std::string_view line) { got.emplace_back(s, std::string(line)); });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->success());
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Lines are sorted by stream before comparing: the order within a stream is fixed, while the
  // order between the two is not tested.
  for (const auto& [stream, line] : got) (stream == OutputStream::out ? out : err).push_back(line);
  // The runner cuts line ends only; cleaning is the caller's choice.
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "10%\r50%\r100%", "\x1b[1;32mgreen\x1b[0m text", "tail without end"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err line", "   "}));
}

TEST(RunStreamed, KeepsALongLineWhole) {
  std::vector<std::string> got;
  auto status = run_streamed(Command(script("long_line.sh")),
                             [&](OutputStream, std::string_view line) { got.emplace_back(line); });
  ASSERT_TRUE(status);
  ASSERT_EQ(got.size(), 2u);
  // A line of 20000 bytes must reach the sink in one call, however many reads it takes to arrive.
  EXPECT_EQ(got[0], std::string(20000, 'x'));
  EXPECT_EQ(got[1], "short");
}

// A child that rewrites its progress with carriage returns is heard at each state: the child
// here goes on only once the test has seen its first state.
TEST(RunStreamed, CarriageReturnsEndStandardOutputLinesWhenAsked) {
  // The process id in the name keeps test processes that run at the same time from releasing each
  // other's child.
  const std::filesystem::path seen =
      std::filesystem::temp_directory_path() / ("zimbrel-streamed-" + std::to_string(::getpid()));
  std::filesystem::remove(seen);
  // The child prints "one" with a carriage return and no line feed, then waits for the file named
  // by its first argument. After "-c" and the script, "sh" becomes $0 and the path $1.
  const std::string child =
      "printf 'one\\r'; while [ ! -e \"$1\" ]; do sleep 0.05; done; printf 'two\\r\\nthree\\n\\r\\r'; "
      "printf 'err\\rline\\n' >&2; printf 'tail'";
  std::vector<std::pair<OutputStream, std::string>> got;
  StreamedRun run{Command("/bin/sh", {"-c", child, "sh", seen.string()}),
                  [&](OutputStream stream, std::string_view line) {
                    got.emplace_back(stream, std::string(line));
                    // Creating the file lets the child go on. If "one" were held back until a line
                    // feed, the child would wait on and the run would end at its 20 s limit.
                    if (line == "one") std::ofstream(seen).put('x');
                  },
                  true};
  auto status = run_streamed(std::move(run), Limits{std::chrono::seconds(20), {}});
  std::filesystem::remove(seen);
  ASSERT_TRUE(status) << status.error().text() << ": the first state never arrived while the child waited";
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& [stream, line] : got) (stream == OutputStream::out ? out : err).push_back(line);
  // "two\r\n" is one line, while the two carriage returns after "three\n" each end an empty one,
  // and "tail" is delivered although nothing ends it.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three", "", "", "tail"}))
      << "a carriage return and a line feed end one line";
  EXPECT_EQ(err, (std::vector<std::string>{"err\rline"})) << "standard error keeps its carriage returns";
}

TEST(RunStreamedAll, AnswersEveryRunInOrder) {
  std::vector<std::string> first;
  std::vector<std::string> third;
  std::vector<StreamedRun> runs;
  runs.push_back({Command(script("exit_with.sh"), {"0"}), [&](OutputStream, std::string_view l) { first.emplace_back(l); }});
  // The failing run stands in the middle, so that a result dropped or moved would show: the
  // answers must keep the places of their runs.
  runs.push_back({Command("zimbrel-no-such-program"), [](OutputStream, std::string_view) {}});
  runs.push_back({Command(script("exit_with.sh"), {"4"}), [&](OutputStream, std::string_view l) { third.emplace_back(l); }});
  auto results = run_streamed_all(std::move(runs));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], ExitStatus::exited(0));
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind, ProcessError::Kind::start);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(*results[2], ExitStatus::exited(4));
  // One line from each of the child's two streams.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(third.size(), 2u);
}

Command shell(std::string script_text) { return Command("/bin/sh", {"-c", std::move(script_text)}); }

TEST(OutputBound, CapturedOutputOfBothStreamsSharesOneBound) {
  struct Case {
    std::string script;
    std::size_t bound;
    bool fits;
  };
  // The bound itself still fits and one byte more does not. In the mixed cases 600 and 600 bytes
  // fill 1200 exactly, while 600 and 601 exceed it although neither stream does so alone.
  const Case cases[] = {
      {"head -c 1000 /dev/zero", 1000, true},
      {"head -c 1001 /dev/zero", 1000, false},
      {"head -c 600 /dev/zero; head -c 600 /dev/zero >&2", 1200, true},
      {"head -c 600 /dev/zero; head -c 601 /dev/zero >&2", 1200, false},
      {"head -c 600 /dev/zero >&2; head -c 601 /dev/zero", 1200, false},
      {"head -c 300000 /dev/zero", 300000, true},
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.max_output = c.bound;
    auto result = run_captured(shell(c.script), limits);
    if (c.fits) {
      ASSERT_TRUE(result) << c.script << ": " << result.error().text();
      EXPECT_EQ(result->out.size() + result->err.size(), c.bound) << c.script;
    } else {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.error().kind, ProcessError::Kind::too_large) << c.script;
      EXPECT_EQ(result.error().limit, c.bound) << c.script;
    }
  }
}

TEST(OutputBound, AChildThatWritesWithoutEndIsStoppedAtTheBound) {
  TempDir dir;
  const fs::path pid_file = dir.path / "pid";
  // The writer is a grandchild: the whole group has to go.
  Command command = shell("yes & echo $! > '" + pid_file.string() + "'; wait");
  command.own_process_group = true;
  Limits limits;
  // 1 << 20 bytes is the 1 MiB that the error text names.
  limits.max_output = std::size_t{1} << 20;
  const auto began = std::chrono::steady_clock::now();
  auto result = run_captured(command, limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessError::Kind::too_large);
  EXPECT_EQ(result.error().text(), "wrote more than 1 MiB of output");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The shell wrote $!, the pid of the background yes and not its own.
  pid_t writer = 0;
  std::ifstream(pid_file) >> writer;
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(process_gone(writer)) << "the writer outlived the bound";

  // With no bound of its own a captured run still has one.
  auto unbounded = run_captured(shell("exec yes"));
  // yes never ends by itself, so this run comes back only because captured output has a default
  // bound.
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().kind, ProcessError::Kind::too_large);
  EXPECT_EQ(unbounded.error().limit, default_output_limit);
}

TEST(OutputBound, StreamedRunsBoundOneUnfinishedLineOnly) {
  Limits limits;
  limits.max_output = 1024;
  std::size_t lines = 0;
  // Some 200000 bytes pass in total, far over the bound of 1024, but each line is a single
  // character. Lines already handed to the sink no longer count.
  auto many = run_streamed(shell("yes | head -n 100000"), [&](OutputStream, std::string_view) { ++lines; }, limits);
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(lines, 100000u);

  // /dev/zero holds no line feed, so this is one line that grows without end until it passes the
  // bound.
  auto endless = run_streamed(shell("exec cat /dev/zero"), [](OutputStream, std::string_view) {}, limits);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, ProcessError::Kind::too_large);
}

TEST(OutputBound, ByteCountsReadInTheirLargestWholeUnit) {
  // A larger unit is used only when it divides the count evenly: 1536 is one and a half KiB and
  // stays in bytes, and 4 MiB plus 1024 bytes is 4097 KiB.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "0 bytes"},        {1, "1 byte"},          {1000, "1000 bytes"}, {1024, "1 KiB"},
      {1536, "1536 bytes"},  {4u << 20, "4 MiB"},     {(4u << 20) + 1024, "4097 KiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_count_text(bytes), text) << bytes;
}

TEST(RunAttached, IgnoresCtrlCWhileTheChildRuns) {
  // Lead a process group of our own, so that the child's SIGINT to its group stays in this test.
  ASSERT_EQ(::setpgid(0, 0), 0);
  auto status = run_attached(Command(script("sigint_group.sh")));
  ASSERT_TRUE(status) << status.error().text();
  // The signal went to the whole group, this process included. The child died of it and the test
  // is still here to read the status.
  EXPECT_EQ(*status, ExitStatus::killed(SIGINT));
  // With a null new action, sigaction only reports the current one.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the disposition of SIGINT is restored";

  auto exited = run_attached(Command(script("exit_with.sh"), {"7"}));
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, ExitStatus::exited(7));
}

// Past its limit an attached child is killed, even one that ignores SIGTERM; one that ends in time
// answers its status.
TEST(RunAttached, AChildPastItsLimitIsEndedAndTheRunTimesOut) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* script;
  };
  // Each script writes its own pid first. The exec in the first case keeps that pid, so the file
  // names the sleeping process itself; the second must be killed by something stronger than
  // SIGTERM.
  for (const Case& c : {Case{"ends on SIGTERM", "echo $$ > \"$1\"; exec sleep 30"},
                        Case{"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; while :; do sleep 1; done"}}) {
    SCOPED_TRACE(c.what);
    const fs::path pid_file = dir.path / "pid";
    // Otherwise the second case could read the pid that the first one left.
    fs::remove(pid_file);
    auto ran = run_attached(Command("sh", {"-c", c.script, "attached", pid_file.string()}), 300ms);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ProcessError::Kind::timed_out);
    EXPECT_EQ(ran.error().deadline, 300ms);
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(child)) << "the child outlived its run";
  }
  // A limit that is not reached leaves the child's own status as the answer.
  auto in_time = run_attached(Command(script("exit_with.sh"), {"4"}), 30s);
  ASSERT_TRUE(in_time) << in_time.error().text();
  EXPECT_EQ(*in_time, ExitStatus::exited(4));
}

// In a child of the test, since no child starts in a process that has stopped its children.
// Forked as it is, so that the case and the test share their folder.
TEST(StopChildrenDeathTest, SignalsEveryGroupKillsWhatOutlivesTheGraceAndRunsTheRemovals) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const fs::path obeys_pid = dir.path / "obeys.pid";
  const fs::path ignores_pid = dir.path / "ignores.pid";
  const fs::path removed = dir.path / "removed";
  const auto scenario = [&] {
    // _Exit skips destructors, so the forked copy does not remove the folder that the parent still
    // has to read.
    const auto fail = [](const char* why) {
      std::fprintf(stderr, "%s\n", why);
      std::_Exit(1);
    };
    // One child ends on the signal; one ignores it, and so does the helper it leaves behind.
    Command obeys(script("hang.sh"), {obeys_pid.string()});
    Command ignores("sh", {"-c", "trap '' TERM; sh -c \"trap '' TERM; sleep 60\" & echo $! > \"$1\"; echo up; wait",
                           "ignoring", ignores_pid.string()});
    std::vector<StreamedRun> runs;
    // Counted up by the sinks during the run and read by this thread meanwhile, hence atomic.
    std::atomic<int> up{0};
    const LineSink count = [&](OutputStream, std::string_view) { ++up; };
    runs.push_back(StreamedRun{obeys, count});
    runs.push_back(StreamedRun{ignores, count});
    std::vector<std::expected<ExitStatus, ProcessError>> results;
    // run_streamed_all returns only when its children have ended, so it gets a thread of its own
    // and this one is free to stop them.
    std::thread runner([&] { results = run_streamed_all(std::move(runs)); });
    // Waits up to 30 s for two lines of output, so that the stop meets children that are already
    // running.
    for (int i = 0; i < 3000 && up < 2; ++i) std::this_thread::sleep_for(10ms);
    if (up < 2) fail("the children did not start");
    // This guard is still alive when the children are stopped, so its command must run; the one in
    // the block below has ended by then, so its command must not.
    std::optional<RemovalOnSignal> kept;
    kept.emplace(Command("sh", {"-c", "echo gone > \"$1\"", "removal", removed.string()}));
    { const RemovalOnSignal ended(Command("sh", {"-c", "echo wrong > \"$1\"", "removal", removed.string() + ".x"})); }
    // SIGTERM goes out first; what still runs 500 ms later is killed with SIGKILL, which the two
    // statuses below tell apart.
    stop_children(SIGTERM, 500ms, 30s);
    // results is written by the runner thread and may be read only after the join.
    runner.join();
    if (!results[0] || *results[0] != ExitStatus::killed(SIGTERM)) fail("the child was not ended by SIGTERM");
    if (!results[1] || *results[1] != ExitStatus::killed(SIGKILL)) fail("the child that ignores SIGTERM was not killed");
    if (!fs::exists(removed)) fail("the removal did not run");
    if (fs::exists(removed.string() + ".x")) fail("a removal whose guard had ended ran");
    // The stop is final: a later start is refused with ECANCELED, even for a program that exists.
    auto after = run_captured(Command("true"));
    if (after || after.error().kind != ProcessError::Kind::start || after.error().os_error != ECANCELED)
      fail("a child started after the stop");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  // The pids were written by children of the forked copy into the shared folder. They belong to
  // helpers and not to the direct children, so they show that the whole groups were stopped.
  for (const fs::path& file : {obeys_pid, ignores_pid}) {
    pid_t helper = 0;
    std::ifstream(file) >> helper;
    ASSERT_GT(helper, 0) << file;
    EXPECT_TRUE(process_gone(helper)) << "a helper of a stopped child outlived the stop: " << file;
  }
}

// A process killed outright cannot stop its children: its watcher does, signalling each group and
// killing what ignores the signal once the grace has passed.
TEST(ChildGuardDeathTest, AProcessKilledOutrightLeavesNoChildRunning) {
  // The fast style forks without starting the test anew, so the copy writes its pids into the
  // folder that this process reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const fs::path obeys_pid = dir.path / "obeys.pid";
  const fs::path ignores_pid = dir.path / "ignores.pid";
  const fs::path plain_pid = dir.path / "plain.pid";
  const auto scenario = [&] {
    Command obeys(script("hang.sh"), {obeys_pid.string()});
    obeys.own_process_group = true;
    Command ignores("sh", {"-c", "trap '' TERM; sh -c \"trap '' TERM; sleep 60\" & echo $! > \"$1\"; echo up; wait",
                           "ignoring", ignores_pid.string()});
    ignores.own_process_group = true;
    // A child in this process's own group, as an attached run is.
    Command plain("sh", {"-c", "echo $$ > \"$1\"; exec sleep 60", "plain", plain_pid.string()});
    std::vector<StreamedRun> runs;
    for (auto* command : {&obeys, &ignores}) runs.push_back(StreamedRun{*command, [](OutputStream, std::string_view) {}});
    // The runs block for as long as their children live, and SIGKILL ends the process under them,
    // so the threads are detached and not joined.
    std::thread([runs = std::move(runs)]() mutable { (void)run_streamed_all(std::move(runs)); }).detach();
    std::thread([plain] { (void)run_quiet(plain); }).detach();
    const auto written = [](const fs::path& file) { return fs::exists(file) && fs::file_size(file) > 0; };
    // Killing the process before the three pid files have content would leave nothing to check;
    // the wait ends after 30 s at the latest.
    for (int i = 0; i < 3000 && !(written(obeys_pid) && written(ignores_pid) && written(plain_pid)); ++i)
      std::this_thread::sleep_for(10ms);
    ::raise(SIGKILL);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGKILL), "");
  for (const fs::path& file : {obeys_pid, ignores_pid, plain_pid}) {
    pid_t child = 0;
    // A failed read leaves no positive pid, so the file is opened again, up to 300 times at 10 ms,
    // about 3 s in all.
    for (int i = 0; i < 300 && child <= 0; ++i) {
      std::ifstream(file) >> child;
      if (child <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0) << file;
    // The watcher waits out its grace before it kills the child that ignores SIGTERM, so the bound
    // is three times that grace.
    EXPECT_TRUE(process_gone(child, 3 * std::chrono::milliseconds(kChildGuardGraceMilliseconds)))
        << "a child outlived the process that started it: " << file;
  }
}

TEST(RunQuiet, AnswersTheStatusOnly) {
  auto ok = run_quiet(Command(script("exit_with.sh"), {"0"}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  auto bad = run_quiet(Command(script("exit_with.sh"), {"2"}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, ExitStatus::exited(2));
}

TEST(SearchPath, FindsTheFirstExecutableFile) {
  TempDir dir;
  const fs::path a = dir.path / "a";
  const fs::path b = dir.path / "b";
  const fs::path c = dir.path / "c";
  fs::create_directories(a / "tool");  // a folder of that name does not count
  fs::create_directories(b);
  fs::create_directories(c);
  std::ofstream(b / "tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(c / "tool") << "#!/bin/sh\n";
  fs::permissions(c / "tool", fs::perms::owner_all);
  // The doubled colon makes an empty entry between a and b, which the search has to get past. Only
  // c holds a regular file that may be executed.
  const std::string path_value = a.string() + "::" + b.string() + ":" + c.string();
  EXPECT_EQ(find_on_search_path("tool", path_value), (c / "tool").string());
  EXPECT_EQ(find_on_search_path("missing", path_value), std::nullopt);
  // A name with a slash is answered as it stands, without a search, although no such file was made
  // here.
  EXPECT_EQ(find_on_search_path("./rel/tool", path_value), "./rel/tool");
  EXPECT_EQ(split_search_path("/x::/y"), (std::vector<std::string>{"/x", "", "/y"}));
  // Splitting yields one entry more than there are colons, so an empty value gives one empty
  // entry.
  EXPECT_EQ(split_search_path(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace zimbrel::platform
