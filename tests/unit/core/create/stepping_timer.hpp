#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/connect/grant_wait.hpp"

namespace zimbrel::testing {

// A polling clock that moves only when the polling sleeps, so that a whole device-code polling
// runs without waiting.
class SteppingTimer final : public core::PollTimer {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - now_));
    if (!stop.stop_requested()) now_ = until;
  }
  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point now_{};
  mutable std::vector<std::chrono::seconds> sleeps_;
};

}  // namespace zimbrel::testing
