#include "cli/signals.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <thread>

#include "platform/cancel_token.hpp"
#include "platform/process.hpp"
#include "platform/signal_cleanup.hpp"

using namespace std::chrono_literals;
using zimbrel::platform::CancelToken;

namespace {

TEST(CancelToken, CopiesShareOneStateThatStaysCancelled) {
  CancelToken token;
  CancelToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.stop_token().stop_requested());
  copy.cancel();
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelToken, WaitRunsOutWhenNothingCancels) {
  CancelToken token;
  EXPECT_FALSE(token.wait_for(20ms));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelToken, AnAlreadyCancelledTokenEndsTheWaitAtOnce) {
  CancelToken token;
  token.cancel();
  // An hour-long wait that returns at all can only have been ended by the token.
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
  token.wait();
}

TEST(CancelToken, CancellingFromAnotherThreadWakesEveryWait) {
  CancelToken token;
  auto first = std::async(std::launch::async, [token] { return token.wait_for(std::chrono::hours(1)); });
  auto second = std::async(std::launch::async, [token] {
    token.wait();
    return true;
  });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

// The watcher changes the whole process: each case runs in a child of the test.
class SignalWatcherDeathTest : public ::testing::Test {
 protected:
  // Forked as it is, so that the case and the test share their folders.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(SignalWatcherDeathTest, ATerminatingSignalStopsTheChildrenAndEndsWithItsCode) {
  char pattern[] = "/tmp/zimbrel-signals-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string pid_file = std::string(pattern) + "/helper.pid";
  struct Case {
    int signal;
    int code;
    const char* said;
  };
  for (const Case c : {Case{SIGTERM, 143, "stopped by SIGTERM"}, Case{SIGHUP, 129, "stopped by SIGHUP"},
                       Case{SIGINT, 130, "stopped by SIGINT"}}) {
    ::unlink(pid_file.c_str());
    const auto scenario = [&] {
      zimbrel::cli::watch_terminating_signals();
      std::thread runner([&] {
        // A child that ignores the signal, with a helper of its own.
        (void)zimbrel::platform::run_captured(zimbrel::platform::Command(
            "sh", {"-c", "trap '' TERM HUP INT; sleep 60 & echo $! > \"$1\"; wait", "child", pid_file}));
      });
      runner.detach();
      for (int i = 0; i < 3000 && ::access(pid_file.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
      ::raise(c.signal);
      std::this_thread::sleep_for(60s);
      std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(c.code), c.said) << c.said;
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !zimbrel::testing::process_runs(helper);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << c.said << ": the child's helper outlived the program";
  }
  std::filesystem::remove_all(pattern);
}

TEST_F(SignalWatcherDeathTest, TheFirstCtrlCDuringAWaitCancelsItAndTheSecondEndsTheProcess) {
  const auto scenario = [] {
    CancelToken token;
    zimbrel::cli::watch_ctrl_c(token);
    {
      const auto waiting = token.waiting();
      ::raise(SIGINT);
      if (!token.wait_for(std::chrono::seconds(30))) std::_Exit(1);
    }
    ::raise(SIGINT);
    std::this_thread::sleep_for(60s);
    std::_Exit(2);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(130), "stopped by SIGINT");
}

// Outside the token's waits, before the first or after it, Ctrl-C stops the command at once.
TEST_F(SignalWatcherDeathTest, ACtrlCOutsideTheTokensWaitsEndsTheProcess) {
  for (const bool waited_before : {false, true}) {
    const auto scenario = [waited_before] {
      CancelToken token;
      zimbrel::cli::watch_ctrl_c(token);
      if (waited_before) {
        const auto waiting = token.waiting();
        (void)token.wait_for(1ms);
      }
      ::raise(SIGINT);
      // Nothing cancels the token: the process ends before this wait does.
      (void)token.wait_for(60s);
      std::_Exit(token.is_cancelled() ? 3 : 2);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(130), "stopped by SIGINT") << waited_before;
  }
}

// What the command started and must stop is stopped after the signal, by children that start
// though no other child may; what could not be stopped is the last line, in place of the claim
// that everything was.
TEST_F(SignalWatcherDeathTest, ACleanupRunsAfterTheSignalAndWhatItLeftIsTheLastLine) {
  char pattern[] = "/tmp/zimbrel-signals-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string done_file = std::string(pattern) + "/stopped";
  struct Case {
    const char* left;  // the cleanup's answer
    const char* last_line;
  };
  for (const Case c : {Case{"", "\n  \u2717 stopped by SIGTERM, with what it had started\n$"},
                       Case{"the database it had started was left running: `zimbrel stop /srv/a` stops it",
                            "\n  \u2717 stopped by SIGTERM; the database it had started was left running: `zimbrel "
                            "stop /srv/a` stops it\n$"}}) {
    ::unlink(done_file.c_str());
    const auto scenario = [&] {
      zimbrel::cli::watch_terminating_signals();
      const zimbrel::platform::CleanupOnSignal cleanup([&]() -> std::string {
        auto ran = zimbrel::platform::run_captured(
            zimbrel::platform::Command("sh", {"-c", "sleep 1; echo done > \"$1\"", "cleanup", done_file}));
        if (!ran || !ran->status.success()) return "the cleanup's child did not run";
        return c.left;
      });
      ::raise(SIGTERM);
      std::this_thread::sleep_for(60s);
      std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(128 + SIGTERM), c.last_line) << c.left;
    EXPECT_TRUE(std::filesystem::exists(done_file)) << "the cleanup ran to its end before the process did";
  }
  std::filesystem::remove_all(pattern);
}

// The cleanup's words name folders: nothing of them can act on the terminal.
TEST(SignalEndLine, WhatWasLeftIsText) {
  const std::string line = zimbrel::cli::signal_end_line(
      SIGINT, {"left running: `zimbrel stop /srv/a\x1b]0;owned\x07\nb` stops it", "and more"});
  EXPECT_EQ(line, "\n  \u2717 stopped by SIGINT; left running: `zimbrel stop /srv/a b` stops it; and more\n");
}

TEST_F(SignalWatcherDeathTest, ASignalThatWasIgnoredAtStartStaysIgnored) {
  const auto scenario = [] {
    ::signal(SIGHUP, SIG_IGN);
    zimbrel::cli::watch_terminating_signals();
    ::raise(SIGHUP);
    std::this_thread::sleep_for(200ms);
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
