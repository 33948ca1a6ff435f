/*
 * Flattens an action of an algorithm into one journal row. The action's variant decides which
 * fields are filled: a submitted order fills the order columns, the other actions little more than
 * the id of the order they refer to, and the rest stay as a new record has them.
 */
#include "quarvelline/engine/core/journal/records.h"

#include <type_traits>
#include <variant>

namespace qv::engine::core::journal {

std::string_view as_str(DecisionRecord::ActionKind kind) {
  switch (kind) {
    case DecisionRecord::ActionKind::submit_order: return "submit_order";
    case DecisionRecord::ActionKind::cancel_order: return "cancel_order";
    case DecisionRecord::ActionKind::close_order: return "close_order";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "submit_order";
}

DecisionRecord DecisionRecord::from_action(const sdk::quant::Action& action, Instant timestamp) {
  DecisionRecord record;
  record.timestamp = timestamp;
  record.algorithm = action.initiator();
  std::visit(
      [&record](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, sdk::quant::Action::SubmitOrder>) {
          const sdk::quant::Order& order = value.order;
          record.action = ActionKind::submit_order;
          record.order_id = order.id;
          record.parent_id = order.parent_id;
          record.oco_group = order.oco_group;
          record.ticker = order.ticker;
          record.side = order.side;
          record.order_type = order.order_type;
          record.quantity = order.quantity;
          record.limit_price = limit_price_of(order.order_type);
          record.trigger_price = trigger_price_of(order.order_type);
          record.time_in_force = order.time_in_force.kind();
          // An order without an end time leaves the deadline as it was constructed.
          if (auto until = order.time_in_force.until()) record.deadline = *until;
        } else if constexpr (std::is_same_v<T, sdk::quant::Action::CancelOrder>) {
          record.action = ActionKind::cancel_order;
          record.order_id = value.order_id;
        } else {
          // Takes whatever alternative is left, so one added to the variant would be recorded as a
          // close if it has an order_id.
          record.action = ActionKind::close_order;
          record.order_id = value.order_id;
        }
      },
      action.value);
  return record;
}

}  // namespace qv::engine::core::journal
