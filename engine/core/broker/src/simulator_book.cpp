// The simulated account's book: working the live orders against a candle (limits, stops,
// triggers and their children, one-cancels-other draws) and the quick check of a candle that
// reaches none of them.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "log_text.h"
#include "simulator_common.h"

namespace qv::engine::core::broker {
namespace {

using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

// The level an order waits for: the limit price, or the stop or trigger price.
std::optional<double> level_of(const Order& order) {
  // The case numbers follow the order of the alternatives in OrderType::Value. If that order
  // changes, std::get here throws on the mismatch, but `falling` compares bare indices and would
  // quietly answer wrongly, so both have to change together.
  const OrderType::Value& v = order.order_type.value;
  switch (v.index()) {
    case 1: return std::get<OrderType::Limit>(v).price;
    case 2: return std::get<OrderType::StopMarket>(v).stop_price;
    case 3: return std::get<OrderType::StopLimit>(v).stop_price;
    case 4: return std::get<OrderType::TakeProfit>(v).trigger_price;
    case 5: return std::get<OrderType::StopLoss>(v).trigger_price;
    default: return std::nullopt;
  }
}

// Falling orders are met at or below their level (buy limit, buy take-profit, sell stops);
// rising orders at or above it.
bool falling(const Order& order) {
  const bool buy = order.side == OrderSide::buy;
  const std::size_t kind = order.order_type.value.index();
  // A market order would fall through to the stop rule below. The callers here ask for a direction
  // only once they know that the order has a level.
  if (kind == 1 || kind == 4) return buy;  // limit, take-profit
  return !buy;
}

// The level a non-market order waits for and its direction (as `falling`); false for a
// market order.
bool waiting_level(const Order& order, double& level, bool& is_falling) {
  // Starts from the direction of a stop (a sell stop falls, a buy stop rises), and the limit and
  // take-profit branches turn it round. The result has to agree with `falling`, because
  // rests_unreached decides with this one and the work methods with the other.
  is_falling = order.side != OrderSide::buy;
  const OrderType::Value& type = order.order_type.value;
  if (const auto* l = std::get_if<OrderType::Limit>(&type)) {
    level = l->price;
    is_falling = !is_falling;
  } else if (const auto* sm = std::get_if<OrderType::StopMarket>(&type)) {
    level = sm->stop_price;
  } else if (const auto* sl = std::get_if<OrderType::StopLimit>(&type)) {
    level = sl->stop_price;
  } else if (const auto* tp = std::get_if<OrderType::TakeProfit>(&type)) {
    level = tp->trigger_price;
    is_falling = !is_falling;
  } else if (const auto* ls = std::get_if<OrderType::StopLoss>(&type)) {
    level = ls->trigger_price;
  } else {
    return false;
  }
  return true;
}

// Where in the candle a level was met, which also sets the price: at_open means the open was
// already at or past the level and the trade is at the open, at_level means price came to it later
// and the trade is at the level itself.
enum class Met { no, at_open, at_level };

// Touching the level counts as meeting it. A falling order at 100 is met at_open by an open of 98,
// at_level by an open of 103 with a low of 99, and not at all when the low is 101. A NaN level
// fails every comparison and gives Met::no.
Met meets(bool is_falling, double level, double open, double high, double low) {
  if (is_falling) {
    if (level >= open) return Met::at_open;
    if (level >= low) return Met::at_level;
    return Met::no;
  }
  if (open >= level) return Met::at_open;
  if (high >= level) return Met::at_level;
  return Met::no;
}

}  // namespace

// Scans a short list and bisects a longer one. The bisection relies on slots_ being sorted by
// ascending ticker; the short scan does not, so a broken order would show only from nine slots on.
std::size_t Simulator::slot_of(const TickerId& ticker) const {
  if (slots_.size() <= 8) {
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].ticker == ticker) return k;
    }
    return kNoSlot;
  }
  auto it = std::lower_bound(slots_.begin(), slots_.end(), ticker,
                             [](const SimulatedBrokerState::CandleSlot& s, const TickerId& id) { return s.ticker < id; });
  if (it == slots_.end() || it->ticker != ticker) return kNoSlot;
  return static_cast<std::size_t>(it - slots_.begin());
}

// slot_bars_ runs parallel to slots_, so one index serves both. A bar stamped with an earlier
// intake counts as absent, which keeps a ticker without a fresh candle from trading on old prices.
const Simulator::Bar* Simulator::current_bar(const TickerId& ticker) const {
  const std::size_t k = slot_of(ticker);
  if (k == kNoSlot) return nullptr;
  const SlotBar& at = slot_bars_[k];
  return at.intake == intake_ && at.usable ? &at.bar : nullptr;
}

