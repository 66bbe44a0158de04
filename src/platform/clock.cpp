/*
 * Answers both readings straight from the standard clocks and hands out one shared, stateless
 * instance, built on first use.
 */
#include "platform/clock.hpp"

namespace zimbrel::platform {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace zimbrel::platform
