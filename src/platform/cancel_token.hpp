#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zimbrel::platform {

// The waits of a token that an interruption may end.
struct CancelWaits {
  std::mutex mutex;
  int open = 0;
};

// A shared cancellation flag: copies share one state, which once cancelled stays cancelled.
// Cancelling is thread-safe and wakes every wait on the token at once.
class CancelToken {
 public:
  CancelToken() = default;

  void cancel() { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }
  std::stop_token stop_token() const { return source_.get_token(); }

  // Sleeps for `duration` unless the token is cancelled first, also when it already is.
  // Answers true when the wait ended by cancellation.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> duration) const {
    return wait_until(std::chrono::steady_clock::now() + duration);
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Waits until the token is cancelled.
  void wait() const;

  // Marks a wait that an interruption may end: while one lives, cancel_if_waiting cancels the
  // token; once it is gone, it does not.
  class [[nodiscard]] WaitScope {
   public:
    explicit WaitScope(const CancelToken& token);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    std::shared_ptr<CancelWaits> waits_;
  };
  WaitScope waiting() const { return WaitScope(*this); }

  // Cancels the token when a WaitScope of it lives, and answers whether it did.
  bool cancel_if_waiting();

 private:
  std::stop_source source_;
  std::shared_ptr<CancelWaits> waits_ = std::make_shared<CancelWaits>();
};


}  // namespace zimbrel::platform