bool Simulator::reaches(const Order& order) const {
  if (!live(order)) return false;
  const Bar* bar = current_bar(order.ticker);
  if (!bar) return false;
  auto level = level_of(order);
  if (!level) return true;  // a market order
  return meets(falling(order), *level, bar->open, bar->high, bar->low) != Met::no;
}

// True only when work_order would leave the order exactly as it is, so the conditions mirror its
// checks: expiry, parent, yielding, arrival, level. Every doubtful case answers false, which costs
// a full turn in work_order but cannot skip a change. A new check in work_order needs its
// counterpart here and in plan_resting.
bool Simulator::rests_unreached(const Order& order) const {
  if (order.status != OrderStatus::open || order.parent_id || !yielding_.empty()) return false;
  const TimeInForce::Kind kind = order.time_in_force.kind();
  if (kind != TimeInForce::Kind::GoodTillCanceled &&
      (kind != TimeInForce::Kind::GoodTillDate || *order.time_in_force.until() < state_.timestamp)) {
    return false;
  }
  // What the arrival checks look at; a ticker with a bar this step is one of the account's.
  if (!usable_number(order.quantity) || (order.leverage != 1.0 && !leverage_offered(order.leverage))) return false;
  double level = 0.0;
  bool is_falling = false;
  if (!waiting_level(order, level, is_falling)) return false;  // a market order
  const Bar* bar = current_bar(order.ticker);
  // Without a bar the answer is false, and the order takes the normal path, where it waits.
  return bar && meets(is_falling, level, bar->open, bar->high, bar->low) == Met::no;
}

// Condenses the open orders into one band per ticker slot, so that a candle can be tested against
// two levels per ticker instead of against each order. The plan holds for one book_version_. An
// order that does not fit the scheme ends the planning early with resting_plain_ still false, and
// book_rests then asks order by order.
void Simulator::plan_resting() {
  // Recorded before anything can return, so a book that cannot be planned is not planned again
  // until it changes.
  resting_version_ = book_version_;
  resting_.clear();
  resting_until_ = Instant::max();
  resting_plain_ = false;
  for (const Order* o : open_) {
    // What rests_unreached asks of the order itself, asked once.
    if (o->status != OrderStatus::open || o->parent_id) return;
    const TimeInForce::Kind kind = o->time_in_force.kind();
    if (kind == TimeInForce::Kind::GoodTillDate) {
      // The plan outlives the candle it was made on, so the earliest end date is kept as a value
      // rather than judged against the present time here.
      resting_until_ = std::min(resting_until_, *o->time_in_force.until());
    } else if (kind != TimeInForce::Kind::GoodTillCanceled) {
      return;
    }
    if (!usable_number(o->quantity) || (o->leverage != 1.0 && !leverage_offered(o->leverage))) return;
    double level = 0.0;
    bool is_falling = false;
    // A NaN level cannot be ranked against the others, so it has no place in a band's extremes.
    if (!waiting_level(*o, level, is_falling) || std::isnan(level)) return;
    const std::size_t slot = slot_of(o->ticker);
    if (slot == kNoSlot) return;
    auto band = std::find_if(resting_.begin(), resting_.end(), [&](const RestingBand& b) { return b.slot == slot; });
    // The iterator is taken from insert, because growing the container may invalidate the one
    // found before.
    if (band == resting_.end()) band = resting_.insert(resting_.end(), RestingBand{slot});
    // Only the level nearest to the price matters on each side. With falling orders at 95 and 97
    // the band keeps 97: a candle with a low of 98 and an open above that reaches neither.
    if (is_falling) {
      band->highest_falling = std::max(band->highest_falling, level);
    } else {
      band->lowest_rising = std::min(band->lowest_rising, level);
    }
  }
  resting_plain_ = true;
}

// Depends on each change to the open orders raising book_version_; a change that does not would be
// judged by a stale plan.
bool Simulator::book_rests() {
  if (resting_version_ != book_version_) plan_resting();
  if (!resting_plain_) {
    return std::all_of(open_.begin(), open_.end(), [&](const Order* o) { return rests_unreached(*o); });
  }
  return bands_unreached();
}

