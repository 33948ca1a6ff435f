/*
 * Holds a long position while the fast average is above the slow one and a short position
 * otherwise, with borrowed funds at the configured leverage. Unlike a crossing strategy it keeps
 * no memory of the signal: each decision works out the net position from holdings and debt and
 * compares its sign with the averages. A reversal takes two orders on separate steps, first a
 * close and later, once the account is found flat, an open. The one stored flag keeps the leverage
 * warning from repeating.
 */
#include "quarvelline/engine/quant/algorithm/builtin/sma_long_short.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "builtin/signal_common.h"

namespace qv::engine::quant::algorithm::builtin {

namespace sma_long_short {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("fast_period", &Parameters::fast_period),
                                  json::defaulted_field("slow_period", &Parameters::slow_period),
                                  json::defaulted_field("leverage", &Parameters::leverage),
                                  json::defaulted_field("min_margin_level", &Parameters::min_margin_level));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::field("declined", &State::declined));
}

json::Value declaration(const Parameters& p) { return sma_pair_declaration(p.fast_period, p.slow_period); }
}  // namespace sma_long_short

namespace {
constexpr const char* kPrefix = "SMA Long/Short";

// The levels as a list, each with its fraction: [2.0, 3.0].
std::string levels_text(const sdk::quant::AccountView& account) {
  std::string out = "[";
  // Without margin terms the list stays empty and the text is "[]".
  if (account.terms) {
    bool first = true;
    for (double level : account.terms->leverage_levels) {
      if (!first) out += ", ";
      first = false;
      out += json::float_found(level);
    }
  }
  return out + "]";
}
}  // namespace

sdk::quant::algorithm::Definition SmaLongShortAlgorithm::build_definition() {
  // The schema's lower bound of the minimum margin level agrees with validation, which
  // refuses 1 itself.
  return make_definition(
      "7c1e4a92-5d3b-4f08-9a6e-2b8d0c4f1e37", "SMA Long/Short",
      "Long while a fast simple moving average is above a slow one and short while it is below, on margin at a "
      "chosen leverage. The same signal as the SMA crossover; what it adds is the short side and the loan behind it.",
      {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, json::record_schema<sma_long_short::Parameters>({
          fast_period_schema(),
          slow_period_schema(),
          {.name = "leverage", .title = "Leverage",
           .description = "The leverage every entry asks for. Must be a level the simulation's margin block offers, or "
                          "the strategy does not trade",
           .minimum = 1, .step = 1, .whole_numbers = true},
          {.name = "min_margin_level", .title = "Minimum Margin Level",
           .description = "No new position is opened while the account's margin level is below this. Closing is "
                          "never held back",
           .exclusive_minimum = 1, .step = 0.1, .whole_numbers = true},
      }),
      sma_long_short::declaration({}));
}

SmaLongShortAlgorithm::SmaLongShortAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  declaration_ = json::dump(sma_long_short::declaration(parameters_));
}

AlgorithmStatus SmaLongShortAlgorithm::validate(Tickers tickers) const {
  if (auto one = check_one_pair(tickers, kPrefix); !one) return one;
  const sma_long_short::Parameters& p = parameters_;
  if (!(p.fast_period < p.slow_period)) {
    return refuse(
        fmt::format("the fast period ({}) must be shorter than the slow one ({})", p.fast_period, p.slow_period));
  }
  // The finite test comes first and the whole condition is negated, so NaN and infinity are
  // refused along with values below 1.
  if (!(std::isfinite(p.leverage) && p.leverage >= 1.0)) {
    return refuse(fmt::format("the leverage ({}) must be a finite number of at least 1", num(p.leverage)));
  }
  // The bound is exclusive: 1 is refused and 1.1 passes.
  if (!(std::isfinite(p.min_margin_level) && p.min_margin_level > 1.0)) {
    return refuse(
        fmt::format("the minimum margin level ({}) must be a finite number above 1", num(p.min_margin_level)));
  }
  return {};
}

AlgorithmStatus SmaLongShortAlgorithm::setup(Tickers tickers) {
  if (auto bound = bind_pair(tickers, kPrefix); !bound) return bound;
  fast_ = set_.series_index("fast");
  slow_ = set_.series_index("slow");
  // Also clears `declined`, so the leverage warning can appear once more after a new setup.
  state_ = {};
  return {};
}

