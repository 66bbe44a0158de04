#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zimbrel::platform {

// A source of random bytes, behind an interface so that tests can fix what it yields.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer. The system source throws (a fault) when the operating system cannot
  // give random bytes: nothing secret may be made from less.
  virtual void fill(std::span<std::uint8_t> bytes) = 0;

  // A number below `bound` (which must be above 0), every value equally likely.
  std::uint64_t below(std::uint64_t bound);
};

// The operating system's random source: the kernel's generator (getrandom).
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> bytes) override;
};

// The process's system source.
RandomSource& system_random();

}  // namespace zimbrel::platform
