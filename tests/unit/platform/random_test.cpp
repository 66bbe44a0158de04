/*
 * Checks how bounded numbers are drawn from random bytes. A scripted source feeds known 64-bit
 * words to `below`, so each expected result is exact, while the system source can only be checked
 * for output that differs between two fills and from zeros.
 */
#include "platform/random.hpp"
#include "support/repeating_random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using zimbrel::testing::RepeatingRandom;
using zimbrel::platform::SystemRandom;

namespace {

std::vector<std::uint8_t> word(std::uint64_t value) {
  std::vector<std::uint8_t> bytes(8);
  // Filled from the last byte back, so the most significant byte comes first: 1000 gives six
  // zeros, then 0x03 and 0xe8.
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

TEST(RandomBelow, MapsDrawnWordsIntoTheRange) {
  struct Case {
    std::uint64_t drawn;
    std::uint64_t bound;
    std::uint64_t expected;
  };
  const Case cases[] = {{0, 62, 0}, {61, 62, 61}, {62, 62, 0}, {1000, 10, 0}, {1234567, 1000, 567}, {5, 1, 0}};
  for (const auto& c : cases) {
    RepeatingRandom random(word(c.drawn));
    EXPECT_EQ(random.below(c.bound), c.expected) << c.drawn << " below " << c.bound;
  }
}

TEST(RandomBelow, RedrawsValuesFromTheIncompleteLastRound) {
  // 2^64-1 is divisible by 3, so the largest word falls in the incomplete round and is drawn again.
  auto bytes = word(~std::uint64_t{0});
  // This second word decides the result, 5 mod 3 = 2; taking the first word instead would give 0.
  auto second = word(5);
  bytes.insert(bytes.end(), second.begin(), second.end());
  RepeatingRandom random(bytes);
  EXPECT_EQ(random.below(3), 2u);
}

TEST(SystemRandom, FillsWithBytesThatDiffer) {
  SystemRandom random;
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  random.fill(a);
  random.fill(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
