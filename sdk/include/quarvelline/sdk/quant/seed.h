#pragma once

#include <cstdint>
#include <string_view>

namespace qv::sdk::quant {

// The seed of one component of a run, derived from the run's seed and a label naming the
// component; the same seed and label always give the same result.
std::uint64_t derive_seed(std::uint64_t seed, std::string_view label);

}  // namespace qv::sdk::quant
