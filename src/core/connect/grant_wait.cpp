/*
 * Bounds the times a grant gives and runs the cancellable wait between two polls. The two public
 * races share one implementation, which reads the clock and sleeps only through the PollTimer it
 * is given, so a test timer controls the whole wait.
 */
#include "core/connect/grant_wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/random.hpp"

namespace zimbrel::core {

namespace {

class SystemPollTimer final : public PollTimer {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to sleep; only the time or the
    // stop token ends the wait. Nothing notifies the condition variable, so it and its mutex can
    // be local.
    woken.wait_until(lock, stop, until, [] { return false; });
  }
};

GrantWait race_grant_wait(const PollTimer& timer, std::chrono::seconds interval,
                          std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // With an interval of 5 seconds and 2 left until the deadline, the sleep lasts 2.
  const auto until = std::min(timer.now() + interval, deadline);
  timer.sleep_until(until, stop);
  const bool cancelled = stop.stop_requested();
  const bool over = timer.now() >= until;
  if (cancelled && over) return platform::system_random().below(2) == 0 ? GrantWait::WaitOver : GrantWait::Cancelled;
  return cancelled ? GrantWait::Cancelled : GrantWait::WaitOver;
}

}  // namespace

const PollTimer& system_poll_timer() {
  static const SystemPollTimer timer;
  return timer;
}

std::chrono::seconds grant_poll_interval(std::uint64_t interval) {
  if (interval == 0) return kDefaultPollInterval;
  // Capped while still unsigned: a huge value from the server might not fit the signed count of
  // seconds. 7200 becomes 60.
  return std::chrono::seconds(std::min<std::uint64_t>(interval, kLongestPollInterval.count()));
}

std::chrono::seconds slowed_poll_interval(std::chrono::seconds interval) {
  // 57 seconds would become 62 and is held at 60.
  return std::min(interval + kSlowDownStep, kLongestPollInterval);
}

std::chrono::seconds grant_lifetime(std::uint64_t expires_in) {
  if (expires_in == 0) return kDefaultGrantLifetime;
  return std::chrono::seconds(std::min<std::uint64_t>(expires_in, kLongestGrantLifetime.count()));
}

std::uint64_t whole_seconds_left(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::time_point deadline) {
  // Checked first because a negative difference cast to unsigned would become a huge number.
  // Fractions are cut off, so 2.9 seconds left gives 2.
  if (now >= deadline) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

GrantWait race_device_grant_wait(const PollTimer& timer, std::chrono::seconds interval,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return race_grant_wait(timer, interval, deadline, std::move(stop));
}

GrantWait race_engine_grant_wait(const PollTimer& timer, std::chrono::seconds interval,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return race_grant_wait(timer, interval, deadline, std::move(stop));
}

}  // namespace zimbrel::core
