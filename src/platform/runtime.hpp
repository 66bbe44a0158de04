#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread.hpp"

namespace zimbrel::platform {

// A task that runs on a pool thread. The handle waits for the task when it is destroyed, so that a
// task started in a scope is joined before the scope ends on every path (early returns and
// exceptions too), and nothing it borrows from the scope is released under it.
template <class R>
class Task {
 public:
  Task() = default;
  explicit Task(std::future<R> future) : future_(std::move(future)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      finish();
      future_ = std::move(other.future_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { finish(); }

  // Whether the handle has a task whose result was not taken yet.
  bool valid() const noexcept { return future_.valid(); }
  void wait() const { future_.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    return future_.wait_for(timeout);
  }
  template <class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
    return future_.wait_until(deadline);
  }
  // The task's result (waiting for it), or the exception it threw; once only.
  R get() { return future_.get(); }

 private:
  void finish() noexcept {
    if (future_.valid()) future_.wait();
  }

  std::future<R> future_;
};

// Runs the job, destroys it, then settles the promise with its result or its exception.
template <class R, class F>
void run_and_settle(std::optional<F>& job, std::promise<R>& promise) {
  try {
    if constexpr (std::is_void_v<R>) {
      (*job)();
      job.reset();
      promise.set_value();
    } else {
      R result = (*job)();
      job.reset();
      promise.set_value(std::move(result));
    }
  } catch (...) {
    job.reset();
    promise.set_exception(std::current_exception());
  }
}

// The pool on which a command's spawned tasks and its blocking work run. Threads are started on
// demand, up to a limit, so that a task that waits for another task does not starve the pool; idle
// threads are kept until the runtime is released. Every thread has a 16 MiB stack.
class Runtime {
 public:
  explicit Runtime(std::size_t max_threads = 64);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Runs the jobs already queued, then joins every thread.
  ~Runtime();

  // Runs `job` on a pool thread; its result, or the exception it threw, reaches the task. The job
  // and what it captured are destroyed before the result is handed over, so that once the task
  // is ready nothing of it runs any more.
  template <class F>
  auto spawn(F job) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    struct State {
      explicit State(F&& f) : job(std::move(f)) {}
      std::optional<F> job;
      std::promise<R> promise;
    };
    auto state = std::make_shared<State>(std::move(job));
    Task<R> task(state->promise.get_future());
    submit([state] { run_and_settle<R>(state->job, state->promise); });
    return task;
  }

  // The runtime of the running command: the one entered on this thread (pool threads are in
  // their own runtime), else one kept for the rest of the process.
  static Runtime& current();

  // Makes a runtime current on this thread for the lifetime of the guard.
  class Enter {
   public:
    explicit Enter(Runtime& runtime);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  void submit(std::function<void()> job);
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<NamedThread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A task on the current runtime.
template <class F>
auto spawn(F job) {
  return Runtime::current().spawn(std::move(job));
}

// Blocking work (a folder tree's removal, an interface scan, an installer) on the current
// runtime's pool, so that it never holds the command's own thread while others wait.
template <class F>
auto spawn_blocking(F job) {
  return Runtime::current().spawn(std::move(job));
}

// Waits for every task, in order, and answers their results; an exception of one is rethrown
// after all have ended.
template <class... R>
std::tuple<R...> join(Task<R>... tasks) {
  (tasks.wait(), ...);
  return std::tuple<R...>(tasks.get()...);
}

template <class R>
std::vector<R> join_all(std::vector<Task<R>> tasks) {
  for (auto& task : tasks) task.wait();
  std::vector<R> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) results.push_back(task.get());
  return results;
}

}  // namespace zimbrel::platform
