// What the simulated account's source files share: the test of a number an order can trade
// with, and the removal of an order from a work list.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "quarvelline/engine/core/broker/simulator.h"

namespace qv::engine::core::broker {

inline bool usable_number(double x) { return std::isfinite(x) && x > 0.0; }

inline void erase_order(std::vector<Order*>& list, const Order* order) {
  auto it = std::find(list.begin(), list.end(), order);
  if (it != list.end()) list.erase(it);
}

}  // namespace qv::engine::core::broker
