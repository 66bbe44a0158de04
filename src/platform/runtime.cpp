/*
 * Runs submitted jobs on a pool of threads that grows on demand up to a limit. Submitting queues a
 * job under the mutex, then wakes a worker or starts one; workers take jobs in order. Destruction
 * lets the queued jobs finish before it joins the threads.
 */
#include "platform/runtime.hpp"

#include <stdexcept>
#include <system_error>

namespace zimbrel::platform {
namespace {

thread_local Runtime* current_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

Runtime& Runtime::current() {
  if (current_runtime != nullptr) return *current_runtime;
  static Runtime fallback;
  return fallback;
}

Runtime::Enter::Enter(Runtime& runtime) : previous_(current_runtime) { current_runtime = &runtime; }

Runtime::Enter::~Enter() { current_runtime = previous_; }

void Runtime::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw std::logic_error("a task was spawned on a runtime that is shutting down");
  queue_.push_back(std::move(job));
  // The new job is already counted: with one idle worker and two queued jobs, another thread is
  // started if the limit allows.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  auto thread = NamedThread::start("zimbrel-pool", kWorkerStackSize, [this] { work(); });
  if (!thread) {
    if (threads_.empty()) {
      // No thread exists to run the job, so it is taken back before the throw.
      queue_.pop_back();
      throw std::system_error(thread.error(), "starting a runtime thread");
    }
    return;  // the running threads take the job
  }
  threads_.push_back(std::move(*thread));
}

void Runtime::work() {
  current_runtime = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Jobs run unlocked, so they can submit more.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace zimbrel::platform
