#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"

namespace qv {

// The source of random identifiers and seeds every component is handed. Tests pass a
// SeededRandom so ids and seeds repeat from run to run.
struct RandomSource {
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;

  // A random (version 4) identifier.
  Uuid uuid_v4();
};

// The operating system's entropy (getrandom). Safe to share between threads.
class SystemRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override;
  // The process's source, once the kernel has answered a first draw; its error otherwise
  // (a kernel without getrandom).
  static Result<SystemRandom*> instance();

 private:
  SystemRandom() = default;
};

// A deterministic sequence from a seed (SplitMix64). Safe to share between threads.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  // The sequence of `seed` taken up after its first `drawn` values, as a source that had drawn
  // them would go on.
  SeededRandom(std::uint64_t seed, std::uint64_t drawn);
  std::uint64_t next_u64() override;
  // How many values the sequence has given, those passed over at construction included.
  std::uint64_t drawn() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t state_;
  std::uint64_t drawn_ = 0;
};

}  // namespace qv
