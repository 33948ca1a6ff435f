// The simulated account's orders: intake, reservations, working the book against a candle,
// fills and fees, status changes and liquidation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log_text.h"
#include "quarvelline/engine/core/broker/simulator.h"

namespace qv::engine::core::broker {
namespace {

using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kRecordRoom = 8;

bool usable_number(double x) { return std::isfinite(x) && x > 0.0; }

void erase_order(std::vector<Order*>& list, const Order* order) {
  auto it = std::find(list.begin(), list.end(), order);
  if (it != list.end()) list.erase(it);
}

// The level an order waits for: the limit price, or the stop or trigger price.
std::optional<double> level_of(const Order& order) {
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
  if (kind == 1 || kind == 4) return buy;  // limit, take-profit
  return !buy;
}

// The level a non-market order waits for and its direction (as `falling`); false for a
// market order.
bool waiting_level(const Order& order, double& level, bool& is_falling) {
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

enum class Met { no, at_open, at_level };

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

bool all_finite_positive(const Order& order) {
  const OrderType& t = order.order_type;
  if (auto* l = t.get_if<OrderType::Limit>()) return usable_number(l->price);
  if (auto* s = t.get_if<OrderType::StopMarket>()) return usable_number(s->stop_price);
  if (auto* s = t.get_if<OrderType::StopLimit>()) return usable_number(s->stop_price) && usable_number(s->limit_price);
  if (auto* p = t.get_if<OrderType::TakeProfit>()) return usable_number(p->trigger_price);
  if (auto* s = t.get_if<OrderType::StopLoss>()) return usable_number(s->trigger_price);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records of changes.

OrderEvent& Simulator::push_order_event(const Order& order, Cause cause, std::optional<Delta> delta) {
  // The list leaves with each drain; room for a step's usual few records is made at once.
  if (order_events_.capacity() == 0) order_events_.reserve(kRecordRoom);
  OrderEvent& event = order_events_.emplace_back();
  event.take_order(state_.timestamp, instance_, order, cause);
  event.margin_level = state_.margin_level();
  if (delta) {
    event.collateral_asset = delta->asset;
    event.collateral_delta = delta->amount;
  }
  return event;
}

void Simulator::push_account_event(AccountEventKind kind, std::optional<double> amount, std::optional<AssetId> asset,
                                   std::optional<OrderId> order) {
  AccountEvent e;
  e.timestamp = state_.timestamp;
  e.algorithm = instance_;
  e.kind = kind;
  e.asset = asset;
  e.amount = amount;
  e.order_id = order;
  e.assets = state_.assets();
  e.liabilities = state_.total_liabilities;
  e.equity = e.assets - e.liabilities;
  e.margin_level = state_.margin_level();
  if (account_events_.capacity() == 0) account_events_.reserve(kRecordRoom);
  account_events_.push_back(e);
}

Order& Simulator::insert_order(Order&& order) {
  const OrderId id = order.id;
  return index_order(orders_.insert_or_assign(id, std::move(order)));
}

Order& Simulator::index_order(Order& stored) {
  ++book_version_;
  const OrderId& id = stored.id;
  // The indices keep their members in id order, as a restore rebuilds them: never by the
  // machine's stamps, which differ from one run of the same seed to the next.
  const auto add = [&](std::vector<OrderId>& ids) { ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id); };
  if (stored.oco_group) {
    std::vector<OrderId>& members = group_members_[*stored.oco_group];
    if (members.empty()) members.reserve(2);  // a group has two members as a rule
    add(members);
  }
  if (stored.parent_id) add(children_[*stored.parent_id]);
  return stored;
}

void Simulator::set_status(Order& order, OrderStatus status, Cause cause, std::optional<Delta> delta) {
  ++book_version_;
  erase_order(pending_, &order);
  erase_order(open_, &order);
  const Instant now = order_time();
  std::optional<Delta> released;
  const auto release_step = [&](bool repay) {
    const ReservationKey key = key_of(order);
    if (key.is_group() && group_has_live_member(key.id(), order.id)) return;
    auto reserved = reservations_.find(key);
    if (reserved == reservations_.end()) return;
    released = release_reservation(reserved);
    book_changed_ = true;
    if (released && repay) {
      const double paid = state_.repay(released->asset);
      if (paid > 0.0) push_account_event(AccountEventKind::repaid, paid, released->asset, order.id);
    }
    if (released) released->amount = -released->amount;
  };
  switch (status) {
    case OrderStatus::pending:
      order.mark_pending(now);
      pending_.push_back(&order);
      break;
    case OrderStatus::open:
      order.mark_open(now);
      open_.push_back(&order);
      break;
    case OrderStatus::triggered:
      release_step(false);
      order.mark_triggered(now);
      orders_.retire(order.id);
      break;
    case OrderStatus::canceled:
    case OrderStatus::rejected:
    case OrderStatus::expired:
      release_step(true);
      if (status == OrderStatus::canceled) order.mark_canceled(now);
      if (status == OrderStatus::rejected) order.mark_rejected(now);
      if (status == OrderStatus::expired) order.mark_expired(now);
      orders_.retire(order.id);
      break;
    case OrderStatus::partially_filled:
    case OrderStatus::filled:
      kSimLog.error("fills must go through record_fill (order {}).", Id{order.id});
      return;
  }
  push_order_event(order, cause, released ? released : delta);
}

// ---------------------------------------------------------------------------------------------
// Actions.

void Simulator::submit(Order&& order) {
  // One look-up: the order goes in only when its id is new (and is not moved otherwise).
  const OrderId id = order.id;
  auto [stored_at, inserted] = orders_.try_emplace(id, std::move(order));
  if (!inserted) {
    // An id the account already holds never replaces its order: the new one is refused.
    kSimLog.error("order {} was submitted again; the account already holds an order with this id, so "
               "the new one is refused.",
               Id{order.id});
    order.mark_rejected(order_time());
    push_order_event(order, Cause::internal_error, std::nullopt);
    return;
  }
  Order& stored = index_order(*stored_at);
  set_status(stored, OrderStatus::pending, Cause::submitted);
  // Numbers that can never trade are refused where they enter.
  if (!usable_number(stored.quantity) || !all_finite_positive(stored)) {
    kSimLog.error("order {} asks for {} units.", Id{stored.id}, Num{stored.quantity});
    set_status(stored, OrderStatus::rejected, Cause::invalid_quantity);
  } else if (!std::isfinite(stored.leverage)) {
    kSimLog.debug("order {} asks for {}x, which this account does not offer.", Id{stored.id},
               Num{stored.leverage});
    set_status(stored, OrderStatus::rejected, Cause::leverage_not_offered);
  }
}

void Simulator::cancel_order(const OrderId& id, Cause cause) {
  Order* found = orders_.find(id);
  if (found == nullptr) {
    kSimLog.warn("cannot cancel unknown order {}.", Id{id});
    return;
  }
  Order& order = *found;
  if (order.status != OrderStatus::pending && order.status != OrderStatus::open) {
    kSimLog.debug("order {} is already {}, nothing to cancel.", Id{id},
               status_variant_name(order.status));
    return;
  }
  set_status(order, OrderStatus::canceled, cause);
}

void Simulator::close_order(const OrderId& id) {
  const Order* found = orders_.find(id);
  if (found == nullptr) {
    kSimLog.warn("cannot close unknown order {}.", Id{id});
    return;
  }
  const Order& target = *found;
  const double filled = target.filled_quantity();
  if (!(filled > 0.0)) {
    cancel_order(id, Cause::close_requested);
    return;
  }
  double base_fees = 0.0;
  auto ticker = tickers_.find(target.ticker);
  if (ticker != tickers_.end()) {
    for (const sdk::quant::Fill& fill : target.fills) {
      if (fill.fee_asset == ticker->second.base) base_fees += fill.fee;
    }
  }
  // What earlier unwinds of this order closed (and are still closing) is not closed again.
  double unwound = 0.0;
  if (auto kids = children_.find(id); kids != children_.end()) {
    for (const OrderId& child_id : kids->second) {
      const Order* child = orders_.find(child_id);
      if (child == nullptr || child->side == target.side) continue;
      if (!child->order_type.get_if<OrderType::Market>()) continue;
      if (live(*child)) {
        unwound += child->quantity;
      } else {
        unwound += child->filled_quantity();
      }
    }
  }
  const double rest = filled - base_fees - unwound;
  if (!(rest > 0.0)) {
    if (unwound > 0.0) {
      kSimLog.warn("order {} traded {} and earlier closes already unwind {} of it, leaving nothing to "
                "close.",
                Id{id}, Num{filled}, Num{unwound});
    } else {
      kSimLog.warn("order {} traded {} and paid {} of it in commission, leaving nothing to close.", Id{id},
                Num{filled}, Num{base_fees});
    }
    return;
  }
  const OrderSide side = target.side == OrderSide::buy ? OrderSide::sell : OrderSide::buy;
  Order unwind = Order::market(target.ticker, side, rest, TimeInForce::good_till_canceled(), order_time(),
                               derived_id("close", id));
  unwind.parent_id = id;
  kSimLog.debug("closing order {} with {} for {} units.", Id{id}, Id{unwind.id}, Num{rest});
  Order& stored = insert_order(std::move(unwind));
  set_status(stored, OrderStatus::pending, Cause::close_unwind);
}

// ---------------------------------------------------------------------------------------------
// Collateral.

ReservationKey Simulator::key_of(const Order& order) const {
  return order.oco_group ? ReservationKey::group(*order.oco_group) : ReservationKey::order(order.id);
}

bool Simulator::group_has_live_member(const Uuid& group, const OrderId& except) const {
  auto members = group_members_.find(group);
  if (members == group_members_.end()) return false;
  for (const OrderId& id : members->second) {
    if (id == except) continue;
    const Order* member = orders_.find(id);
    if (member != nullptr && live(*member)) return true;
  }
  return false;
}

std::optional<Simulator::Delta> Simulator::release_collateral(const ReservationKey& key) {
  auto it = reservations_.find(key);
  if (it == reservations_.end()) return std::nullopt;
  return release_reservation(it);
}

std::optional<Simulator::Delta> Simulator::release_reservation(Reservations::iterator it) {
  const ReservationKey key = it->first;
  const Reservation reservation = it->second;
  reservations_.erase(it);
  auto holding = state_.balances.find(reservation.asset);
  const auto key_text = [&] {
    return fmt::format("{}({})", key.is_group() ? "Group" : "Order", Id{key.id()});
  };
  if (holding == state_.balances.end()) {
    kSimLog.error("holding of {} disappeared while releasing {}.", Id{reservation.asset}, key_text());
    return std::nullopt;
  }
  const double amount = reservation.amount;
  if (!std::isfinite(amount) || amount < 0.0) {
    kSimLog.error("cannot release {}: {}", key_text(), sdk::quant::BalanceError::invalid_amount(amount).message());
    return std::nullopt;
  }
  if (amount > holding->second.frozen_collateral) {
    kSimLog.error("cannot release {}: {}", key_text(),
               sdk::quant::BalanceError::insufficient_frozen(amount, holding->second.frozen_collateral).message());
    return std::nullopt;
  }
  holding->second.frozen_collateral -= amount;
  holding->second.free_collateral += amount;
  return Delta{reservation.asset, amount};
}

std::optional<double> Simulator::borrow_for_order(const Order& order, const AssetId& asset, double need,
                                                  Cause& refusal) {
  auto holding = state_.balances.find(asset);
  const double free = holding == state_.balances.end() ? 0.0 : holding->second.free_collateral;
  const double shortfall = holding == state_.balances.end() ? need : need - free;
  if (!(shortfall > 0.0)) return 0.0;
  if (!config_.margin || !(order.leverage > 1.0)) {
    refusal = Cause::insufficient_collateral;
    return std::nullopt;
  }
  const auto& levels = config_.margin->leverage_levels;
  if (std::find(levels.begin(), levels.end(), order.leverage) == levels.end()) {
    refusal = Cause::leverage_not_offered;
    return std::nullopt;
  }
  auto rate = state_.rate_in_reporting(asset, Side::liability);
  if (!rate) {
    kSimLog.debug("order {} would borrow {} of {}, which no direct pair values in the reporting asset; "
               "refused.",
               Id{order.id}, Num{shortfall}, Id{asset});
    refusal = Cause::insufficient_margin;
    return std::nullopt;
  }
  const double equity = state_.equity();
  const double new_liabilities = *rate * shortfall + state_.total_liabilities;
  if (!(equity > 0.0) || !std::isfinite(equity) ||
      new_liabilities > (order.leverage - 1.0) * equity * 1.000000001) {
    kSimLog.debug("order {} at {}x would take liabilities to {} against equity {}; refused for margin.",
               Id{order.id}, Num{order.leverage}, Num{new_liabilities}, Num{equity});
    refusal = Cause::insufficient_margin;
    return std::nullopt;
  }
  if (auto s = state_.borrow(asset, shortfall); !s) {
    kSimLog.error("order {} cannot borrow {} of {}: {}", Id{order.id}, Num{shortfall}, Id{asset},
               s.error().message());
    refusal = Cause::internal_error;
    return std::nullopt;
  }
  push_account_event(AccountEventKind::borrowed, shortfall, asset, order.id);
  return shortfall;
}

void Simulator::reserve_collateral(Order& order, double level) {
  auto ticker = tickers_.find(order.ticker);
  if (ticker == tickers_.end()) {
    set_status(order, OrderStatus::rejected, Cause::unknown_ticker);
    return;
  }
  const bool buy = order.side == OrderSide::buy;
  const double q = order.remaining_quantity();
  const double need = buy ? q * level : q;
  const AssetId asset = buy ? ticker->second.quote : ticker->second.base;
  const ReservationKey key = key_of(order);
  double top_up = need;
  Cause cause = Cause::insufficient_collateral;
  const auto refuse = [&](Cause c) {
    kSimLog.debug("order {} cannot be placed, it needs {} of {} as collateral: {}.", Id{order.id},
               Num{top_up}, Id{asset}, as_str(c));
    set_status(order, OrderStatus::rejected, c);
  };
  if (auto existing = reservations_.find(key); existing != reservations_.end()) {
    if (existing->second.asset != asset) {
      kSimLog.error("order {} needs {} as collateral but its group already reserved {}.", Id{order.id},
                 Num{need}, Num{existing->second.amount});
      refuse(Cause::internal_error);
      return;
    }
    if (need <= existing->second.amount) {
      set_status(order, OrderStatus::open, Cause::rested);
      return;
    }
    top_up = need - existing->second.amount;
  }
  if (!borrow_for_order(order, asset, top_up, cause)) {
    refuse(cause);
    return;
  }
  auto holding = state_.balances.find(asset);
  if (holding == state_.balances.end()) {
    kSimLog.error("no holding of {} to reserve for order {}.", Id{asset}, Id{order.id});
    refuse(Cause::internal_error);
    return;
  }
  std::optional<sdk::quant::BalanceError> problem;
  if (!std::isfinite(top_up) || top_up < 0.0) {
    problem = sdk::quant::BalanceError::invalid_amount(top_up);
  } else if (top_up > holding->second.free_collateral) {
    problem = sdk::quant::BalanceError::insufficient_free(top_up, holding->second.free_collateral);
  }
  if (problem) {
    kSimLog.error("cannot reserve {} of {} for order {}: {}", Num{top_up}, Id{asset}, Id{order.id},
               problem->message());
    refuse(Cause::insufficient_collateral);
    return;
  }
  holding->second.free_collateral -= top_up;
  holding->second.frozen_collateral += top_up;
  reservations_.insert_or_assign(key, Reservation{asset, need});
  set_status(order, OrderStatus::open, Cause::rested, Delta{asset, top_up});
}

// ---------------------------------------------------------------------------------------------
// Fills.

Simulator::Status Simulator::record_fill(Order& order, double price, bool taker) {
  auto ticker = tickers_.find(order.ticker);
  if (ticker == tickers_.end()) {
    kSimLog.error("unknown ticker {} for order {}.", Id{order.ticker}, Id{order.id});
    set_status(order, OrderStatus::rejected, Cause::unknown_ticker);
    return {};
  }
  const AssetId base = ticker->second.base;
  const AssetId quote = ticker->second.quote;
  const double q = order.remaining_quantity();
  if (!usable_number(price) || !usable_number(q)) {
    kSimLog.error("order {} cannot trade {} units at {}.", Id{order.id}, Num{q}, Num{price});
    set_status(order, OrderStatus::rejected, Cause::invalid_quantity);
    return {};
  }
  const bool forced = liquidating_.contains(order.id);
  double rate = taker ? config_.taker_fee : config_.maker_fee;
  if (forced && config_.margin) rate += config_.margin->liquidation_fee;
  const double notional = price * q;
  const bool buy = order.side == OrderSide::buy;
  const double fee = buy ? rate * q : rate * notional;
  const AssetId fee_asset = buy ? base : quote;
  const double base_change = buy ? q - fee : -q;
  const double quote_change = buy ? -notional : notional - fee;
  const AssetId deliver_asset = buy ? quote : base;
  const double deliver = buy ? notional : q;

  // The order's reservation is released so that the trade can use it. A group's reservation
  // still backs the group's other members until the fill has settled: a refused fill puts it
  // back for them.
  const ReservationKey key = key_of(order);
  std::optional<Reservation> group_reservation;
  std::optional<Delta> delta;
  if (auto r = reservations_.find(key); r != reservations_.end()) {
    if (key.is_group()) group_reservation = r->second;
    if (auto released = release_reservation(r)) delta = Delta{released->asset, -released->amount};
  }
  const auto refused = [&](Cause cause) {
    if (group_reservation && delta && group_has_live_member(key.id(), order.id)) {
      auto holding = state_.balances.find(group_reservation->asset);
      if (holding != state_.balances.end() && holding->second.free_collateral >= group_reservation->amount) {
        holding->second.free_collateral -= group_reservation->amount;
        holding->second.frozen_collateral += group_reservation->amount;
        reservations_.insert_or_assign(key, *group_reservation);
        delta.reset();
      }
    }
    set_status(order, OrderStatus::rejected, cause, delta);
  };

  Cause refusal = Cause::insufficient_collateral;
  if (!borrow_for_order(order, deliver_asset, deliver, refusal)) {
    kSimLog.debug("order {} cannot deliver {} of {} to trade at {}: {}", Id{order.id}, Num{deliver},
               Id{deliver_asset}, Num{price}, as_str(refusal));
    refused(refusal);
    return {};
  }
  if (auto s = state_.settle(base, base_change, quote, quote_change); !s) {
    kSimLog.error("order {} cannot settle {} at {}: {}", Id{order.id}, Num{q}, Num{price},
               s.error().message());
    refused(Cause::settlement_failed);
    return {};
  }
  const sdk::quant::Fill fill{price, q, fee, fee_asset, state_.timestamp};

  // Both legs in the reporting asset, for the positions.
  const auto value_of = [&](const AssetId& asset, double amount) -> std::optional<double> {
    if (asset == state_.quote_asset) return amount;
    if (auto r = state_.convert(asset, state_.quote_asset, false, false)) return amount * *r;
    return std::nullopt;
  };
  const Leg outgoing{deliver_asset, deliver, value_of(deliver_asset, deliver)};
  const AssetId incoming_asset = buy ? base : quote;
  const double incoming_amount = buy ? q - fee : notional - fee;
  const Leg incoming{incoming_asset, incoming_amount, value_of(incoming_asset, incoming_amount)};
  positions_.apply_fill(outgoing, incoming, state_.quote_asset,
                        TripContext{instance_, order.id, steps_, state_.timestamp});

  order.add_fill(fill, order_time());
  ++book_version_;
  book_changed_ = true;
  fill_reports_.push_back(
      FillReport{order.id, order.parent_id, order.ticker, order.side, price, q, fee, fee_asset, state_.timestamp});
  OrderEvent& event = push_order_event(order, Cause::traded, delta);
  event.fill_price = price;
  event.fill_quantity = q;
  event.fee = fee;
  event.fee_asset = fee_asset;
  event.liquidity = taker ? Liquidity::taker : Liquidity::maker;

  if (order.status == OrderStatus::filled) {
    erase_order(pending_, &order);
    erase_order(open_, &order);
    orders_.retire(order.id);
    if (order.oco_group) {
      const Uuid group = *order.oco_group;
      std::vector<OrderId> others;
      if (auto members = group_members_.find(group); members != group_members_.end()) others = members->second;
      for (const OrderId& other : others) {
        if (other == order.id) continue;
        const Order* alternative = orders_.find(other);
        if (alternative == nullptr || !live(*alternative)) continue;
        kSimLog.debug("canceling {}, its OCO alternative {} traded.", Id{other}, Id{order.id});
        cancel_order(other, Cause::oco_alternative_traded);
      }
      // The group's reservation goes only once the fill has settled and no member is left.
      if (!group_has_live_member(group, order.id)) release_collateral(ReservationKey::group(group));
    } else {
      release_collateral(ReservationKey::order(order.id));
    }
  }
  for (const AssetId& asset : {base, quote}) {
    const double paid = state_.repay(asset);
    if (paid > 0.0) push_account_event(AccountEventKind::repaid, paid, asset, order.id);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The book.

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
  return bar && meets(is_falling, level, bar->open, bar->high, bar->low) == Met::no;
}

void Simulator::plan_resting() {
  resting_version_ = book_version_;
  resting_.clear();
  resting_until_ = Instant::max();
  resting_plain_ = false;
  for (const Order* o : open_) {
    // What rests_unreached asks of the order itself, asked once.
    if (o->status != OrderStatus::open || o->parent_id) return;
    const TimeInForce::Kind kind = o->time_in_force.kind();
    if (kind == TimeInForce::Kind::GoodTillDate) {
      resting_until_ = std::min(resting_until_, *o->time_in_force.until());
    } else if (kind != TimeInForce::Kind::GoodTillCanceled) {
      return;
    }
    if (!usable_number(o->quantity) || (o->leverage != 1.0 && !leverage_offered(o->leverage))) return;
    double level = 0.0;
    bool is_falling = false;
    if (!waiting_level(*o, level, is_falling) || std::isnan(level)) return;
    const std::size_t slot = slot_of(o->ticker);
    if (slot == kNoSlot) return;
    auto band = std::find_if(resting_.begin(), resting_.end(), [&](const RestingBand& b) { return b.slot == slot; });
    if (band == resting_.end()) band = resting_.insert(resting_.end(), RestingBand{slot});
    if (is_falling) {
      band->highest_falling = std::max(band->highest_falling, level);
    } else {
      band->lowest_rising = std::min(band->lowest_rising, level);
    }
  }
  resting_plain_ = true;
}

bool Simulator::book_rests() {
  if (resting_version_ != book_version_) plan_resting();
  if (!resting_plain_) {
    return std::all_of(open_.begin(), open_.end(), [&](const Order* o) { return rests_unreached(*o); });
  }
  return bands_unreached();
}

bool Simulator::leverage_offered(double leverage) const {
  if (leverage == 1.0) return true;
  if (!std::isfinite(leverage) || !(leverage >= 1.0) || !config_.margin) return false;
  const auto& levels = config_.margin->leverage_levels;
  return std::find(levels.begin(), levels.end(), leverage) != levels.end();
}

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
      if (!o->oco_group || o->order_type.get_if<OrderType::Market>() || !reaches(*o)) return;
      reached_.emplace_back(*o->oco_group, o);
    };
    for (Order* o : pending_) consider(o);
    for (Order* o : open_) consider(o);
    // Groups in order of first appearance, members in walk order.
    for (std::size_t i = 0; i < reached_.size(); ++i) {
      const Uuid group = reached_[i].first;
      bool seen = false;
      for (std::size_t j = 0; j < i && !seen; ++j) seen = reached_[j].first == group;
      if (seen) continue;
      std::vector<OrderId> members;
      for (std::size_t j = i; j < reached_.size(); ++j) {
        if (reached_[j].first == group) members.push_back(reached_[j].second->id);
      }
      if (members.size() < 2) continue;
      const std::uint32_t winner = draw_below(static_cast<std::uint32_t>(members.size()));
      kSimLog.debug("this candle reaches {} members of OCO group {}; {} won the draw.", members.size(),
                 Id{group}, Id{members[winner]});
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k != winner) yielding_.push_back(members[k]);
      }
    }
  }

  Status status;
  int passes = 0;
  bool settled = false;
  while (passes < kMaxBookPasses) {
    ++passes;
    book_changed_ = false;
    pass_pending_.swap(pending_);
    pending_.clear();
    std::size_t worked = 0;
    for (Order* o : pass_pending_) {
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
  book_changed_ = false;
  yielding_.clear();
  return status;
}

Simulator::Status Simulator::work_order(Order& order) {
  switch (order.status) {
    case OrderStatus::triggered:
    case OrderStatus::filled:
    case OrderStatus::canceled:
    case OrderStatus::rejected:
    case OrderStatus::expired: return {};
    default: break;
  }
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
      erase_order(pending_, &order);
      pending_.push_back(&order);
      order.mark_pending(order_time());
      ++book_version_;
    }
  };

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
    closing();
    return {};
  }
  if (!arrival_checks(order)) return {};

  Status status;
  const OrderType& type = order.order_type;
  if (type.get_if<OrderType::Market>()) {
    if (auto bar = current_bar(order.ticker)) {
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
  switch (meets(falling(order), level, open, bar->high, bar->low)) {
    case Met::at_open: return record_fill(order, open, order.status != OrderStatus::open);
    case Met::at_level: return record_fill(order, level, false);
    case Met::no:
      if (order.status != OrderStatus::open) reserve_collateral(order, level);
      return {};
  }
  return {};
}

Order& Simulator::fire(Order& trigger, Order&& child) {
  // Orders attached to the trigger now hang on its child.
  if (auto kids = children_.find(trigger.id); kids != children_.end()) {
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
    if (order.status != OrderStatus::open) reserve_collateral(order, limit);
    return {};
  }
  Order& stored = fire(order, order.spawn_limit_child(limit, order_time(), derived_id("child", order.id)));
  // The child exists from the moment the stop is touched: when the stop was met inside the
  // candle, prices before it are not the child's to trade at.
  const std::optional<double> from = met == Met::at_level ? std::optional<double>(stop) : std::nullopt;
  return work_limit(stored, limit, from);
}

// ---------------------------------------------------------------------------------------------
// Liquidation.

bool Simulator::liquidation_due(double level) const {
  if (state_.liabilities.empty()) return false;
  return level >= state_.adverse_margin_level(step_tickers_);
}

bool Simulator::liquidation_live() const {
  for (const OrderId& id : liquidating_) {
    const Order* member = orders_.find(id);
    if (member != nullptr && live(*member)) return true;
  }
  return false;
}

void Simulator::liquidate() {
  const MarginConfig& margin = *config_.margin;
  const double level = state_.adverse_margin_level(step_tickers_);
  kSimLog.warn("liquidating algorithm {} at an adverse margin level of {:.4f} (bar {}).", Id{instance_},
            level, Num{margin.liquidation_level});
  ++state_.liquidations;
  push_account_event(AccountEventKind::liquidation, level, std::nullopt, std::nullopt);
  for (const OrderId& id : ids_of(pending_)) cancel_order(id, Cause::liquidated);
  for (const OrderId& id : ids_of(open_)) cancel_order(id, Cause::liquidated);

  const AssetId& reporting = config_.primary_quote_asset;
  std::vector<Order> sells;
  std::vector<Order> buys;
  std::size_t k = 0;
  for (const auto& [asset, holding] : state_.balances) {  // ascending asset ids
    if (asset == reporting) continue;
    const sdk::market::Ticker* direct = nullptr;
    for (const auto& [id, ticker] : tickers_) {
      if (ticker.base == asset && ticker.quote == reporting) {
        direct = &ticker;
        break;
      }
    }
    double owed = 0.0;
    if (auto l = state_.liabilities.find(asset); l != state_.liabilities.end()) owed = l->second.borrowed + l->second.interest;
    if (!direct) {
      if (holding.free_collateral + owed > 0.0) {
        kSimLog.warn("{} is held or owed but no direct pair prices it in {}; it cannot be closed by this "
                  "liquidation.",
                  Id{asset}, Id{reporting});
      }
      continue;
    }
    auto bar = current_bar(direct->id);
    if (!bar) continue;
    if (holding.free_collateral > 0.0) {
      sells.push_back(Order::market(direct->id, OrderSide::sell, holding.free_collateral,
                                    TimeInForce::good_till_canceled(), order_time(),
                                    derived_id("liquidation", asset, k++)));
    }
    if (owed > 0.0) {
      const double r = config_.taker_fee + margin.liquidation_fee;
      if (r < 1.0) owed = owed / (1.0 - r);
      double cap = kInf;
      if (auto own = state_.balances.find(reporting); own != state_.balances.end()) {
        // A hair under what the balance buys at the high. The forced buy trades at the high and
        // pays its fee in the bought asset, so it takes quantity * high of this balance, and at
        // leverage 1 it may not borrow even the last bit: balance / high * high rounds twice and
        // can come out one ulp above the balance, and the buy would be refused for collateral.
        // Leaving a billionth of the balance unspent covers that rounding (near 1e-16 of it)
        // many times over and changes the buy-back by nothing that matters.
        cap = own->second.free_collateral / bar->high * 0.999999999;
      } else {
        cap = 0.0;
      }
      const double quantity = std::isnan(cap) ? owed : std::min(owed, cap);
      if (quantity > 0.0) {
        buys.push_back(Order::market(direct->id, OrderSide::buy, quantity, TimeInForce::good_till_canceled(),
                                     order_time(), derived_id("liquidation", asset, k++)));
      }
    }
  }
  for (std::vector<Order>* list : {&sells, &buys}) {
    for (Order& forced : *list) {
      kSimLog.debug("liquidation {} {} of {} with {}.", sdk::quant::as_str(forced.side), Num{forced.quantity},
                 Id{forced.ticker}, Id{forced.id});
      liquidating_.insert(forced.id);
      Order& stored = insert_order(std::move(forced));
      set_status(stored, OrderStatus::pending, Cause::liquidation_unwind);
    }
  }
}

}  // namespace qv::engine::core::broker
