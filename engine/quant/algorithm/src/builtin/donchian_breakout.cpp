/*
 * Trades one pair through resting stop orders placed on two Donchian channels: a buy stop at the
 * upper line of the entry channel while flat, a sell stop at the lower line of the exit channel
 * while holding. The constructor declares both channels as indicators, setup looks up which
 * outputs to read, and decide compares the wanted stop with the one already open. The side follows
 * from the balances passed in at each call, so no flag has to remember whether a position is open.
 */
#include "quarvelline/engine/quant/algorithm/builtin/donchian_breakout.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace donchian_breakout {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("entry_period", &Parameters::entry_period),
                                  json::defaulted_field("exit_period", &Parameters::exit_period),
                                  json::defaulted_field("committed", &Parameters::committed));
}

// The slot names "entry" and "exit" are the keys setup uses to find the outputs, so a rename has
// to be made in both places.
json::Value declaration(const Parameters& p) {
  return declaration_of(
      {{"entry", "donchian", period_params(p.entry_period), fmt::format("Donchian {}", p.entry_period)},
       {"exit", "donchian", period_params(p.exit_period), fmt::format("Donchian {}", p.exit_period)}});
}
}  // namespace donchian_breakout

namespace {
constexpr const char* kPrefix = "DonchianBreakoutAlgorithm";

// A resting stop whose level moved by at most 0.1 % stays as it is.
bool close_enough(double old, double level) {
  // An old stop of 100 stays for a new level of 100.05 and is replaced for 100.2. An old price
  // that is zero or not finite counts as moved, which also keeps the division valid.
  return positive_finite(old) && std::fabs(level - old) / old <= 0.001;
}
}  // namespace

sdk::quant::algorithm::Definition DonchianBreakoutAlgorithm::build_definition() {
  return make_definition(
      "2d7c8e94-5f13-4a06-b872-9e4a1c0d6f57", "Donchian Breakout",
      "Rests a stop order at the high of the last N candles and buys the break, then leaves on a break of the low of "
      "the last M. The only baseline that works resting orders rather than buying at market.",
      {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
      json::record_schema<donchian_breakout::Parameters>({
          {.name = "entry_period", .title = "Entry Channel",
           .description = "The entry stop rests at the highest high of this many candles", .minimum = 2, .step = 1},
          {.name = "exit_period", .title = "Exit Channel",
           .description = "The exit stop rests at the lowest low of this many candles. Shorter than the entry channel "
                          "by convention, so a position is left faster than it is entered",
           .minimum = 2, .step = 1},
          {.name = "committed", .title = "Committed Fraction",
           .description = "The fraction of the cash balance one entry commits",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      }),
      donchian_breakout::declaration({}));
}

DonchianBreakoutAlgorithm::DonchianBreakoutAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // The declaration depends on the two periods, so it can only be written once the base
  // constructor has read the parameters.
  declaration_ = json::dump(donchian_breakout::declaration(parameters_));
}

AlgorithmStatus DonchianBreakoutAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  if (!committed_ok(parameters_.committed)) {
    return refuse(fmt::format("the committed fraction must be in (0, 1], not {}", num(parameters_.committed)));
  }
  return {};
}

AlgorithmStatus DonchianBreakoutAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  // The lookups come after bind_pair has succeeded; decide does nothing unless both of them found
  // an output.
  entry_ = set_.output_index("entry", "upper");
  exit_ = set_.output_index("exit", "lower");
  return {};
}

Actions DonchianBreakoutAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                        const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!entry_ || !exit_) {
    algorithm_log.warn("DonchianBreakoutAlgorithm: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const auto balances = whole_balances(holdings, pair_candle);
  if (!balances) return {};
  const auto [close, position, cash, equity] = *balances;
  const std::string ticker = pair_->ticker.to_string();
  // Dust does not count as a position: with an equity of 10000, a holding worth 0.01 or less is
  // treated as flat and the entry side is worked.
  const bool holding = close * position > equity * 0.000001;
  const double level = value(holding ? *exit_ : *entry_);
  if (!positive_finite(level)) return {};
  const sdk::quant::OrderSide side = holding ? sdk::quant::OrderSide::sell : sdk::quant::OrderSide::buy;
  // An exit covers the whole position. An entry is sized at the stop level, not at the close, with
  // 1 % held back: cash of 1000, a fraction of 0.5 and a level of 50 give 9.9 units.
  const double quantity = holding ? position : cash * parameters_.committed * 0.99 / level;
  // Without cash the entry quantity is zero, and the step ends here before any order is touched.
  if (!holding && !positive_finite(quantity)) return {};

  Actions actions;
  if (const sdk::quant::Order* resting = resting_stop(open_orders, side)) {
    const double old = stop_price_of(*resting);
    // Leaving early avoids a cancel and a new order for each tiny shift of the channel.
    if (close_enough(old, level)) return {};
    algorithm_log.debug("DonchianBreakoutAlgorithm: moving the {} {} stop from {} to {}.", ticker,
                        holding ? "exit" : "entry", num(old), num(level));
    // The cancel goes into the list ahead of the replacement, so the old stop is withdrawn before
    // the new one is submitted below.
    actions.push_back(sdk::quant::Action::cancel_order({}, resting->id));
  } else if (holding) {
    algorithm_log.debug("DonchianBreakoutAlgorithm: protecting {} of {} with a stop at {}.", num(position), ticker,
                        num(level));
  } else {
    algorithm_log.debug("DonchianBreakoutAlgorithm: resting an entry for {} at {}.", ticker, num(level));
  }
  actions.push_back(sdk::quant::Action::submit_order({}, orders().stop_market(pair_->ticker, side, quantity, level)));
  return actions;
}

template class BuiltinStrategy<DonchianBreakoutAlgorithm, SignalAlgorithm, donchian_breakout::Parameters>;

}  // namespace qv::engine::quant::algorithm::builtin