// Offered levels are matched exactly, without tolerance, and 1x needs no margin configuration.
bool Simulator::leverage_offered(double leverage) const {
  if (leverage == 1.0) return true;
  if (!std::isfinite(leverage) || !(leverage >= 1.0) || !config_.margin) return false;
  const auto& levels = config_.margin->leverage_levels;
  return std::find(levels.begin(), levels.end(), leverage) != levels.end();
}

// Runs on each turn of an order in work_order, for resting orders as well as new ones. The first
// failing check sets the cause, and the order is already rejected when this returns false.
bool Simulator::arrival_checks(Order& order) {
  if (!tickers_.contains(order.ticker)) {
    kSimLog.error("order {} references unknown ticker {}.", Id{order.id}, Id{order.ticker});
    set_status(order, OrderStatus::rejected, Cause::unknown_ticker);
    return false;
  }
  if (!usable_number(order.quantity)) {
    kSimLog.error("order {} asks for {} units.", Id{order.id}, Num{order.quantity});
    set_status(order, OrderStatus::rejected, Cause::invalid_quantity);
    return false;
  }
  if (!leverage_offered(order.leverage)) {
    kSimLog.debug("order {} asks for {}x, which this account does not offer.", Id{order.id},
               Num{order.leverage});
    set_status(order, OrderStatus::rejected, Cause::leverage_not_offered);
    return false;
  }
  return true;
}

Simulator::Status Simulator::work_candle() {
  // A candle that reaches none of the resting orders, with nothing waiting, changes nothing:
  // no draw, and every pass would leave every order as it is.
  if (pending_.empty() && yielding_.empty() && book_rests()) {
    book_changed_ = false;
    return {};
  }
  // One-cancels-other draws among the members this candle reaches.
  if (!group_members_.empty()) {
    reached_.clear();
    const auto consider = [&](Order* o) {
      // Market orders take no part in the draw, since they have no level for a candle to reach.
      if (!o->oco_group || o->order_type.get_if<OrderType::Market>() || !reaches(*o)) return;
      reached_.emplace_back(*o->oco_group, o);
    };
    // The walk order fixes both which group draws first and which member an index stands for, so
    // changing it changes who wins for the same random sequence.
    for (Order* o : pending_) consider(o);
    for (Order* o : open_) consider(o);
    // Groups in order of first appearance, members in walk order.
    for (std::size_t i = 0; i < reached_.size(); ++i) {
      const Uuid group = reached_[i].first;
      bool seen = false;
      // Skips a group that an earlier entry has already settled: for reached groups A, B, A the
      // third entry is passed over, because the first one collected both members of A.
      for (std::size_t j = 0; j < i && !seen; ++j) seen = reached_[j].first == group;
      if (seen) continue;
      std::vector<OrderId> members;
      for (std::size_t j = i; j < reached_.size(); ++j) {
        if (reached_[j].first == group) members.push_back(reached_[j].second->id);
      }
      // A lone reached member has no rival, so no random number is spent on it.
      if (members.size() < 2) continue;
      const std::uint32_t winner = draw_below(static_cast<std::uint32_t>(members.size()));
      kSimLog.debug("this candle reaches {} members of OCO group {}; {} won the draw.", members.size(),
                 Id{group}, Id{members[winner]});
      // The losers keep their status and only sit out this candle. With three members and winner
      // 1, members 0 and 2 yield.
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k != winner) yielding_.push_back(members[k]);
      }
    }
  }

  Status status;
  int passes = 0;
  bool settled = false;
  // Each pass works the pending orders, then the open ones. A fill sets book_changed_ and so asks
  // for another pass, in which orders affected by it get their turn on the same candle. The loop
  // ends at the first pass that changes nothing, on an error, or at the pass limit.
  while (passes < kMaxBookPasses) {
    ++passes;
    book_changed_ = false;
    // The pass walks its own list while pending_ starts empty, so orders that queue again during
    // the pass neither disturb the iteration nor get a second turn in it.
    pass_pending_.swap(pending_);
    pending_.clear();
    std::size_t worked = 0;
    for (Order* o : pass_pending_) {
      // Counted before the call, so a failing order counts as worked: if the second of five fails,
      // the last three are put back.
      ++worked;
      if (status = work_order(*o); !status) break;
    }
    if (!status) {
      // What the failed pass did not reach waits again, ahead of what it queued.
      pending_.insert(pending_.begin(), pass_pending_.begin() + static_cast<std::ptrdiff_t>(worked),
                      pass_pending_.end());
      ++book_version_;
      break;
    }
    // Working an order can remove others from open_, so the pass walks a copy. The membership test
    // below compares only the pointer and comes before it is dereferenced, which matters for an
    // order that has left the book meanwhile.
    pass_open_.assign(open_.begin(), open_.end());
    for (Order* o : pass_open_) {
      if (std::find(open_.begin(), open_.end(), o) == open_.end()) continue;
      if (rests_unreached(*o)) continue;
      if (status = work_order(*o); !status) break;
    }
    if (!status) break;
    if (!book_changed_) {
      settled = true;
      break;
    }
  }
  if (status && !settled) {
    kSimLog.warn("order book did not settle after {} passes, deferring the rest to the next candle.",
              kMaxBookPasses);
  }
  // Reached on success and failure alike. Clearing yielding_ lets the losers of this candle's
  // draws compete again on the next one.
  book_changed_ = false;
  yielding_.clear();
  return status;
}

