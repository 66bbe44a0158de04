#pragma once

// A random source that yields the given bytes over and over; an empty sequence yields zeros.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/random.hpp"

namespace zimbrel::testing {

class RepeatingRandom final : public platform::RandomSource {
 public:
  explicit RepeatingRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> bytes) override {
    for (auto& byte : bytes) byte = bytes_.empty() ? 0 : bytes_[next_++ % bytes_.size()];
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

}  // namespace zimbrel::testing
