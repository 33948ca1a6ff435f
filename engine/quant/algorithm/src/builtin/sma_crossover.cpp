/*
 * Trades one pair on the crossing of two simple moving averages, all in on the way up and all out
 * on the way down. Setup looks up the two series, and every decision compares their current values
 * with the side remembered in `state_`. Only a change of side reaches `trade_crossing`, which
 * sizes and submits the market order. Since setup clears the remembered side, a saved state has to
 * be restored after it.
 */
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace sma_crossover {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("fast_period", &Parameters::fast_period),
                                  json::defaulted_field("slow_period", &Parameters::slow_period));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::defaulted_field("fast_above_slow", &State::fast_above_slow));
}

json::Value declaration(const Parameters& p) { return sma_pair_declaration(p.fast_period, p.slow_period); }
}  // namespace sma_crossover

namespace {
constexpr const char* kPrefix = "SmaCrossoverAlgorithm";
}

sdk::quant::algorithm::Definition SmaCrossoverAlgorithm::build_definition() {
  return make_definition("3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05", "SMA Crossover",
                         "Buys when a fast simple moving average crosses above a slow one, and sells when it crosses "
                         "back below.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
                         json::record_schema<sma_crossover::Parameters>({fast_period_schema(), slow_period_schema()}),
                         sma_crossover::declaration({}));
}

SmaCrossoverAlgorithm::SmaCrossoverAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // The base constructor has already filled `parameters_`, so this text carries the instance's own
  // periods, while `build_definition` declares the default ones.
  declaration_ = json::dump(sma_crossover::declaration(parameters_));
}

AlgorithmStatus SmaCrossoverAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  // Equal periods are refused too: 20 and 20 would give two identical averages that never cross.
  if (!(parameters_.fast_period < parameters_.slow_period)) {
    return refuse(fmt::format("the fast period ({}) must be shorter than the slow one ({})", parameters_.fast_period,
                              parameters_.slow_period));
  }
  return {};
}

AlgorithmStatus SmaCrossoverAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  // A name the set does not know leaves its index empty. Setup still succeeds then, and `decide`
  // warns and does nothing.
  fast_ = set_.series_index("fast");
  slow_ = set_.series_index("slow");
  state_ = {};
  return {};
}

Actions SmaCrossoverAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                    const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!fast_ || !slow_) {
    algorithm_log.warn("SmaCrossoverAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const double fast = value(*fast_);
  const double slow = value(*slow_);
  // Leaves before the state is touched, so a step without finite averages does not count as a
  // side.
  if (!std::isfinite(fast) || !std::isfinite(slow)) return {};
  // Equal averages count as not above. Going from 101 over 100 to 100 over 100 is therefore a
  // crossing down and sells.
  const bool above = fast > slow;
  const std::optional<bool> previous = state_.fast_above_slow;
  // Stored before the trade is attempted, so a crossing that `trade_crossing` skips, for instance
  // because an order is open, is not tried again on the next step.
  state_.fast_above_slow = above;
  // The first comparison after setup merely records the side; without a previous one there is no
  // crossing.
  if (!previous || *previous == above) return {};
  return trade_crossing(kPrefix, above ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell, 1.0, holdings, open_orders, pair_candle,
                        [&] { return fmt::format("(fast {:.6f} vs slow {:.6f})", fast, slow); });
}

template class BuiltinStrategy<SmaCrossoverAlgorithm, SignalAlgorithm, sma_crossover::Parameters, sma_crossover::State>;

}  // namespace qv::engine::quant::algorithm::builtin
