#pragma once

// The waits of a device-code polling: its interval and deadline, taken from a grant and kept
// within bounds, and the race of each wait against the command's stop token.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace zimbrel::core {

// The polling's clock and its sleeps, behind an interface so that tests can run a whole polling
// without waiting.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Sleeps until `until`, or less when `stop` is requested first (also when it already is).
  virtual void sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop) const = 0;
};

// The real clock and sleeps.
const PollTimer& system_poll_timer();

inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kLongestPollInterval{60};
inline constexpr std::chrono::seconds kSlowDownStep{5};
inline constexpr std::chrono::seconds kDefaultGrantLifetime{600};
inline constexpr std::chrono::seconds kLongestGrantLifetime{3600};

// A grant's `interval`: 5 seconds when 0, at most 60.
std::chrono::seconds grant_poll_interval(std::uint64_t interval);
// After "slow_down": 5 seconds longer, at most 60.
std::chrono::seconds slowed_poll_interval(std::chrono::seconds interval);
// A grant's `expires_in`: 600 seconds when 0, at most an hour.
std::chrono::seconds grant_lifetime(std::uint64_t expires_in);

// Whole seconds from `now` to `deadline`, 0 once past it.
std::uint64_t whole_seconds_left(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::time_point deadline);

enum class GrantWait { WaitOver, Cancelled };

// Sleeps one polling interval, never past the deadline, racing the sleep against the stop token.
// When both have happened by the time it looks, which one wins is chosen at random.
GrantWait race_device_grant_wait(const PollTimer& timer, std::chrono::seconds interval,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token stop);
// The same race for a plugin engine's polling.
GrantWait race_engine_grant_wait(const PollTimer& timer, std::chrono::seconds interval,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace zimbrel::core
