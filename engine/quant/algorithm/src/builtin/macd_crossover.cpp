/*
 * Trades one pair on the moment a MACD line changes sides relative to its signal line. The
 * constructor serializes an indicator declaration built from the parameters, setup binds the pair
 * and looks up the two outputs of that indicator, and decide compares their values and remembers
 * which side the line was on. An order is attempted when the side differs from the remembered one,
 * so setup has to run before decide can act. The remembered side is cleared by setup and lives in
 * the state.
 */
#include "quarvelline/engine/quant/algorithm/builtin/macd_crossover.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace macd_crossover {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("fast_period", &Parameters::fast_period),
                                  json::defaulted_field("slow_period", &Parameters::slow_period),
                                  json::defaulted_field("signal_period", &Parameters::signal_period),
                                  json::defaulted_field("committed", &Parameters::committed));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::defaulted_field("above", &State::above));
}

// Setup finds this indicator again by its id "macd", so the two must change together. The
// committed fraction is left out because it sizes orders and has no effect on the indicator.
// Periods of 12, 26 and 9 give the label "MACD 12 26 9".
json::Value declaration(const Parameters& p) {
  json::Object params;
  params.set("fast_period", p.fast_period);
  params.set("slow_period", p.slow_period);
  params.set("signal_period", p.signal_period);
  return declaration_of(
      {{"macd", "macd", std::move(params), fmt::format("MACD {} {} {}", p.fast_period, p.slow_period, p.signal_period)}});
}
}  // namespace macd_crossover

namespace {
constexpr const char* kPrefix = "MacdCrossoverAlgorithm";
}

sdk::quant::algorithm::Definition MacdCrossoverAlgorithm::build_definition() {
  return make_definition(
      "6e9b4c28-0a53-4d71-b6f2-8c1e5a07d394", "MACD Crossover",
      "Buys when the MACD line crosses up through its signal line and sells on the reverse. This is the same trade as "
      "the SMA crossover — a fast average overtaking a slow one — and is in the suite as the worked example of an "
      "indicator derived from another indicator, not because it adds a new signal.",
      {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
      json::record_schema<macd_crossover::Parameters>({
          {.name = "fast_period", .title = "Fast Period",
           .description = "Window of the fast exponential average, in candles", .minimum = 1, .step = 1},
          {.name = "slow_period", .title = "Slow Period",
           .description = "Window of the slow exponential average. Must be longer than the fast one",
           .minimum = 2, .step = 1},
          {.name = "signal_period", .title = "Signal Period",
           .description = "Window of the average of the line itself, which is what the line is compared against",
           .minimum = 1, .step = 1},
          {.name = "committed", .title = "Committed Fraction",
           .description = "The fraction of the free cash balance one entry commits",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      }),
      macd_crossover::declaration({}));
}

MacdCrossoverAlgorithm::MacdCrossoverAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // The definition declares the indicator with default parameters, while an instance declares it
  // with its own, which the base constructor has already filled in by this point.
  declaration_ = json::dump(macd_crossover::declaration(parameters_));
}

AlgorithmStatus MacdCrossoverAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  if (!committed_ok(parameters_.committed)) {
    return refuse(fmt::format("the committed fraction must be in (0, 1], not {}", num(parameters_.committed)));
  }
  return {};
}

AlgorithmStatus MacdCrossoverAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  line_ = set_.output_index("macd", "macd");
  signal_ = set_.output_index("macd", "signal");
  // Forgetting the old side means the first usable candle after setup records a side and cannot
  // trade.
  state_ = {};
  return {};
}

Actions MacdCrossoverAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                     const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!line_ || !signal_) {
    algorithm_log.warn("MacdCrossoverAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const double line = value(*line_);
  const double signal = value(*signal_);
  // Returning before the state is touched keeps the last known side across a gap in the values, so
  // a crossing that happened during the gap is still noticed afterwards.
  if (!std::isfinite(line) || !std::isfinite(signal)) return {};
  // A tie counts as not above. With the signal at 1.5, a line moving from 1.5 to 1.6 is a crossing
  // up, and one moving from 1.6 to 1.5 is a crossing down.
  const bool above = line > signal;
  const std::optional<bool> previous = state_.above;
  // Stored before the trade is attempted, so a crossing that leads to no order is not tried again
  // on the next candle.
  state_.above = above;
  if (!previous || *previous == above) return {};
  return trade_crossing(kPrefix, above ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell, parameters_.committed, holdings,
                        open_orders, pair_candle,
                        [&] { return fmt::format("(line {:.6f} against signal {:.6f})", line, signal); });
}

template class BuiltinStrategy<MacdCrossoverAlgorithm, SignalAlgorithm, macd_crossover::Parameters, macd_crossover::State>;

}  // namespace qv::engine::quant::algorithm::builtin
