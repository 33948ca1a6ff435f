// The fold of an orders journal into order actions over parts of its orders, side by side on the
// compute arena; build_order_actions chooses how many parts.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "quarvelline/engine/core/runner/queries/run_actions.h"

namespace qv::engine::queries::detail {

// What build_order_actions answers, the orders split into `parts` by their ids and folded
// side by side: the same records in the same order, and of malformed rows the first in the
// row order.
std::expected<std::vector<OrderAction>, runner::RunnerError> build_order_actions_in_parts(
    const journal::Table& table, const Uuid& algorithm, const Uuid& ticker, const ActionWindow& window,
    std::size_t parts, compute::ComputeArena* arena);

}  // namespace qv::engine::queries::detail