// One turn of one order. An order that was closed earlier in the same pass, such as a canceled OCO
// alternative, may still be in the pass's list, and this switch is what passes over it.
Simulator::Status Simulator::work_order(Order& order) {
  switch (order.status) {
    case OrderStatus::triggered:
    case OrderStatus::filled:
    case OrderStatus::canceled:
    case OrderStatus::rejected:
    case OrderStatus::expired: return {};
    default: break;
  }
  // Ends the turn of an order that is still pending or open. The two immediate kinds share one
  // ending because record_fill trades the whole remaining quantity, so there is no partial fill to
  // tell them apart.
  const auto closing = [&]() {
    if (order.status != OrderStatus::pending && order.status != OrderStatus::open) return;
    const auto kind = order.time_in_force.kind();
    if (kind == TimeInForce::Kind::ImmediateOrCancel || kind == TimeInForce::Kind::FillOrKill) {
      kSimLog.debug("{} order {} did not fill on arrival, killing it.", time_in_force_variant_name(kind),
                 Id{order.id});
      set_status(order, OrderStatus::expired, Cause::unfilled_on_arrival);
      return;
    }
    if (order.status == OrderStatus::pending) {
      // Removed before it is appended, so the order stands in the queue once even if it was
      // already there.
      erase_order(pending_, &order);
      pending_.push_back(&order);
      order.mark_pending(order_time());
      ++book_version_;
    }
  };

  // Expiry comes before anything that could trade. An order valid until 12:00 still works on a
  // candle stamped 12:00 and expires on the next later one.
  if (auto until = order.time_in_force.until(); until && *until < state_.timestamp) {
    kSimLog.debug("order {} expired at {}.", Id{order.id}, time_text::format_rfc3339(*until));
    set_status(order, OrderStatus::expired, Cause::time_in_force_expired);
    return {};
  }
  if (order.parent_id) {
    const Order* parent = orders_.find(*order.parent_id);
    if (parent != nullptr && (parent->status == OrderStatus::canceled || parent->status == OrderStatus::rejected ||
                              parent->status == OrderStatus::expired)) {
      kSimLog.debug("order {} canceled, parent {} never traded.", Id{order.id}, Id{*order.parent_id});
      set_status(order, OrderStatus::canceled, Cause::parent_died);
      return {};
    }
  }
  if (std::find(yielding_.begin(), yielding_.end(), order.id) != yielding_.end()) {
    kSimLog.debug("order {} yields this candle to its OCO alternative.", Id{order.id});
    // Yielding still counts as the turn: an immediate order that lost the draw expires, and a
    // pending one queues for the next candle.
    closing();
    return {};
  }
  if (!arrival_checks(order)) return {};

  Status status;
  const OrderType& type = order.order_type;
  if (type.get_if<OrderType::Market>()) {
    if (auto bar = current_bar(order.ticker)) {
      // A market order trades at the open. A liquidation order gets the worst price of the candle
      // instead, the high for a buy and the low for a sell.
      double price = bar->open;
      if (liquidating_.contains(order.id)) price = order.side == OrderSide::buy ? bar->high : bar->low;
      status = record_fill(order, price, true);
    } else {
      kSimLog.debug("no price for {} yet, order {} waits.", Id{order.ticker}, Id{order.id});
    }
  } else if (auto* limit = type.get_if<OrderType::Limit>()) {
    status = work_limit(order, limit->price, std::nullopt);
  } else if (auto* stop_limit = type.get_if<OrderType::StopLimit>()) {
    status = work_stop_limit(order, stop_limit->stop_price, stop_limit->limit_price);
  } else {
    // Only the stop-market, take-profit and stop-loss kinds get here, and level_of has a value for
    // each of them.
    status = work_trigger(order, *level_of(order));
  }
  if (!status) return status;
  closing();
  return {};
}

