// The log target of every strategy and the number form of their texts.
#pragma once

#include <string>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/log.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::quant::algorithm {

inline constexpr qv::log::Target algorithm_log{"ALGORITHM"};

// The shortest decimal text that reads back to the same value, never an exponent.
inline std::string num(double value) { return json::float_display(value); }

// "Buy" or "Sell".
inline const char* side_text(sdk::quant::OrderSide side) { return side == sdk::quant::OrderSide::buy ? "Buy" : "Sell"; }

}  // namespace qv::engine::quant::algorithm
