#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <variant>
#include <vector>

#include "quarvelline/engine/core/broker/simulator.h"
#include "quarvelline/engine/core/broker/step_states.h"

namespace qv::engine::core::broker {

using Snapshots = std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot>;

// One complete simulated account per algorithm instance, all set up from the same
// SimulatorConfig; every operation goes to the account of the instance concerned, and the
// records of all accounts are gathered in one block per account (ascending instance ids).
class MultiSimulator {
 public:
  using Status = Simulator::Status;

  explicit MultiSimulator(SimulatorConfig config = {}) : config_(std::move(config)) {}
  // Moved only: the look-ups point into the accounts' map, whose nodes a move keeps.
  MultiSimulator(MultiSimulator&&) = default;
  MultiSimulator& operator=(MultiSimulator&&) = default;
  MultiSimulator(const MultiSimulator&) = delete;
  MultiSimulator& operator=(const MultiSimulator&) = delete;

  Status initialize(const BrokerConfig& config, const std::vector<sdk::market::Ticker>& tickers,
                    const std::vector<AlgorithmInstanceId>& instances, std::uint64_t seed, Instant now,
                    std::shared_ptr<const Clock> clock);
  Result<std::vector<SimulatedBrokerState>, ExecutionContextError> update(const CandleMap& candles);
  // The same step; the states are read where each account keeps them, valid until the next
  // step.
  Result<StepStates, ExecutionContextError> advance(const CandleMap& candles);
  // The same step with the candles at the places of the accounts' tickers (all accounts trade
  // the same tickers).
  Result<StepStates, ExecutionContextError> advance(TickerCandles candles);
  // Each account gets the actions it initiated, in order; actions of unknown instances are dropped.
  void handle_actions(std::vector<Action> actions);
  std::vector<Order> open_orders(const AlgorithmInstanceId& instance) const;
  const std::vector<Order>& live_orders(const AlgorithmInstanceId& instance);
  sdk::quant::AccountView account_view(const AlgorithmInstanceId& instance) const;
  const sdk::quant::AccountView& current_account_view(const AlgorithmInstanceId& instance);
  Snapshots save_state() const;
  Status restore_state(Snapshots states);

  std::vector<OrderEvent> take_order_events();
  std::vector<AccountEvent> take_account_events();
  std::vector<RoundTrip> take_round_trips();
  std::vector<TaggedFill> take_fills();
  // The same, appended to the caller's lists account by account.
  void drain_order_events(std::vector<OrderEvent>& out);
  void drain_account_events(std::vector<AccountEvent>& out);
  void drain_round_trips(std::vector<RoundTrip>& out);
  void drain_fills(std::vector<TaggedFill>& out);
  bool has_records() const;
  // The account of the instance, or none for an instance it does not know. A run asking for
  // the accounts in the order of their ids, one after the other, finds each in a step or two.
  Simulator* account_of(const AlgorithmInstanceId& instance);

  const std::map<AlgorithmInstanceId, Simulator>& simulators() const { return simulators_; }
  const SimulatorConfig& config() const { return config_; }

 private:
  // The accounts in the order of their ids, walked by the operations of every step instead of
  // the map. The look-ups of a step find them in that order, one instance after the other, so a
  // search starts at the account found last and the one after it. The pointers (here and to the
  // states) stay valid when the map is moved.
  struct Place {
    AlgorithmInstanceId id;
    Simulator* account = nullptr;
  };
  void index_accounts();

  SimulatorConfig config_;
  std::map<AlgorithmInstanceId, Simulator> simulators_;
  std::vector<Place> places_;
  std::size_t cursor_ = 0;
  // Where each account keeps its state, in the same order.
  std::vector<const SimulatedBrokerState*> states_;
  std::vector<Order> no_orders_;
  sdk::quant::AccountView no_view_;
};

// The broker of one run: a single account or one account per instance, chosen once by the
// runner's configuration; every operation goes to the variant it holds. The operations never
// wait on anything.
class BrokerAdapter {
 public:
  using Status = Simulator::Status;

