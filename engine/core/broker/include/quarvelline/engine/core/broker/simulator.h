#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <memory>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/broker/account_state.h"
#include "quarvelline/engine/core/broker/broker_config.h"
#include "quarvelline/engine/core/broker/drain.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/broker/execution_context_error.h"
#include "quarvelline/engine/core/broker/order_table.h"
#include "quarvelline/engine/core/broker/positions.h"
#include "quarvelline/engine/core/broker/saved_state.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/account.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::broker {

using CandleMap = std::map<TickerId, OHLC>;
// The candles of one step by the account's tickers in ascending order (Simulator::ticker_ids):
// at each place, that ticker's candle of the step, or none.
using TickerCandles = std::span<const OHLC* const>;

// A hash of ids for the account's own tables: ids are random, so their bytes are spread already.
struct IdHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, id.bytes().data(), sizeof a);
    std::memcpy(&b, id.bytes().data() + 8, sizeof b);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

// The live reservations of an account by key, in key order. An account holds a few at a
// time, so they sit in one sorted list that keeps its storage as they come and go.
class Reservations {
 public:
  using Entry = std::pair<ReservationKey, Reservation>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator find(const ReservationKey& key) {
    auto it = lower(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  void erase(iterator it) { entries_.erase(it); }
  void insert_or_assign(const ReservationKey& key, const Reservation& reservation) {
    auto it = lower(key);
    if (it != entries_.end() && it->first == key) {
      it->second = reservation;
    } else {
      entries_.insert(it, Entry{key, reservation});
    }
  }
  void clear() { entries_.clear(); }

 private:
  iterator lower(const ReservationKey& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, const ReservationKey& k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

// The most passes over the book one candle gets; what is left waits for the next candle.
inline constexpr int kMaxBookPasses = 8;

// The simulated account of exactly one algorithm instance: balances and debts, orders worked
// against each step's candles with fees, margin calls, liquidation and write-off, FIFO
// positions, and the records of what happened. The account's time is the open time of the latest
// candle: fills, events and states carry it. Only the orders' own stamps (`created_at` of a child,
// `updated_at` of every change) read the machine's clock, handed in at initialisation; nothing the
// account decides depends on them; a step reads it once, for all its changes. Deterministic
// for a given seed: its only draws come from a SplitMix64 state saved with it.
class Simulator {
 public:
  using Status = qv::Status<ExecutionContextError>;

  // An empty account belonging to no instance yet (default settings: no holdings, fees
  // 0.001, spot).
  Simulator();
  // An empty account that will be set up with `config` (initialize replaces it anyway).
  explicit Simulator(SimulatorConfig config) : config_(std::move(config)) {}
  // The work lists point into the account's own order table, so a copy would work the
  // original's orders: an account is moved (the table's entries go along), never copied.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  Simulator(Simulator&&) = default;
  Simulator& operator=(Simulator&&) = default;
  ~Simulator() = default;

  // Sets the account up for a fresh run: one `simulated` configuration, exactly one instance,
  // initial holdings covered by the tickers' assets, sound margin rules and values. `now` is
  // the account's time until the first candle; `clock` (required) stamps the orders' changes.
  Status initialize(const BrokerConfig& config, std::vector<sdk::market::Ticker> tickers,
                    std::vector<AlgorithmInstanceId> instances, std::uint64_t seed, Instant now,
                    std::shared_ptr<const Clock> clock);

  // Queues the actions for the next update, replacing any still queued; an action of another
  // instance is logged here and fails the next update.
  void handle_actions(std::vector<Action> actions);

  // One step: takes the candles in, accrues interest, moves the margin call, applies the
  // queued actions, works the book, liquidates and writes off; the account's state after it.
  Result<std::vector<SimulatedBrokerState>, ExecutionContextError> update(const CandleMap& candles);
  // The same step without the copy of the state.
  Status step(const CandleMap& candles);
  // The same step with the candles at the places of the account's tickers, for a caller that
  // found the places once: one entry per ticker of ticker_ids.
  Status step(TickerCandles candles);
  // The account's tickers in ascending order: the places of a step's TickerCandles.
  std::vector<TickerId> ticker_ids() const;
  // The same step; the account's own state after it (one entry), valid until the account
  // changes again.
  Result<std::span<const SimulatedBrokerState>, ExecutionContextError> advance(const CandleMap& candles) {
    if (auto s = step(candles); !s) return std::unexpected(std::move(s.error()));
    return std::span<const SimulatedBrokerState>(&state_, 1);
  }

  // What the instance sees of its account: copies of its live orders (pending front to back,
  // then open), and its figures. Another instance gets nothing.
  std::vector<Order> open_orders(const AlgorithmInstanceId& instance) const;
  // The same copies, kept in the account and refilled on each call (so that a run asking every
  // step reuses their storage); valid until the next call.
  const std::vector<Order>& live_orders(const AlgorithmInstanceId& instance) {
    // Nothing changed since the last copies: they are still the live orders.
    if (instance == instance_ && live_view_version_ == book_version_) return live_view_;
    return refill_live_view(instance);
  }
  sdk::quant::AccountView account_view(const AlgorithmInstanceId& instance) const;
  // The same view, kept in the account and brought up to date in place on each call (so that
  // a run asking every step builds none); valid until the next call.
  const sdk::quant::AccountView& current_account_view(const AlgorithmInstanceId& instance) {
    // A cash account without debts whose view holds nothing more: only the totals move.
    sdk::quant::AccountView& view = account_view_;
    if (instance == instance_ && !config_.margin && state_.liabilities.empty() && !view.terms &&
        view.holdings.empty() && view.borrowings.empty()) {
      fill_totals(view);
      return view;
    }
    return refill_account_view(instance);
  }

  // The whole account, keyed by its instance; and the account rebuilt from such a map.
  std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> save_state() const;
  Status restore_state(std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> states);

  // The records made since the last call of each (most steps make none: nothing to hand over).
  std::vector<OrderEvent> take_order_events() {
    return order_events_.empty() ? std::vector<OrderEvent>{} : std::exchange(order_events_, {});
  }
  std::vector<AccountEvent> take_account_events() {
    return account_events_.empty() ? std::vector<AccountEvent>{} : std::exchange(account_events_, {});
  }
  std::vector<RoundTrip> take_round_trips() {
    return positions_.waiting_round_trips().empty() ? std::vector<RoundTrip>{} : positions_.take_round_trips();
  }
  std::vector<FillReport> take_fill_reports() { return std::exchange(fill_reports_, {}); }
  std::vector<TaggedFill> take_fills() { return fill_reports_.empty() ? std::vector<TaggedFill>{} : tag_fills(); }
  // The same records appended to the caller's lists, which lend the account their room when
  // they come empty (see drain_into): a run draining every step allocates no list per order.
  void drain_order_events(std::vector<OrderEvent>& out) { drain_into(order_events_, out); }
  void drain_account_events(std::vector<AccountEvent>& out) { drain_into(account_events_, out); }
  void drain_round_trips(std::vector<RoundTrip>& out) { positions_.drain_round_trips(out); }
  void drain_fills(std::vector<TaggedFill>& out) {
    for (FillReport& fill : fill_reports_) out.push_back(TaggedFill{instance_, std::move(fill)});
    fill_reports_.clear();
  }
  // Whether any of those takes has something to hand over.
  bool has_records() const {
    return !order_events_.empty() || !account_events_.empty() || !fill_reports_.empty() ||
           !positions_.waiting_round_trips().empty();
  }

  const AlgorithmInstanceId& instance() const { return instance_; }
  const SimulatedBrokerState& state() const { return state_; }
  const SimulatorConfig& config() const { return config_; }
  const Positions& positions() const { return positions_; }
  std::uint64_t rng_state() const { return rng_; }
  std::uint64_t steps() const { return steps_; }
  // Every order the account accepted, ended ones included; the pointer is valid until the next
  // step (which packs the orders that ended).
  const Order* find_order(const OrderId& id) const;
  std::size_t order_count() const { return orders_.size(); }
  // How many of them are held whole: the live ones and those that ended since the last step.
  std::size_t orders_held_whole() const { return orders_.whole_count(); }

 private:
  struct Delta {
    AssetId asset;
    double amount = 0.0;
  };
  struct Bar {
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
  };
  // A ticker's latest bar, by its place in `slots_`: `intake` names the step that took it in,
  // so that a bar of an earlier step is never taken for this one's; only a candle with a
  // usable open, high and low makes it usable.
  struct SlotBar {
    Bar bar;
    std::uint64_t intake = 0;
    bool usable = false;
  };
  // The resting orders of one ticker as the check of a quiet candle reads them: the ticker's
  // place in `slots_`, the highest level among those met at or below it (falling) and the
  // lowest among those met at or above it (rising). A bar reaches one of them exactly when it
  // reaches the highest falling or the lowest rising level.
  struct RestingBand {
    std::size_t slot = 0;
    double highest_falling = -std::numeric_limits<double>::infinity();
    double lowest_rising = std::numeric_limits<double>::infinity();
  };
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // How a refusal to reserve or borrow ended.
  struct Refusal {
    Cause cause;
  };

  // Actions.
  Status apply_actions();
  // Takes the order over (moved from only when the account accepts it).
  void submit(Order&& order);
  void close_order(const OrderId& id);
  void cancel_order(const OrderId& id, Cause cause);

  // The book.
  Status work_candle();
  Status work_order(Order& order);
  Status work_limit(Order& order, double level, std::optional<double> judged_from);
  Status work_trigger(Order& order, double level);
  Status work_stop_limit(Order& order, double stop, double limit);
  // Marks a trigger order triggered and enters its child, which takes over its attached orders.
  Order& fire(Order& trigger, Order&& child);
  bool arrival_checks(Order& order);
  bool leverage_offered(double leverage) const;
  // The ticker's usable bar of this step, or none.
  const Bar* current_bar(const TickerId& ticker) const;
  // The ticker's place in `slots_`, or kNoSlot.
  std::size_t slot_of(const TickerId& ticker) const;
  // Whether this candle reaches none of the resting orders, each left exactly as it is
  // (rests_unreached of every one), judged from levels taken once per change of the book.
  bool book_rests();
  void plan_resting();
  // The same with nothing waiting, from the bands at hand: the check of every quiet step.
  bool book_quiet() {
    if (!pending_.empty() || !yielding_.empty()) return false;
    if (resting_version_ != book_version_ || !resting_plain_) return book_rests();
    return bands_unreached();
  }
  // No resting order past its deadline, and no band's ticker without a usable bar this step
  // or with one that meets a level of the band (falling: level >= open or low; rising:
  // open or high >= level).
  bool bands_unreached() const {
    if (resting_until_ < state_.timestamp) return false;
    for (const RestingBand& band : resting_) {
      const SlotBar& at = slot_bars_[band.slot];
      if (at.intake != intake_ || !at.usable) return false;
      const Bar& b = at.bar;
      // All four compared at once: the answer is almost always no, and branches on each
      // comparison would only be guessed.
      const bool met = (band.highest_falling >= b.open) | (band.highest_falling >= b.low) |
                       (b.open >= band.lowest_rising) | (b.high >= band.lowest_rising);
      if (met) return false;
    }
    return true;
  }
  bool reaches(const Order& order) const;
  // A resting order that working it now would leave exactly as it is: nothing in this candle
  // reaches it, it does not expire, has no parent to die and is not killed for not filling.
  bool rests_unreached(const Order& order) const;

  // Collateral.
  void reserve_collateral(Order& order, double level);
  std::optional<double> borrow_for_order(const Order& order, const AssetId& asset, double need, Cause& refusal);
  std::optional<Delta> release_collateral(const ReservationKey& key);
  // The same for a reservation found already.
  std::optional<Delta> release_reservation(Reservations::iterator it);
  ReservationKey key_of(const Order& order) const;
  bool group_has_live_member(const Uuid& group, const OrderId& except) const;
  // Drops the group from the index once none of its members is live: a member that ended
  // never trades again, so the group has nothing left to cancel or keep reserved (an order
  // that names it later starts it anew), and a long run does not keep every group it made.
  void forget_group_if_ended(const Uuid& group);

  // Fills and status changes.
  Status record_fill(Order& order, double price, bool taker);
  // The two legs of a fill of `order`, valued in the reporting asset, into the positions.
  void apply_to_positions(const OrderId& order, const AssetId& outgoing_asset, double outgoing_amount,
                          const AssetId& incoming_asset, double incoming_amount);
  // An order filled in full leaves the work lists; its one-cancels-other alternatives are
  // canceled and its reservation (its group's, once no member is left live) released.
  void close_filled(Order& order);
  void set_status(Order& order, sdk::quant::OrderStatus status, Cause cause, std::optional<Delta> delta = std::nullopt);
  // Appends the event of a change of `order`, made in place in the list; the reference is
  // valid until the next record.
  OrderEvent& push_order_event(const Order& order, Cause cause, std::optional<Delta> delta);
  void push_account_event(AccountEventKind kind, std::optional<double> amount, std::optional<AssetId> asset,
                          std::optional<OrderId> order);
  Order& insert_order(Order&& order);
  // Enters an order just stored in the table into the group and parent indices.
  Order& index_order(Order& stored);

  // Margin.
  bool liquidation_due(double level) const;
  void liquidate();
  bool liquidation_live() const;
  void accrue_interest();
  void move_margin_call();
  void write_off();
  void price_seeded_lots(const CandleMap& candles);
  // Prices the seeded lots of the ticker's two assets, once the candle's open is usable.
  void price_seeded(const TickerId& ticker, const OHLC& candle);
  // Steps 3 to 11, once the step's candles are in and valued; taken into both steps.
  [[gnu::always_inline]] inline Status work_step(bool margin);

  // Draws from the account's generator.
  std::uint64_t next_u64();
  std::uint32_t draw_below(std::uint32_t n);
  OrderId derived_id(std::string_view kind, const Uuid& ref, std::size_t k = 0) const;
  void rebuild_indices();
  const std::vector<Order>& refill_live_view(const AlgorithmInstanceId& instance);
  // current_account_view off its usual path: another instance, or a view with more in it.
  const sdk::quant::AccountView& refill_account_view(const AlgorithmInstanceId& instance);
  [[gnu::cold, gnu::noinline]] void refuse_view(const AlgorithmInstanceId& instance) const;
  void fill_margin_view(sdk::quant::AccountView& view) const;
  // The account's totals, margin level and flags, as every view shows them.
  void fill_totals(sdk::quant::AccountView& view) const {
    view.assets = state_.assets();
    view.liabilities = state_.total_liabilities;
    view.equity = view.assets - view.liabilities;
    view.margin_level = state_.margin_level();
    view.margin_call = state_.margin_call;
    view.liquidated = state_.liquidations != 0;
  }
  std::vector<TaggedFill> tag_fills();
  void link_slots();
  static std::vector<OrderId> ids_of(const std::vector<Order*>& orders);
  bool live(const Order& order) const;

  // The machine's time of an order's change (a new child, a status, a fill): read once in a
  // step, on its first change, and the same for every change of that step.
  Instant order_time() const {
    if (order_time_step_ != intake_) {
      order_time_ = Instant(clock_->now_utc());
      order_time_step_ = intake_;
    }
    return order_time_;
  }

  SimulatorConfig config_;
  SimulatedBrokerState state_;
  std::shared_ptr<const Clock> clock_;  // set by initialize
  std::map<TickerId, sdk::market::Ticker> tickers_;
  // Where each ticker's candles go in `state_`, by ascending ticker as `tickers_`; linked to
  // the state they were made for and made again for any other (a new, restored or moved one).
  std::vector<SimulatedBrokerState::CandleSlot> slots_;
  const SimulatedBrokerState* slots_state_ = nullptr;
  AlgorithmInstanceId instance_;
  std::uint64_t rng_ = 0;
  std::uint64_t steps_ = 0;

  OrderTable orders_;
  // The live orders, by their place in `orders_` (where a live order stays put: only ended ones
  // are packed), so that working them never searches the table of every order ever placed.
  std::vector<Order*> pending_;  // first in, first out
  std::vector<Order*> open_;
  // Reused lists of one pass over the book.
  std::vector<Order*> pass_pending_;
  std::vector<Order*> pass_open_;
  std::vector<std::pair<Uuid, Order*>> reached_;
  Reservations reservations_;
  std::set<OrderId> liquidating_;
  std::vector<OrderId> yielding_;
  StepTickers step_tickers_;
  // The bars of the account's tickers, parallel to `slots_`, and the count of steps begun
  // (failed ones included) that tells this step's bars from older ones.
  std::vector<SlotBar> slot_bars_;
  std::uint64_t intake_ = 0;
  // The clock's reading for the changes of the step `order_time_step_` counts (see order_time).
  mutable Instant order_time_{};
  mutable std::uint64_t order_time_step_ = static_cast<std::uint64_t>(-1);
  // The resting orders' bands for book_rests, made for the book as `resting_version_` of
  // `book_version_` left it; `resting_plain_` is false when some resting order needs the full
  // check (a parent, a kill on arrival, numbers the arrival checks would refuse, a level that
  // is not a number).
  std::vector<RestingBand> resting_;
  // The earliest last instant any resting order stands (the greatest for good till canceled).
  Instant resting_until_ = Instant::max();
  std::uint64_t resting_version_ = static_cast<std::uint64_t>(-1);
  bool resting_plain_ = false;
  bool book_changed_ = false;
  std::vector<Action> actions_;
  Positions positions_;
  bool unpriced_seeds_ = false;

  // Members of each one-cancels-other group with a live member, and the orders attached to
  // each parent.
  std::unordered_map<Uuid, std::vector<OrderId>, IdHash> group_members_;
  std::unordered_map<OrderId, std::vector<OrderId>, IdHash> children_;

  std::vector<OrderEvent> order_events_;
  std::vector<AccountEvent> account_events_;
  std::vector<FillReport> fill_reports_;
  std::vector<Order> live_view_;
  sdk::quant::AccountView account_view_;  // the view current_account_view hands out
  // Counts every change of an order or of the work lists, so that the live view is copied
  // again only after something changed.
  std::uint64_t book_version_ = 0;
  std::optional<std::uint64_t> live_view_version_;
};

}  // namespace qv::engine::core::broker
