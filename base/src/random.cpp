#include "quarvelline/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qv {

Uuid RandomSource::uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::uint64_t a = next_u64();
  std::uint64_t b = next_u64();
  std::memcpy(bytes.data(), &a, 8);
  std::memcpy(bytes.data() + 8, &b, 8);
  return Uuid::from_random_bytes(bytes);
}

std::uint64_t SystemRandom::next_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails on an unsupported kernel; nothing sensible can continue.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

SystemRandom& SystemRandom::instance() {
  static SystemRandom source;
  return source;
}

std::uint64_t SeededRandom::next_u64() {
  std::lock_guard lock(mutex_);
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace qv
