// Seeds derived from a run's seed for each consumer of randomness.
#include "quarvelline/sdk/quant/seed.h"

namespace qv::sdk::quant {

std::uint64_t derive_seed(std::uint64_t seed, std::string_view label) {
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (char c : label) {
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace qv::sdk::quant
