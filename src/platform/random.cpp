#include "platform/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) == 1) {
      done += chunk;
      continue;
    }
    // OpenSSL could not seed itself; ask the kernel directly.
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "the system random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

void RepeatingRandom::fill(std::span<std::uint8_t> bytes) {
  for (auto& byte : bytes) {
    byte = bytes_.empty() ? 0 : bytes_[next_++ % bytes_.size()];
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace zimbrel::platform
