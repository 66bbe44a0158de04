#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace zimbrel::platform {

// 16 MiB: the stack of the command's worker thread and of the runtime's threads.
inline constexpr std::size_t kWorkerStackSize = 16u * 1024u * 1024u;

// A joinable thread with a name (shown by debuggers and fault reports; at most 15 bytes are kept)
// and a stack of a chosen size, which std::thread cannot set.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), running_(other.running_) { other.running_ = false; }
  NamedThread& operator=(NamedThread&& other) = delete;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // joins a thread that was not joined

  // Starts `body` on a new thread; fails with the operating system's error.
  static std::expected<NamedThread, std::error_code> start(std::string name, std::size_t stack_size,
                                                           std::function<void()> body);

  bool joinable() const { return running_; }
  void join();
  // Lets the thread run on its own; it is never joined.
  void detach();

 private:
  pthread_t handle_{};
  bool running_ = false;
};

}  // namespace zimbrel::platform
