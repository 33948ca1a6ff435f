/*
 * Trades one pair with market orders against Bollinger bands: it buys when the close is below the
 * lower band and sells the whole free holding once the close reaches the exit band. The
 * constructor declares one indicator, setup picks its lower output and, by parameter, the middle
 * or upper one, and decide compares the close with those two values. No phase is stored; whether
 * to look for an entry or an exit is worked out from the balances on each call.
 */
#include "quarvelline/engine/quant/algorithm/builtin/bollinger_reversion.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace bollinger_reversion {
auto json_description(json::type_t<Exit>) {
  // Also {"upper": null}, as the parameter's reading takes it.
  return json::enumeration<Exit>({{Exit::middle, "middle"}, {Exit::upper, "upper"}}).with_object_form();
}
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("period", &Parameters::period),
                                  json::defaulted_field("multiplier", &Parameters::multiplier),
                                  json::defaulted_field("exit", &Parameters::exit),
                                  json::defaulted_field("committed", &Parameters::committed));
}

// setup finds the bands under the name bb, so the two must change together.
json::Value declaration(const Parameters& p) {
  json::Object params;
  params.set("period", p.period);
  params.set("multiplier", p.multiplier);
  return declaration_of(
      {{"bb", "bollinger", std::move(params), fmt::format("Bollinger {} × {}", p.period, num(p.multiplier))}});
}
}  // namespace bollinger_reversion

namespace {
constexpr const char* kPrefix = "BollingerReversionAlgorithm";
}

sdk::quant::algorithm::Definition BollingerReversionAlgorithm::build_definition() {
  return make_definition(
      "8f5a1d73-2c60-4e94-9b38-0d7f6a2e4c81", "Bollinger Band Reversion",
      "Buys when price closes below the lower Bollinger band and closes the position when it returns to the middle "
      "band (or the upper one). The volatility-scaled counterpart to RSI Threshold: the level it trades against "
      "widens and narrows with realised volatility instead of sitting at a constant.",
      {sdk::quant::algorithm::AlgorithmCategory::technical_analysis, sdk::quant::algorithm::AlgorithmCategory::volatility_based, sdk::quant::algorithm::AlgorithmCategory::simple_baseline},
      json::record_schema<bollinger_reversion::Parameters>({
          {.name = "period", .title = "Period", .description = "Window of the middle band, in candles", .minimum = 2,
           .step = 1},
          {.name = "multiplier", .title = "Band Width",
           .description = "How many standard deviations the outer bands sit from the middle one",
           .exclusive_minimum = 0.0, .step = 0.1},
          {.name = "exit", .title = "Exit",
           .description =
               "Where the position is closed: at the middle band (the usual formulation) or at the upper one",
           .property = enumeration_property({"middle", "upper"})},
          {.name = "committed", .title = "Committed Fraction",
           .description = "The fraction of the free cash balance one entry commits",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
      }),
      bollinger_reversion::declaration({}));
}

BollingerReversionAlgorithm::BollingerReversionAlgorithm(const std::optional<json::Value>& parameters,
                                                         OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // Runs after the base constructor has filled parameters_; a failed read leaves the defaults
  // there, and they are what gets declared.
  declaration_ = json::dump(bollinger_reversion::declaration(parameters_));
}

AlgorithmStatus BollingerReversionAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  if (!committed_ok(parameters_.committed)) {
    return refuse(fmt::format("the committed fraction must be in (0, 1], not {}", num(parameters_.committed)));
  }
  return {};
}

AlgorithmStatus BollingerReversionAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  lower_ = set_.output_index("bb", "lower");
  // The exit choice is settled once here, so decide needs no branch for it and simply compares
  // against exit_.
  exit_ = set_.output_index("bb", parameters_.exit == bollinger_reversion::Exit::upper ? "upper" : "middle");
  return {};
}

Actions BollingerReversionAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                          const PairCandle& pair_candle, const sdk::quant::AccountView&) {
  if (!lower_ || !exit_) {
    algorithm_log.warn("BollingerReversionAlgorithm: not initialized, skipping.");
    return {};
  }
  // An open order means an earlier decision is still unsettled; acting again could commit the same
  // balance twice.
  if (!pair_ || !open_orders.empty()) return {};
  const double lower = value(*lower_);
  const double exit = value(*exit_);
  // Only finiteness is asked of the bands, not a positive value: with a middle of 100, a deviation
  // of 60 and a multiplier of 2 the lower band is -20, which is valid and simply gives no entry.
  if (!std::isfinite(lower) || !std::isfinite(exit)) return {};
  const sdk::quant::OHLC* candle = pair_candle.get();
  if (candle == nullptr) return {};
  const double price = candle->close;
  if (!positive_finite(price)) return {};
  const double base = free_of(holdings, pair_->base);
  const double quote = free_of(holdings, pair_->quote);
  const double position = price * base;
  const double equity = position + quote;
  if (!positive_finite(equity)) return {};
  sdk::quant::OrderSide side;
  double quantity;
  // A holding worth at most a millionth of equity is treated as none, so a tiny remainder cannot
  // hide an entry signal. With equity of 10000 that is 0.01.
  if (position > 0.000001 * equity) {
    // A close exactly on the exit band sells, whereas a close exactly on the lower band does not
    // buy.
    if (exit > price) return {};
    side = sdk::quant::OrderSide::sell;
    quantity = base;
  } else {
    if (price >= lower) return {};
    side = sdk::quant::OrderSide::buy;
    // One hundredth of the committed cash stays unspent: quote 1000, committed 0.5 and price 50
    // give 9.9 units.
    quantity = quote * parameters_.committed * 0.99 / price;
  }
  // Catches an empty quote balance, which gives a quantity of zero.
  if (!positive_finite(quantity)) return {};
  algorithm_log.debug("BollingerReversionAlgorithm: {} {} of {} at {} (lower band {:.6f}, exit band {:.6f}).",
                      side_text(side), num(quantity), pair_->ticker.to_string(), num(price), lower, exit);
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(pair_->ticker, side, quantity)));
  return actions;
}

// Compiles the base's codec members for this strategy; it stands after the descriptions of Exit
// and Parameters because those members need them.
template class BuiltinStrategy<BollingerReversionAlgorithm, SignalAlgorithm, bollinger_reversion::Parameters>;

}  // namespace qv::engine::quant::algorithm::builtin