Simulator::Status Simulator::work_limit(Order& order, double level, std::optional<double> judged_from) {
  if (order.order_type.get_if<OrderType::Market>()) {
    kSimLog.error("work_limit called with a market order {}.", Id{order.id});
    set_status(order, OrderStatus::rejected, Cause::internal_error);
    return {};
  }
  auto bar = current_bar(order.ticker);
  if (!bar) {
    kSimLog.debug("no price for {} yet, limit order {} waits.", Id{order.ticker}, Id{order.id});
    return {};
  }
  // A child of a stop-limit that fired inside the candle is judged from its stop level on.
  const double open = judged_from.value_or(bar->open);
  // An order that was already resting when the candle opened pays the maker fee even if the open
  // jumped past its level: a resting buy limit at 100 with an open of 98 trades at 98 as maker, a
  // newly arrived one as taker.
  switch (meets(falling(order), level, open, bar->high, bar->low)) {
    case Met::at_open: return record_fill(order, open, order.status != OrderStatus::open);
    case Met::at_level: return record_fill(order, level, false);
    case Met::no:
      // An open order has made its reservation already; reserving again is only for one that has
      // yet to rest.
      if (order.status != OrderStatus::open) reserve_collateral(order, level);
      return {};
  }
  return {};
}

Order& Simulator::fire(Order& trigger, Order&& child) {
  // Orders attached to the trigger now hang on its child.
  if (auto kids = children_.find(trigger.id); kids != children_.end()) {
    // The list is moved out before its entry is erased, and child.id is read before insert_order
    // below takes the child over. Both orders of steps are needed.
    std::vector<OrderId> moved = std::move(kids->second);
    children_.erase(kids);
    for (const OrderId& kid : moved) {
      if (Order* k = orders_.find(kid)) k->parent_id = child.id;
    }
    children_[child.id] = std::move(moved);
  }
  set_status(trigger, OrderStatus::triggered, Cause::trigger_fired);
  Order& stored = insert_order(std::move(child));
  push_order_event(stored, Cause::trigger_child, std::nullopt);
  return stored;
}

// The trigger itself does not trade: when met it becomes `triggered` and its market child does. A
// sell stop at 95 trades at 95 when the open is 97 and the low 94, but at 92 when the candle opens
// there.
Simulator::Status Simulator::work_trigger(Order& order, double level) {
  if (order.order_type.get_if<OrderType::Market>()) {
    kSimLog.error("work_trigger called with a market order {}.", Id{order.id});
    set_status(order, OrderStatus::rejected, Cause::internal_error);
    return {};
  }
  auto bar = current_bar(order.ticker);
  if (!bar) {
    kSimLog.debug("no price for {} yet, trigger order {} waits.", Id{order.ticker}, Id{order.id});
    return {};
  }
  const Met met = meets(falling(order), level, bar->open, bar->high, bar->low);
  if (met == Met::no) {
    if (order.status != OrderStatus::open) reserve_collateral(order, level);
    return {};
  }
  const double price = met == Met::at_open ? bar->open : level;
  // The child is filled here directly, because a turn in work_order would price it at the candle's
  // open even when the level was met later.
  Order& child = fire(order, order.spawn_market_child(order_time(), derived_id("child", order.id)));
  return record_fill(child, price, true);
}

Simulator::Status Simulator::work_stop_limit(Order& order, double stop, double limit) {
  auto bar = current_bar(order.ticker);
  if (!bar) {
    kSimLog.debug("no price for {} yet, stop limit {} waits.", Id{order.ticker}, Id{order.id});
    return {};
  }
  const Met met = meets(falling(order), stop, bar->open, bar->high, bar->low);
  if (met == Met::no) {
    // Reserved at the limit rather than the stop, as the limit bounds what the child may pay: a
    // buy of 2 with stop 105 and limit 106 sets aside 212.
    if (order.status != OrderStatus::open) reserve_collateral(order, limit);
    return {};
  }
  Order& stored = fire(order, order.spawn_limit_child(limit, order_time(), derived_id("child", order.id)));
  // The child exists from the moment the stop is touched: when the stop was met inside the
  // candle, prices before it are not the child's to trade at.
  const std::optional<double> from = met == Met::at_level ? std::optional<double>(stop) : std::nullopt;
  // For a sell with stop 95 and limit 94 touched inside the candle, the child is judged as if the
  // candle opened at 95. That is already above 94, so it trades at 95.
  return work_limit(stored, limit, from);
}

}  // namespace qv::engine::core::broker
