#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"

namespace qv::engine::quant::algorithm::builtin {

// The traded pair's candle of a step: handed as it is, or found in the step's map when first
// asked for (a crossing strategy asks only on the steps where it crosses).
class PairCandle {
 public:
  explicit PairCandle(const sdk::quant::OHLC* candle) : candle_(candle), found_(true) {}
  // `ticker` none: the strategy has no pair, and no candle.
  PairCandle(const Candles& candles, const sdk::quant::TickerId* ticker) : candles_(&candles), ticker_(ticker) {}
  const sdk::quant::OHLC* get() const {
    if (!found_) {
      found_ = true;
      if (ticker_ != nullptr) {
        if (auto at = candles_->find(*ticker_); at != candles_->end()) candle_ = &at->second;
      }
    }
    return candle_;
  }

 private:
  const Candles* candles_ = nullptr;
  const sdk::quant::TickerId* ticker_ = nullptr;
  mutable const sdk::quant::OHLC* candle_ = nullptr;
  mutable bool found_ = false;
};

// What the eight indicator-driven strategies share: an indicator set built from their own
// declaration at every preparation and one traded pair.
class SignalAlgorithm : public BuiltinAlgorithm {
 public:
  std::optional<std::string> indicators() const override { return declaration_; }
  const sdk::quant::indicators::IndicatorSet* indicator_set() const override { return &set_; }
  sdk::quant::indicators::IndicatorSet* indicator_set_mut() override { return &set_; }
  std::vector<std::string> indicator_names() const override;
  std::vector<double> indicator_outputs() const override;
  void indicator_outputs_into(std::vector<double>& out) const override;
  const sdk::quant::indicators::IndicatorSet* outputs_set() const final { return &set_; }
  void update_indicators(const Candles& candles) final { set_.update(candles); }
  // The step's decision from the pair's candle of the step, found in the map.
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) final {
    return decide(holdings, open_orders, pair_candle_in(candles), account);
  }
  // The pair's place among `tickers` and the indicators' places, kept for run_on.
  bool bind_step_tickers(std::span<const sdk::quant::TickerId> tickers) final;
  // The strategy's step, handed its pair's candle of the step (none when the step has none).
  virtual Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                         const PairCandle& candle, const sdk::quant::AccountView& account) = 0;
  // The pair's candle of a step whose candles come as the map.
  PairCandle pair_candle_in(const Candles& candles) const {
    return PairCandle(candles, pair_ ? &pair_->ticker : nullptr);
  }
  // The indicators' update from a step's candles at the places bound (bind_step_tickers), and
  // the pair's candle among them: what run_on decides from.
  PairCandle take_step_candles(StepCandles candles) {
    // A set built anew or a pair bound since (a preparation) is placed again.
    if (!set_.places_bound() || placed_binding_ != pair_bindings_) [[unlikely]] place_pair_and_set();
    set_.update_at(candles);
    return PairCandle(pair_place_ < candles.size() ? candles[pair_place_] : nullptr);
  }
  std::optional<json::Value> store_indicators() const override;
  AlgorithmStatus restore_indicators(const json::Value& saved) override;

  const std::optional<TradedPair>& pair() const { return pair_; }

 protected:
  SignalAlgorithm(sdk::quant::algorithm::Definition definition, OrderSource orders)
      : BuiltinAlgorithm(std::move(definition), std::move(orders)) {}

  // "{prefix} requires exactly one trading pair." unless exactly one ticker is given, then
  // the parameters' read error if there was one.
  AlgorithmStatus check_one_pair(const Tickers& tickers, std::string_view prefix) const;
  // Binds the first ticker; fails on an empty list.
  AlgorithmStatus bind_pair(const Tickers& tickers, std::string_view prefix);
  std::unexpected<sdk::quant::AlgorithmError> refuse(std::string message) const;
  // The latest value of a series found at set-up.
  double value(std::size_t series) const { return set_.value(series); }

  // The pair's close with its whole balances (free and frozen, so collateral held back for a
  // resting order counts) and the equity they make; none without a usable close or equity.
  struct WholeBalances {
    double close;
    double position;  // base
    double cash;      // quote
    double equity;
  };
  std::optional<WholeBalances> whole_balances(const Holdings& holdings, const PairCandle& candle) const;

  // Steps 6 to 12 of the crossing strategies once a crossing to `side` was seen: skipped while
  // an order works, sized from the free balances (buys spend `committed` of the quote less
  // the 1 % margin), one market order. `values` gives the order line's parenthesis.
  Actions trade_crossing(std::string_view prefix, sdk::quant::OrderSide side, double committed, const Holdings& holdings,
                         const std::vector<sdk::quant::Order>& open_orders, const PairCandle& candle,
                         const std::function<std::string()>& values) const;

  std::string declaration_;
  sdk::quant::indicators::IndicatorSet set_;
  std::optional<TradedPair> pair_;

 private:
  // The places given to bind_step_tickers: the tickers, the pair's place among them (their
  // count when it is not there), and the binding of the pair it was found for (bind_pair
  // counts them).
  std::vector<sdk::quant::TickerId> step_tickers_;
  std::size_t pair_place_ = 0;
  std::uint64_t pair_bindings_ = 0;
  std::uint64_t placed_binding_ = 0;
  // The tickers bound once more after the set or the pair changed.
  [[gnu::cold, gnu::noinline]] void place_pair_and_set();
};

}  // namespace qv::engine::quant::algorithm::builtin