  explicit BrokerAdapter(Simulator single) : broker_(std::move(single)) {}
  explicit BrokerAdapter(MultiSimulator multi) : broker_(std::move(multi)) {}

  bool is_multi() const { return broker_.index() == 1; }

  // `now` is the accounts' time until their first candle; `clock` (required) stamps the orders'
  // changes (Simulator::initialize).
  Status initialize(const BrokerConfig& config, std::vector<sdk::market::Ticker> tickers,
                    std::vector<AlgorithmInstanceId> instances, std::uint64_t seed, Instant now,
                    std::shared_ptr<const Clock> clock);
  Status restore_state(Snapshots states);
  // One state per account after the step.
  Result<std::vector<SimulatedBrokerState>, ExecutionContextError> update(const CandleMap& candles);
  // The same states without copies of them: valid until the next step. A single account's
  // step is taken here, in the caller.
  [[gnu::always_inline]] Result<StepStates, ExecutionContextError> advance(const CandleMap& candles) {
    if (Simulator* single = std::get_if<Simulator>(&broker_)) {
      if (auto s = single->step(candles); !s) return std::unexpected(std::move(s.error()));
      return StepStates(std::span<const SimulatedBrokerState>(&single->state(), 1));
    }
    return advance_accounts(candles);
  }
  // The same step with the candles at the places of ticker_ids, for a caller that found the
  // places once.
  [[gnu::always_inline]] Result<StepStates, ExecutionContextError> advance(TickerCandles candles) {
    if (Simulator* single = std::get_if<Simulator>(&broker_)) {
      if (auto s = single->step(candles); !s) return std::unexpected(std::move(s.error()));
      return StepStates(std::span<const SimulatedBrokerState>(&single->state(), 1));
    }
    return advance_accounts(candles);
  }
  // The tickers every account trades, in ascending order: the places of a step's
  // TickerCandles (none when there is no account, or the accounts trade different tickers).
  std::vector<TickerId> ticker_ids() const;
  std::vector<RoundTrip> take_round_trips();
  std::vector<OrderEvent> take_order_events();
  std::vector<AccountEvent> take_account_events();
  std::vector<TaggedFill> take_fills();
  // The same records appended to the caller's lists, which keep their room from one call to
  // the next when the caller empties them after use (no list is allocated per order).
  void drain_round_trips(std::vector<RoundTrip>& out);
  void drain_order_events(std::vector<OrderEvent>& out);
  void drain_account_events(std::vector<AccountEvent>& out);
  void drain_fills(std::vector<TaggedFill>& out);
  // Whether any of the takes above has something to hand over.
  [[gnu::always_inline]] bool has_records() const {
    if (const Simulator* single = std::get_if<Simulator>(&broker_)) return single->has_records();
    return std::get_if<MultiSimulator>(&broker_)->has_records();
  }
  std::vector<Order> open_orders(const AlgorithmInstanceId& instance) const;
  // The same orders kept in the broker (valid until the next call).
  const std::vector<Order>& live_orders(const AlgorithmInstanceId& instance);
  sdk::quant::AccountView account_view(const AlgorithmInstanceId& instance) const;
  // The same view kept in the broker (valid until the next call).
  const sdk::quant::AccountView& current_account_view(const AlgorithmInstanceId& instance);
  // The account that answers the two calls above for the instance, to ask it directly: the
  // single account whatever the instance (which answers another instance with nothing), or the
  // instance's own; none for an instance that the accounts per instance do not know.
  Simulator* account_of(const AlgorithmInstanceId& instance);
  void handle_actions(std::vector<Action> actions);
  Snapshots save_state() const;

  const std::variant<Simulator, MultiSimulator>& variant() const { return broker_; }

 private:
  // advance for one account per instance.
  Result<StepStates, ExecutionContextError> advance_accounts(const CandleMap& candles);
  Result<StepStates, ExecutionContextError> advance_accounts(TickerCandles candles);

  std::variant<Simulator, MultiSimulator> broker_;
};

// The broker a configuration asks for; nothing is checked until initialize.
BrokerAdapter create_broker(const BrokerConfig& config);

}  // namespace qv::engine::core::broker
