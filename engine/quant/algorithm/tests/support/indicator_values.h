// Puts chosen latest values into a prepared strategy's indicator set, through the set's own
// saved state, so that a step reads exactly the numbers a test names.
#pragma once

#include <string>
#include <vector>

#include "quarvelline/engine/quant/algorithm/algorithm.h"

namespace qv::engine::quant::algorithm::fixture {

// Replaces the latest values of the indicator saved under `key` (NaN allowed); the running
// state stays as it was.
void set_values(Algorithm& algorithm, const std::string& key, const std::vector<double>& values);

}  // namespace qv::engine::quant::algorithm::fixture
