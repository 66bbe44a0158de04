#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread.hpp"

namespace zimbrel::platform {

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

  // Runs `job` on a pool thread; its result, or the exception it threw, reaches the future.
  template <class F>
  auto spawn(F job) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    submit([task] { (*task)(); });
    return future;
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
std::tuple<R...> join(std::future<R>... futures) {
  (futures.wait(), ...);
  return std::tuple<R...>(futures.get()...);
}

template <class R>
std::vector<R> join_all(std::vector<std::future<R>> futures) {
  for (auto& future : futures) future.wait();
  std::vector<R> results;
  results.reserve(futures.size());
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

}  // namespace zimbrel::platform
