#pragma once

#include <cstddef>
#include <cstdint>

#include "quarvelline/sdk/quant/indicators/indicator_kind.h"

namespace qv::sdk::quant::indicators {

// Room for a window of `period` values that holds `held` now, plus the one appended before
// the oldest leaves. A period beyond the cap (only a hand-built state has one) reserves no
// more than the cap; such a window then grows as it fills.
inline std::size_t window_room(std::uint64_t period, std::size_t held) {
  const std::uint64_t wanted = period < max_period ? period : max_period;
  return (wanted > held ? static_cast<std::size_t>(wanted) : held) + 1;
}

}  // namespace qv::sdk::quant::indicators
