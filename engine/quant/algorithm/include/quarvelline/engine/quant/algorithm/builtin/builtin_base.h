#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"

namespace qv::engine::quant::algorithm::builtin {

// The one pair a single-pair strategy trades, taken from the first ticker at set-up.
struct TradedPair {
  sdk::quant::TickerId ticker;
  sdk::quant::AssetId base;
  sdk::quant::AssetId quote;

  static TradedPair of(const sdk::market::Ticker& ticker) { return {ticker.id, ticker.base, ticker.quote}; }
  friend bool operator==(const TradedPair&, const TradedPair&) = default;
};

// What every built-in strategy holds: its own definition, where its orders come from, and
// why its parameters did not read (validation refuses them with that text).
class BuiltinAlgorithm : public Algorithm {
 public:
  const sdk::quant::algorithm::Definition& definition() const override { return definition_; }
  // A built-in instance keeps everything it holds to itself.
  bool steps_independently() const override { return true; }
  void set_order_ids(std::shared_ptr<RandomSource> ids) override {
    if (orders_) orders_ = orders_->with_ids(std::move(ids));
  }

 protected:
  BuiltinAlgorithm(sdk::quant::algorithm::Definition definition, OrderSource orders)
      : definition_(std::move(definition)), orders_(std::move(orders)) {}
  // An algorithm that builds no orders of its own (a group, whose children do); it never asks
  // for orders().
  explicit BuiltinAlgorithm(sdk::quant::algorithm::Definition definition) : definition_(std::move(definition)) {}

  const OrderSource& orders() const { return *orders_; }

  std::optional<std::string> parameter_error_;

 private:
  sdk::quant::algorithm::Definition definition_;
  std::optional<OrderSource> orders_;
};

// A strategy that takes no parameters, or keeps no state of its own between candles.
struct NoParameters {};
struct NoState {};

// What a built-in strategy `Self` derives from: `Base` (BuiltinAlgorithm or one of its
// families) with the copy, the parameter record read once through the codec, and the state
// record stored and restored through it. A record that is NoParameters or NoState leaves
// the interface's answer (none) in place. None of it is on the path of a candle. The members
// that go through the codec are defined next to the records' descriptions and instantiated
// there, once per strategy.
template <class Self, class Base, class Params, class State = NoState>
class BuiltinStrategy : public Base {
 public:
  static constexpr bool kHasParameters = !std::is_same_v<Params, NoParameters>;
  static constexpr bool kHasState = !std::is_same_v<State, NoState>;

  AlgorithmBox clone_box() const final { return std::make_unique<Self>(static_cast<const Self&>(*this)); }

  // The indicators' update, then the strategy's step, as Algorithm::run has them; the strategy
  // is final, so both are called directly instead of through the table of virtual functions.
  Actions run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
              const sdk::quant::AccountView& account) final {
    Self& self = static_cast<Self&>(*this);
    self.update_indicators(candles);
    // A strategy that decides from its pair's candle is called so directly.
    if constexpr (requires { self.decide(holdings, open_orders, self.pair_candle_in(candles), account); }) {
      return self.decide(holdings, open_orders, self.pair_candle_in(candles), account);
    } else {
      return self.step(holdings, open_orders, candles, account);
    }
  }

  // The same for an instance bound to a run's tickers: a strategy that decides from its pair's
  // candle takes the candles at their places (the others are never bound).
  Actions run_on(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, StepCandles candles,
                 const sdk::quant::AccountView& account) final {
    Self& self = static_cast<Self&>(*this);
    if constexpr (requires { self.decide(holdings, open_orders, self.take_step_candles(candles), account); }) {
      return self.decide(holdings, open_orders, self.take_step_candles(candles), account);
    } else {
      return Base::run_on(holdings, open_orders, candles, account);
    }
  }

  std::optional<json::Value> parameters() const final;
  std::optional<json::Value> store_state() const override;
  // An unreadable record is refused as the strategy's invalid parameters with the reader's
  // message, and the state held is kept.
  AlgorithmStatus restore_state(const json::Value& saved) override;

  const Params& settings() const requires kHasParameters { return parameters_; }

 protected:
  // Reads `parameters` (an absent value counts as an empty object); a value that does not
  // read leaves the defaults and keeps the reader's message for validation.
  explicit BuiltinStrategy(const std::optional<json::Value>& parameters, OrderSource orders);
  explicit BuiltinStrategy(OrderSource orders) : Base(Self::build_definition(), std::move(orders)) {}

  [[no_unique_address]] Params parameters_{};
  [[no_unique_address]] State state_{};
};

}  // namespace qv::engine::quant::algorithm::builtin
