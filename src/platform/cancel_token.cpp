/*
 * Implements the sleeps that end on cancellation and the count of waits an interruption may end.
 * Each sleep uses its own mutex and condition, which nobody notifies: the stop token does the
 * waking.
 */
#include "platform/cancel_token.hpp"

namespace zimbrel::platform {

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  auto token = stop_token();
  // Returns at the deadline or at once when a stop is (or already was) requested.
  woken.wait_until(lock, token, deadline, [] { return false; });
  // The predicate is constantly false, so the token alone tells cancellation from a passed
  // deadline.
  return token.stop_requested();
}

void CancelToken::wait() const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop_token(), [] { return false; });
}

CancelToken::WaitScope::WaitScope(const CancelToken& token) : waits_(token.waits_) {
  std::lock_guard hold(waits_->mutex);
  ++waits_->open;
}

CancelToken::WaitScope::~WaitScope() {
  std::lock_guard hold(waits_->mutex);
  --waits_->open;
}

bool CancelToken::cancel_if_waiting() {
  // Holding the mutex through cancel() keeps the last scope from closing between check and
  // cancellation.
  std::lock_guard hold(waits_->mutex);
  if (waits_->open == 0) return false;
  cancel();
  return true;
}

}  // namespace zimbrel::platform
