/*
 * Exercises a cancel token shared between copies and threads, and the Ctrl-C watcher that cancels
 * it. wait_for returns true when cancellation ended the wait and false when time ran out, which is
 * how the tests tell the two apart.
 */
#include "cli/cancel.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/cancel.hpp"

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
  // Returns only because the token is already cancelled; without that it would block for good.
  token.wait();
}

TEST(CancelToken, CancellingFromAnotherThreadWakesEveryWait) {
  CancelToken token;
  auto first = std::async(std::launch::async, [token] { return token.wait_for(std::chrono::hours(1)); });
  auto second = std::async(std::launch::async, [token] {
    token.wait();
    return true;
  });
  // Gives both threads time to be asleep when cancel comes. A late one still passes, as the token
  // stays cancelled.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(CtrlCWatcher, TheFirstInterruptCancelsTheTokenAndRestoresTheDefault) {
  CancelToken token;
  zimbrel::cli::watch_ctrl_c(token);
  ASSERT_FALSE(token.is_cancelled());
  // The watcher must be in place by now, since the default action of SIGINT would end the test
  // process.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(token.wait_for(std::chrono::seconds(30))) << "the watcher did not cancel the token";
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second Ctrl-C must end the process";
}

}  // namespace