// Returns at most one order. The checks run from cheap to specific: series and pair bound, a
// usable close, finite averages, no open order, an offered leverage. After them the net position
// decides between closing, keeping and opening.
Actions SmaLongShortAlgorithm::decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                    const PairCandle& pair_candle, const sdk::quant::AccountView& account) {
  if (!fast_ || !slow_) {
    algorithm_log.warn("SMA Long/Short: not initialized, skipping.");
    return {};
  }
  if (!pair_) return {};
  const sdk::quant::OHLC* candle = pair_candle.get();
  if (candle == nullptr) return {};
  const double price = candle->close;
  if (!positive_finite(price)) return {};
  const double fast = value(*fast_);
  const double slow = value(*slow_);
  if (!std::isfinite(fast) || !std::isfinite(slow)) return {};
  // An open order may still change the position, so nothing is decided until it is gone. This also
  // keeps a second close or open from being stacked on the first.
  if (!open_orders.empty()) return {};

  const double leverage = parameters_.leverage;
  // Stands before the position is looked at, so an account that does not offer the level gets
  // neither opening nor closing orders from here.
  if (!account.allows_leverage(leverage)) {
    // The flag lives in `state_`, so an instance restored with it set stays quiet as well.
    if (!state_.declined) {
      state_.declined = true;
      algorithm_log.warn("SMA Long/Short: the account does not offer {}x leverage (offered: {}); declining to trade.",
                         num(leverage), levels_text(account));
    }
    return {};
  }
  // Equal averages give the short signal.
  const bool long_signal = fast > slow;
  double owed = 0.0;
  if (auto debt = account.borrowings.find(pair_->base); debt != account.borrowings.end()) {
    // Interest counts as debt in the base asset. Holding 0 with 1.9 borrowed and 0.1 interest
    // gives a net of -2, a short position. Quote debt plays no part in this figure.
    owed = debt->second.borrowed + debt->second.interest;
  }
  const double net = total_of(holdings, pair_->base) - owed;
  const std::string ticker = pair_->ticker.to_string();

  std::optional<sdk::quant::Order> order;
  // A remainder worth at most 0.5% of equity counts as flat; otherwise leftovers of a close would
  // block the opposite entry. With equity 10000 the limit is 50, so a net of -2 at a price of 100
  // is a position and 0.4 is not. Negative equity makes the limit 0. A long is closed by selling
  // the net amount, a short by buying the debt plus 0.5%, so 2 owed becomes 2.01 bought.
  if (std::isfinite(net) && std::fabs(net * price) > 0.005 * std::max(account.equity, 0.0)) {
    // Tested before the signal, so a margin call closes a position even when the averages still
    // favour it.
    if (account.margin_call) {
      algorithm_log.info("SMA Long/Short: margin call at level {:.4f}; closing the position.", account.margin_level);
    } else if ((net > 0.0) == long_signal) {
      return {};
    }
    // Closing only; the opposite position waits for a step that finds the account flat.
    order = net > 0.0 ? orders().market(pair_->ticker, sdk::quant::OrderSide::sell, net)
                      : orders().market(pair_->ticker, sdk::quant::OrderSide::buy, owed * 1.005);
  } else {
    // Guards openings alone; the closing branch above does not consult this minimum.
    if (parameters_.min_margin_level > account.margin_level) {
      algorithm_log.debug("SMA Long/Short: margin level {:.4f} is below {}; not opening a position.",
                          account.margin_level, num(parameters_.min_margin_level));
      return {};
    }
    const double headroom = account.borrowing_capacity(leverage);
    // A long can spend its own free quote on top of what may be borrowed, while a short is sized
    // by borrowing capacity alone. With 10000 of each at a price of 100, the long is 198 units and
    // the short 99, after the 1% held back.
    const double budget = long_signal ? headroom + free_of(holdings, pair_->quote) : headroom;
    const double quantity = budget * 0.99 / price;
    if (!positive_finite(quantity)) {
      algorithm_log.debug("SMA Long/Short: nothing to open a {} with at {}x.", long_signal ? "Long" : "Short",
                          num(leverage));
      return {};
    }
    order = orders().market(pair_->ticker, long_signal ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell, quantity);
    // Set on opening orders; a closing order keeps the leverage it was created with.
    order->leverage = leverage;
  }
  // Last check for both branches; it also stops a close whose computed size is zero or not finite.
  if (!positive_finite(order->quantity)) return {};
  algorithm_log.debug("SMA Long/Short: {} {} of {} at ~{} and {}x (fast {:.6f} vs slow {:.6f}, margin level {:.4f}).",
                      side_text(order->side), num(order->quantity), ticker, num(price), num(order->leverage), fast,
                      slow, account.margin_level);
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, std::move(*order)));
  return actions;
}

template class BuiltinStrategy<SmaLongShortAlgorithm, SignalAlgorithm, sma_long_short::Parameters, sma_long_short::State>;

}  // namespace qv::engine::quant::algorithm::builtin
