/*
 * Trades one pair when its relative strength index comes back from an extreme: up through the
 * lower threshold buys, down through the upper one sells. The constructor serializes the indicator
 * declaration, setup binds the pair and finds the series, and decide compares the current reading
 * with the previous one. That previous reading is the state shared between candles. Setup clears
 * it and must run before decide can act.
 */
#include "quarvelline/engine/quant/algorithm/builtin/rsi_threshold.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace rsi_threshold {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("period", &Parameters::period),
                                  json::defaulted_field("lower", &Parameters::lower),
                                  json::defaulted_field("upper", &Parameters::upper),
                                  json::defaulted_field("committed", &Parameters::committed));
}
// The reading itself is kept and not a flag, because it has to be compared with two separate
// levels on the next candle.
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::defaulted_field("previous", &State::previous));
}

// Setup looks the series up under the id "rsi" given here. The thresholds stay out of the
// declaration because decide applies them to the finished series, so a period of 14 gives "RSI 14"
// whatever the levels are.
json::Value declaration(const Parameters& p) {
  return declaration_of({{"rsi", "rsi", period_params(p.period), fmt::format("RSI {}", p.period)}});
}
}  // namespace rsi_threshold

namespace {
constexpr const char* kPrefix = "RsiThresholdAlgorithm";
}

sdk::quant::algorithm::Definition RsiThresholdAlgorithm::build_definition() {
  return make_definition(
      "7a6d3e05-1b48-4c9f-8d21-4f0b7c9e6a35", "RSI Threshold",
      "Buys when the relative strength index crosses up through a lower threshold and sells when it crosses down "
      "through an upper one. The fixed-threshold mean-reversion baseline, to be compared against Bollinger Band "
      "Reversion, whose levels move with volatility.",
      {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
      json::record_schema<rsi_threshold::Parameters>({
          {.name = "period", .title = "Period",
           .description = "Window the index's average gain and loss are smoothed over, in candles", .minimum = 2,
           .step = 1},
          {.name = "lower", .title = "Oversold Threshold", .description = "Crossing up through this level buys",
           .exclusive_minimum = 0.0, .exclusive_maximum = 100.0, .step = 1.0},
          {.name = "upper", .title = "Overbought Threshold",
           .description = "Crossing down through this level sells the position", .exclusive_minimum = 0.0,
           .exclusive_maximum = 100.0, .step = 1.0},
          {.name = "committed", .title = "Committed Fraction",
           .description = "The fraction of the free cash balance one entry commits. A margin is held back on top "
                          "of this for the gap to the candle the order fills on",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      }),
      rsi_threshold::declaration({}));
}

RsiThresholdAlgorithm::RsiThresholdAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // Uses this instance's period, whereas the definition shows the declaration for the default one.
  declaration_ = json::dump(rsi_threshold::declaration(parameters_));
}

AlgorithmStatus RsiThresholdAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  const rsi_threshold::Parameters& p = parameters_;
  for (const auto& [word, level] : {std::pair{"lower", p.lower}, std::pair{"upper", p.upper}}) {
    // Both ends are excluded because the index runs from 0 to 100, and no reading could come from
    // below 0 or from above 100. The negated form also refuses NaN.
    if (!(level > 0.0 && level < 100.0)) {
      return refuse(fmt::format("the {} threshold must be inside the index's own scale, not {}", word, num(level)));
    }
  }
  // Strict order, with equal levels refused, keeps the two cases in decide apart: a previous
  // reading cannot be below the lower level and above the upper one at once.
  if (!(p.lower < p.upper)) {
    return refuse(fmt::format("the oversold threshold ({}) must be below the overbought one ({})", num(p.lower),
                              num(p.upper)));
  }
  if (!committed_ok(p.committed)) {
    return refuse(fmt::format("the committed fraction must be in (0, 1], not {}", num(p.committed)));
  }
  return {};
}

AlgorithmStatus RsiThresholdAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  rsi_ = set_.series_index("rsi");
  // Drops the old reading, so the first finite value after setup is recorded and not compared with
  // one from an earlier run.
  state_ = {};
  return {};
}

Actions RsiThresholdAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                    const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!rsi_) {
    algorithm_log.warn("RsiThresholdAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const double cur = value(*rsi_);
  // The stored reading survives a candle without a usable value, and the next comparison then
  // spans the gap.
  if (!std::isfinite(cur)) return {};
  const std::optional<double> previous = state_.previous;
  // Updated before the thresholds are tested, so each crossing is offered for trading once, even
  // if no order comes of it.
  state_.previous = cur;
  if (!previous) return {};
  const double prev = *previous;
  sdk::quant::OrderSide side;
  // The old reading must lie strictly beyond the level while the new one may land on it, so
  // touching the level completes the crossing and leaving it does not repeat it. With levels of 30
  // and 70, moving from 28 to 30 buys and from 30 to 35 does nothing, while 72 to 70 sells. A jump
  // from 25 to 80 buys, as the first test decides.
  if (prev < parameters_.lower && cur >= parameters_.lower) {
    side = sdk::quant::OrderSide::buy;
  } else if (prev > parameters_.upper && cur <= parameters_.upper) {
    side = sdk::quant::OrderSide::sell;
  } else {
    return {};
  }
  return trade_crossing(kPrefix, side, parameters_.committed, holdings, open_orders, pair_candle,
                        [&] { return fmt::format("(index {:.4f}, from {:.4f})", cur, prev); });
}

// Instantiates the base template in this source file, where the JSON descriptions of the
// parameters and the state are visible.
template class BuiltinStrategy<RsiThresholdAlgorithm, SignalAlgorithm, rsi_threshold::Parameters, rsi_threshold::State>;

}  // namespace qv::engine::quant::algorithm::builtin
