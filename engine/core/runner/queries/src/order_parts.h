// The fold of an orders journal into order actions over parts of its orders, side by side on the
// compute arena; build_order_actions chooses how many parts.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"

namespace qv::engine::core::runner::queries::detail {

// What build_order_actions answers, the orders split into `parts` by their ids and folded
// side by side: the same records in the same order, and of malformed rows the first in the
// row order.
Result<std::vector<OrderAction>, records::RunnerError> build_order_actions_in_parts(
    const journal::Table& table, const Uuid& algorithm, const Uuid& ticker, const ActionWindow& window,
    std::size_t parts, compute::ComputeArena* arena);

}  // namespace qv::engine::core::runner::queries::detail
