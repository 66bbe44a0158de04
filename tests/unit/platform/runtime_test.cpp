/*
 * Tests tasks started on a runtime and the handles that answer their results. An `Enter` guard
 * makes a runtime the current one for its scope, so the free `spawn` and `spawn_blocking` need no
 * runtime passed to them. Results and exceptions come out through `get`, `join` or `join_all`; a
 * handle dropped or assigned over waits for its task instead, and a runtime going away finishes
 * what was queued.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zimbrel::platform::join;
using zimbrel::platform::join_all;
using zimbrel::platform::Runtime;

namespace {

TEST(Runtime, TasksThatWaitForEachOtherDoNotStarveThePool) {
  Runtime runtime(8);
  Runtime::Enter enter(runtime);
  // Each task waits for the next one, so they all run at once: a fixed pool of one would hang.
  std::vector<std::promise<void>> gates(6);
  std::vector<zimbrel::platform::Task<int>> tasks;
  for (size_t i = 0; i < gates.size(); ++i) {
    tasks.push_back(zimbrel::platform::spawn([&gates, i] {
      // Task 5 has no next gate and opens its own at once; that frees task 4, and so on down to
      // task 0, which was spawned first.
      if (i + 1 < gates.size()) gates[i + 1].get_future().wait();
      gates[i].set_value();
      return static_cast<int>(i);
    }));
  }
  auto results = join_all(std::move(tasks));
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Runtime, JoinAnswersResultsInOrderAndPassesExceptionsOn) {
  Runtime runtime;
  Runtime::Enter enter(runtime);
  auto [a, b] = join(zimbrel::platform::spawn([] { return std::string("probe"); }),
                     zimbrel::platform::spawn_blocking([] { return 7; }));
  EXPECT_EQ(a, "probe");
  EXPECT_EQ(b, 7);
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = zimbrel::platform::spawn([]() -> int { throw std::runtime_error("broken invariant"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// Starts a slow task that writes into `finished`, then leaves the scope without joining it.
void leave_early(std::atomic<bool>& finished, bool by_throwing) {
  auto task = zimbrel::platform::spawn([&finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  // Unwinding destroys `task` just as the plain return does. The task writes through a reference
  // to the caller's variable, so it must have ended before the caller goes on.
  if (by_throwing) throw std::runtime_error("a step failed");
}

TEST(Runtime, AHandleLeftBehindWaitsForItsTaskOnEveryPath) {
  Runtime runtime;
  Runtime::Enter enter(runtime);
  for (const bool by_throwing : {false, true}) {
    SCOPED_TRACE(by_throwing ? "exception" : "early return");
    std::atomic<bool> finished{false};
    try {
      leave_early(finished, by_throwing);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(finished.load());
  }
  // A handle assigned over waits for the task it held.
  std::atomic<bool> first{false};
  auto task = zimbrel::platform::spawn([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first = true;
  });
  task = zimbrel::platform::spawn([] {});
  EXPECT_TRUE(first.load());
}

TEST(Runtime, WhatATaskCapturedIsReleasedBeforeItsResultArrives) {
  Runtime runtime;
  Runtime::Enter enter(runtime);
  auto held = std::make_shared<int>(5);
  // The move below leaves the closure as the sole owner, so an expired watch means the closure
  // itself was destroyed before `get` answered.
  std::weak_ptr<int> watch = held;
  auto task = zimbrel::platform::spawn([held = std::move(held)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return *held;
  });
  EXPECT_EQ(task.get(), 5);
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, TasksSeeTheirOwnRuntimeAsCurrent) {
  Runtime runtime;
  Runtime::Enter enter(runtime);
  auto inside = zimbrel::platform::spawn([] { return &Runtime::current(); }).get();
  EXPECT_EQ(inside, &runtime);
}

TEST(Runtime, ReleasingItRunsWhatWasQueued) {
  std::atomic<int> done{0};
  {
    Runtime runtime(2);
    for (int i = 0; i < 20; ++i) {
      // `done` is declared outside the block, so it outlives the tasks that still run while the
      // runtime is being destroyed.
      runtime.spawn([&done] { done.fetch_add(1); });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
