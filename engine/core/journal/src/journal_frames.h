// The tables of the three journals, one row per record in batch order.
#pragma once

#include <span>

#include "frame.h"
#include "quarvelline/engine/core/journal/records.h"

namespace qv::engine::core::journal::detail {

Frame orders_frame(std::span<const OrderEvent> rows);
Frame decisions_frame(std::span<const DecisionRecord> rows);
Frame account_frame(std::span<const AccountEvent> rows);

inline Frame journal_frame(std::span<const OrderEvent> rows) { return orders_frame(rows); }
inline Frame journal_frame(std::span<const DecisionRecord> rows) { return decisions_frame(rows); }
inline Frame journal_frame(std::span<const AccountEvent> rows) { return account_frame(rows); }

}  // namespace qv::engine::core::journal::detail
