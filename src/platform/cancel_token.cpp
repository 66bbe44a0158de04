#include "platform/cancel_token.hpp"

namespace zimbrel::platform {

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  auto token = stop_token();
  // Returns at the deadline or at once when a stop is (or already was) requested.
  woken.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested();
}

void CancelToken::wait() const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop_token(), [] { return false; });
}

}  // namespace zimbrel::platform
