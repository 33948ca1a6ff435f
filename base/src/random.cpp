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

namespace {

// Fills `value` from getrandom; the errno of a failure other than an interruption.
int fill_from_system(std::uint64_t& value) {
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::uint64_t SystemRandom::next_u64() {
  std::uint64_t value = 0;
  // instance() handed this source out only after a successful draw. With our own buffer,
  // no flags and 8 bytes, getrandom then fails with nothing but an interruption, which
  // fill_from_system retries; so this loop ends on its first pass.
  while (fill_from_system(value) != 0) {
  }
  return value;
}

Result<SystemRandom*> SystemRandom::instance() {
  static SystemRandom source;
  static const int probe = [] {
    std::uint64_t value = 0;
    return fill_from_system(value);
  }();
  if (probe != 0) return fail("the operating system's random source is unavailable: {}", std::strerror(probe));
  return &source;
}

namespace {
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;  // SplitMix64's increment
}  // namespace

// Each draw adds the increment to the state (modulo 2^64), so skipping n draws adds n of them.
SeededRandom::SeededRandom(std::uint64_t seed, std::uint64_t drawn) : state_(seed + drawn * kGolden), drawn_(drawn) {}

std::uint64_t SeededRandom::drawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

std::uint64_t SeededRandom::next_u64() {
  std::lock_guard lock(mutex_);
  ++drawn_;
  std::uint64_t z = (state_ += kGolden);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace qv
