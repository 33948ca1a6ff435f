/*
 * Keeps one pair either in its base asset or in its quote asset, depending on the sign of a return
 * measured over a number of candles. Setup binds the pair, looks up the return series and starts a
 * fresh schedule, and decide acts on candles for which that schedule is due. The current position
 * is worked out from the free balances and not from remembered trades, so a rebalance that did not
 * happen is considered again at a later due candle. The schedule is the one thing kept in the
 * state.
 */
#include "quarvelline/engine/quant/algorithm/builtin/momentum.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::engine::quant::algorithm::builtin {

namespace momentum {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("lookback", &Parameters::lookback),
                                  json::defaulted_field("schedule", &Parameters::schedule));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::field("schedule", &State::schedule));
}

// The id "return" is what setup passes to the series lookup, so renaming it here alone would leave
// decide without its input. A lookback of 30 is labelled "Return over 30 candles".
json::Value declaration(const Parameters& p) {
  return declaration_of(
      {{"return", "roc", period_params(p.lookback), fmt::format("Return over {} candles", p.lookback)}});
}
}  // namespace momentum

namespace {
constexpr const char* kPrefix = "MomentumAlgorithm";
}

sdk::quant::algorithm::Definition MomentumAlgorithm::build_definition() {
  json::Value schema = json::record_schema<momentum::Parameters>({
          {.name = "lookback", .title = "Lookback",
           .description = "How many candles back the return is measured over",
           .minimum = 1, .step = 1},
          {.name = "schedule",
           .property = sdk::quant::Schedule::json_schema("Re-evaluation Schedule",
                                             "How often the position is re-evaluated. Evaluating on every candle is a "
                                             "different, higher-turnover strategy")},
      });
  return make_definition("4c8f2b61-9d07-4e35-a1f8-6b3d0c7e9542", "Time-Series Momentum",
                         "Holds the asset while its return over the last N candles is positive and holds cash "
                         "otherwise, re-evaluated on a schedule. Cheap, low-frequency, and genuinely hard to beat.",
                         {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::move(schema),
                         momentum::declaration({}));
}

MomentumAlgorithm::MomentumAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  declaration_ = json::dump(momentum::declaration(parameters_));
  // Seeded here as well as in setup, so the state carries the configured schedule even before
  // setup has run.
  state_.schedule = sdk::quant::Schedule(parameters_.schedule);
}

AlgorithmStatus MomentumAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  // Refused up front because decide relies on the schedule to say which candles count, and an
  // interval of zero candles gives no spacing.
  if (parameters_.schedule == sdk::quant::Period::candles(0)) return refuse("a schedule of every zero candles is not a schedule");
  return {};
}

AlgorithmStatus MomentumAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  return_ = set_.series_index("return");
  // Replaces the schedule object, so progress made by an earlier run does not carry over into this
  // one.
  state_.schedule = sdk::quant::Schedule(parameters_.schedule);
  return {};
}

Actions MomentumAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!return_) {
    algorithm_log.warn("MomentumAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const sdk::quant::OHLC* candle = pair_candle.get();
  if (candle == nullptr) return {};
  // Due time is judged by the candle's open time and not by the wall clock, so replayed candles
  // lead to the same decisions as live ones.
  if (!state_.schedule.is_due(candle->open_time)) return {};
  const double r = value(*return_);
  if (!std::isfinite(r)) return {};
  const std::string ticker = pair_->ticker.to_string();
  // One working order is enough to hold back, since its fill would change the balances that the
  // sizing below is based on.
  if (!open_orders.empty()) {
    algorithm_log.debug("MomentumAlgorithm: {} is due but an order is still working; skipping.", ticker);
    return {};
  }
  const double price = candle->close;
  if (!positive_finite(price)) return {};
  const double base = free_of(holdings, pair_->base);
  const double quote = free_of(holdings, pair_->quote);
  const double position = price * base;
  const double total = position + quote;
  if (!positive_finite(total)) return {};
  // A tiny remainder must not count as a position, or leftovers from a sale would block the next
  // buy. The limit is one millionth of the total: with 10,000 in all, holdings worth 0.0025 are
  // flat and holdings worth 5 are long.
  const bool long_now = position > total * 0.000001;
  sdk::quant::OrderSide side;
  double quantity;
  // A return of exactly zero falls in the other branch and is treated like a loss, so an existing
  // position is sold.
  if (r > 0.0) {
    if (long_now) {
      algorithm_log.trace("MomentumAlgorithm: {} is long already on a return of {:.4f}%.", ticker, r);
      return {};
    }
    side = sdk::quant::OrderSide::buy;
    // Keeps 1% of the quote balance back as room for a fill above the close. With 1,000 free and a
    // price of 50 this buys 19.8 units for about 990.
    quantity = quote * 0.99 / price;
  } else {
    if (!long_now) {
      algorithm_log.trace("MomentumAlgorithm: {} is flat already on a return of {:.4f}%.", ticker, r);
      return {};
    }
    side = sdk::quant::OrderSide::sell;
    // The whole free base balance is sold, with no margin, because a sale is not limited by the
    // fill price.
    quantity = base;
  }
  // Catches a buy with no free quote balance, where the quantity comes out as zero.
  if (!positive_finite(quantity)) return {};
  algorithm_log.debug("MomentumAlgorithm: {} {} of {} at ~{} on a return of {:.4f}% over {} candles.", side_text(side),
                      num(quantity), ticker, num(price), r, parameters_.lookback);
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(pair_->ticker, side, quantity)));
  return actions;
}

template class BuiltinStrategy<MomentumAlgorithm, SignalAlgorithm, momentum::Parameters, momentum::State>;

}  // namespace qv::engine::quant::algorithm::builtin
