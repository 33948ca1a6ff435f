/*
 * Trades one pair with stop orders: a buy stop at the top of a Donchian channel while flat, and a
 * sell stop some multiple of the average true range below the close while invested. The
 * constructor turns the parameters into an indicator declaration, setup looks up the two series by
 * the names used there, and decide reads their current values to place or replace the stop that
 * fits the position. Until setup has found both series, decide only logs a warning.
 */
#include "quarvelline/engine/quant/algorithm/builtin/atr_trailing_stop.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace atr_trailing_stop {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("entry_period", &Parameters::entry_period),
                                  json::defaulted_field("atr_period", &Parameters::atr_period),
                                  json::defaulted_field("multiple", &Parameters::multiple),
                                  json::defaulted_field("ratchet", &Parameters::ratchet),
                                  json::defaulted_field("committed", &Parameters::committed));
}

// The names entry and range are the keys setup looks the series up by, so a rename here has to be
// made there too.
json::Value declaration(const Parameters& p) {
  return declaration_of(
      {{"entry", "donchian", period_params(p.entry_period), fmt::format("Donchian {}", p.entry_period)},
       {"range", "atr", period_params(p.atr_period), fmt::format("ATR {}", p.atr_period)}});
}
}  // namespace atr_trailing_stop

namespace {
constexpr const char* kPrefix = "AtrTrailingStopAlgorithm";
}

sdk::quant::algorithm::Definition AtrTrailingStopAlgorithm::build_definition() {
  return make_definition(
      "1a4f7b52-8d36-4c07-a9e5-3b62c0d84e19", "ATR Trailing Stop",
      "Takes the Donchian breakout entry unchanged and replaces its exit with a stop that ratchets up behind the "
      "price by a multiple of the average true range. Run it against Donchian Breakout to compare two exits from one "
      "entry.",
      {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::volatility_based, sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
      json::record_schema<atr_trailing_stop::Parameters>({
          {.name = "entry_period", .title = "Entry Channel",
           .description =
               "The entry stop rests at the highest high of this many candles — the same entry Donchian Breakout uses",
           .minimum = 2, .step = 1},
          {.name = "atr_period", .title = "ATR Period", .description = "Window the average true range is smoothed over",
           .minimum = 1, .step = 1},
          {.name = "multiple", .title = "Stop Multiple",
           .description = "How many average ranges the stop sits below the price. Wider survives more noise and gives "
                          "back more",
           .exclusive_minimum = 0.0, .step = 0.5},
          {.name = "ratchet", .title = "Ratchet Threshold",
           .description = "How far the stop must improve, in average ranges, before it is cancelled and re-submitted. "
                          "There is no amend, so every move costs two orders; at zero the stop is replaced on nearly "
                          "every candle",
           .minimum = 0.0, .step = 0.1},
          {.name = "committed", .title = "Committed Fraction",
           .description = "The fraction of the cash balance one entry commits",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      }),
      atr_trailing_stop::declaration({}));
}

AtrTrailingStopAlgorithm::AtrTrailingStopAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // Depends on the base constructor having read the parameters already. After a failed read
  // parameters_ still holds its defaults, so the declaration then describes those.
  declaration_ = json::dump(atr_trailing_stop::declaration(parameters_));
}

AlgorithmStatus AtrTrailingStopAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  const atr_trailing_stop::Parameters& p = parameters_;
  if (!positive_finite(p.multiple)) {
    return refuse(fmt::format(
        "the stop multiple must be a positive number of average ranges, not {} — at zero the stop sits on the price",
        num(p.multiple)));
  }
  // Written as a negated conjunction so that NaN and infinity are refused as well. Zero is allowed
  // and means that any improvement moves the stop.
  if (!(std::isfinite(p.ratchet) && p.ratchet >= 0.0)) {
    return refuse(fmt::format("the ratchet threshold must not be negative, and {} is", num(p.ratchet)));
  }
  if (!(committed_ok(p.committed) && std::isfinite(p.committed))) {
    return refuse(fmt::format("the committed fraction must be in (0, 1], not {}", num(p.committed)));
  }
  return {};
}

AlgorithmStatus AtrTrailingStopAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  entry_ = set_.output_index("entry", "upper");
  range_ = set_.series_index("range");
  return {};
}

Actions AtrTrailingStopAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                       const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!entry_ || !range_) {
    algorithm_log.warn("AtrTrailingStopAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const auto balances = whole_balances(holdings, pair_candle);
  if (!balances) return {};
  const auto [close, position, cash, equity] = *balances;
  const double range = value(*range_);
  // A range of zero, NaN or infinity gives no distance to place a stop at, so the candle is passed
  // over and resting orders stay as they are.
  if (!positive_finite(range)) return {};
  const std::string ticker = pair_->ticker.to_string();
  const double threshold = parameters_.ratchet * range;
  Actions actions;

  // Holdings worth a millionth of equity or less count as flat, so dust left by a sale does not
  // block the next entry. With equity of 10000 the limit is 0.01.
  if (close * position > equity * 0.000001) {
    const double stop = close - parameters_.multiple * range;
    // A wide range can push the stop to zero or below, as with close 100, multiple 3 and range 40,
    // which gives -20. Nothing is sent then and a resting stop stays in place.
    if (!positive_finite(stop)) return {};
    if (const sdk::quant::Order* resting = resting_stop(open_orders, sdk::quant::OrderSide::sell)) {
      // With close 100, multiple 3, range 2 and ratchet 0.5 the new stop is 94 and the threshold
      // 1: a stop resting at 92.5 is replaced, one at 93.2 is kept.
      const double old = stop_price_of(*resting);
      // The stop only moves up, and only by more than the threshold.
      if (!(stop - old > threshold)) return {};
      algorithm_log.debug("AtrTrailingStopAlgorithm: ratcheting the {} stop from {} up to {}.", ticker, num(old),
                          num(stop));
      actions.push_back(sdk::quant::Action::cancel_order({}, resting->id));
    } else {
      algorithm_log.debug("AtrTrailingStopAlgorithm: trailing {} of {} with a stop at {}.", num(position), ticker,
                          num(stop));
    }
    actions.push_back(sdk::quant::Action::submit_order({}, orders().stop_market(pair_->ticker, sdk::quant::OrderSide::sell, position, stop)));
    return actions;
  }

  const double level = value(*entry_);
  if (!positive_finite(level)) return {};
  // Sized at the trigger level instead of the close, with one hundredth of the committed cash held
  // back: cash 10000, committed 0.5 and level 100 give 49.5 units.
  const double quantity = cash * parameters_.committed * 0.99 / level;
  if (!positive_finite(quantity)) return {};
  if (const sdk::quant::Order* resting = resting_stop(open_orders, sdk::quant::OrderSide::buy)) {
    // The distance counts in both directions here, unlike for the exit, because the channel top
    // falls when an old high leaves the window.
    if (!(std::fabs(level - stop_price_of(*resting)) > threshold)) return {};
    actions.push_back(sdk::quant::Action::cancel_order({}, resting->id));
  }
  actions.push_back(sdk::quant::Action::submit_order({}, orders().stop_market(pair_->ticker, sdk::quant::OrderSide::buy, quantity, level)));
  return actions;
}

// Has to follow the json_description overload above, since the constructor and parameters()
// compiled here read and write Parameters through it.
template class BuiltinStrategy<AtrTrailingStopAlgorithm, SignalAlgorithm, atr_trailing_stop::Parameters>;

}  // namespace qv::engine::quant::algorithm::builtin
