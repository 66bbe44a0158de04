#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace zimbrel::platform {

std::uint64_t RandomSource::below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling: drop the values of the last, incomplete round of `bound`.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint8_t raw[8];
    fill(raw);
    std::uint64_t value = 0;
    for (std::uint8_t byte : raw) value = (value << 8) | byte;
    if (value < limit) return value % bound;
  }
}

void SystemRandom::fill(std::span<std::uint8_t> bytes) {
  // The kernel's generator: it blocks only until it is first seeded at boot, and needs no library,
  // so a command that only draws an identifier loads nothing for it.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "the system random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace zimbrel::platform
