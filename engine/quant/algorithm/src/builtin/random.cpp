/*
 * Opens trades at random on one pair, each with a take profit and a stop loss attached. When no
 * order is working, step prices a buy and a sell at the candle's close, drops the sides the
 * balances cannot carry, and then draws numbers to decide whether to trade and on which side.
 * Setup has to run first, because step needs the asset map it fills. The generator's state is what
 * gets saved and restored, so a restored instance continues the same sequence of draws.
 */
#include "quarvelline/engine/quant/algorithm/builtin/random.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"

namespace qv::engine::quant::algorithm::builtin {

auto json_description(json::type_t<RandomAlgorithmParams>) {
  return json::record<RandomAlgorithmParams>(
      "RandomAlgorithmParams", json::defaulted_field("trade_probability", &RandomAlgorithmParams::trade_probability),
      json::defaulted_field("take_profit", &RandomAlgorithmParams::take_profit),
      json::defaulted_field("stop_loss", &RandomAlgorithmParams::stop_loss));
}
auto json_description(json::type_t<RandomAlgorithmState>) {
  return json::record<RandomAlgorithmState>("RandomAlgorithmState", json::field("rng", &RandomAlgorithmState::rng));
}

namespace {
// Stands for a probability of exactly 1. The matching threshold would be 2^64, which does not fit
// in 64 bits, so step tests for this value and skips the draw.
constexpr std::uint64_t kAlways = std::numeric_limits<std::uint64_t>::max();

// One possible trade with its exits already sized. Quantities are in the base asset and prices in
// the quote asset, and the exit goes to the opposite side of the entry.
struct TradeCandidate {
  sdk::quant::OrderSide side;
  double entry_quantity;
  double exit_quantity;
  double take_profit_price;
  double stop_loss_price;

  // An empty balance shows up as a zero quantity, so this one test covers missing funds as well as
  // unusable arithmetic results.
  bool fundable() const {
    return positive_finite(entry_quantity) && positive_finite(exit_quantity) && positive_finite(take_profit_price) &&
           positive_finite(stop_loss_price);
  }
};

}  // namespace

sdk::quant::algorithm::Definition RandomAlgorithm::build_definition() {
  return make_definition(
      "80ce2218-01cf-4ba6-91a5-cc26115f2f59", "Random", "An algorithm that makes random buy/sell decisions.",
      {sdk::quant::algorithm::AlgorithmCategory::stochastic, sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, json::record_schema<RandomAlgorithmParams>({
          {.name = "trade_probability", .title = "Trade Probability",
           .description = "Probability that a candle on which a trade is affordable produces one (0.0 to 1.0)",
           .minimum = 0.0, .maximum = 1.0, .step = 0.01},
          {.name = "take_profit", .title = "Take Profit (%)",
           .description = "Distance of the take profit from the entry price, as a percentage",
           .exclusive_minimum = 0.0, .exclusive_maximum = 100.0, .step = 0.1, .required = false},
          {.name = "stop_loss", .title = "Stop Loss (%)",
           .description = "Distance of the stop loss from the entry price, as a percentage. It also sets how much "
                          "of the account one trade needs, since the exit has to be payable out of what the entry "
                          "leaves behind",
           .exclusive_minimum = 0.0, .exclusive_maximum = 100.0, .step = 0.1, .required = false},
      }));
}

RandomAlgorithm::RandomAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // Runs before validate has had a chance to refuse the parameters, so threshold_of must cope with
  // an out-of-range probability.
  trade_threshold_ = threshold_of(parameters_.trade_probability);
}

// The SplitMix64 generator: a fixed odd step advances the state, and shifts and multiplications
// scramble a copy of it. Overflow is intended, as unsigned arithmetic wraps. Changing a constant
// would make a saved state continue with different numbers.
std::uint64_t RandomAlgorithm::draw(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Maps a probability to the limit a 64-bit draw must stay below. A value of 0.25 gives 2^62, which
// a quarter of all draws fall under, and 0 gives 0, which no draw falls under. The largest double
// below 1 gives 2^64 - 2048, so it still fits and cannot be mistaken for kAlways. NaN fails both
// comparisons and ends in the error path.
std::uint64_t RandomAlgorithm::threshold_of(double p) {
  if (p >= 0.0 && p < 1.0) return static_cast<std::uint64_t>(std::ldexp(p, 64));  // exact, below 2^64
  if (p == 1.0) return kAlways;
  algorithm_log.error("RandomAlgorithm: {} is not a probability, nothing will be traded.", num(p));
  return 0;
}

AlgorithmStatus RandomAlgorithm::validate(Tickers tickers) const {
  auto refuse = [](std::string text) { return std::unexpected(sdk::quant::AlgorithmError::validation_error(std::move(text))); };
  if (tickers.size() != 1) return refuse("RandomAlgorithm requires exactly one trading pair.");
  if (parameter_error_) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), *parameter_error_));
  const double p = parameters_.trade_probability;
  // Written as a negated range so that NaN, for which each comparison is false, is refused too.
  if (!(p >= 0.0 && p <= 1.0)) {
    return refuse(fmt::format("RandomAlgorithm: trade_probability must be between 0 and 1, got {}.", num(p)));
  }
  for (const auto& [key, value] : {std::pair{"take_profit", parameters_.take_profit},
                                   std::pair{"stop_loss", parameters_.stop_loss}}) {
    // Staying below 100 keeps the exit prices under the entry above zero, since they are the price
    // times one minus the fraction.
    if (!(value > 0.0 && value < 100.0)) {
      return refuse(fmt::format("RandomAlgorithm: {} must be a percentage above 0 and below 100, got {}.", key,
                                num(value)));
    }
  }
  return {};
}

AlgorithmStatus RandomAlgorithm::setup(Tickers tickers) {
  // Cleared first so that a second setup does not leave assets of an earlier pair behind.
  ticker_assets_.clear();
  for (const sdk::market::Ticker& t : tickers) ticker_assets_[t.id] = {t.base, t.quote};
  trade_threshold_ = threshold_of(parameters_.trade_probability);
  return {};
}

Actions RandomAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                              const sdk::quant::AccountView&) {
  // The exits of an earlier trade count as well, so a new trade waits until they are gone. No
  // random number is used up on such a candle.
  if (!open_orders.empty()) {
    algorithm_log.trace("RandomAlgorithm: {} orders still working, nothing to decide.", open_orders.size());
    return {};
  }
  if (candles.empty()) return {};
  // Taking the first entry is enough because validate accepts exactly one pair.
  const auto& [ticker, candle] = *candles.begin();
  auto assets = ticker_assets_.find(ticker);
  if (assets == ticker_assets_.end()) {
    algorithm_log.warn("RandomAlgorithm: no ticker information for {}, skipping.", ticker.to_string());
    return {};
  }
  const double price = candle.close;
  if (!positive_finite(price)) return {};
  const double base = free_of(holdings, assets->second.first);
  const double quote = free_of(holdings, assets->second.second);
  const double tp = parameters_.take_profit / 100.0;
  const double sl = parameters_.stop_loss / 100.0;

  std::vector<TradeCandidate> candidates;
  const double buy_entry = (quote * 0.99) / price;
  // The exit is 1% smaller than the entry, so it can still be covered if a fee is taken from the
  // bought amount. With 1,000 free, a price of 100, a take profit of 5% and a stop loss of 2%, the
  // entry is 9.9, the exit 9.801, and the exit prices are 105 and 98.
  const TradeCandidate buy{sdk::quant::OrderSide::buy, buy_entry, buy_entry * 0.99, (1.0 + tp) * price, (1.0 - sl) * price};
  // Buying back at the stop must be payable from the proceeds plus the free quote balance, with 1%
  // of the entry value to spare. At a price of 100 and a stop of 2%, each unit sold needs 3 of
  // extra quote. With 5 base and 12 quote the limits are 4.95 and 4, so 4 are sold. Without quote
  // the result is zero and the sell side drops out.
  const double sell_quantity = min_ignoring_nan(base * 0.99, quote / ((0.01 + sl) * price));
  const TradeCandidate sell{sdk::quant::OrderSide::sell, sell_quantity, sell_quantity, (1.0 - tp) * price, (1.0 + sl) * price};
  if (buy.fundable()) candidates.push_back(buy);
  if (sell.fundable()) candidates.push_back(sell);
  if (candidates.empty()) {
    algorithm_log.trace("RandomAlgorithm: neither side of {} can be funded, skipping.", ticker.to_string());
    return {};
  }
  // Drawn after the funding check, so the probability applies to candles on which a trade is
  // affordable. Moving the draw earlier would also shift the sequence for the same saved state.
  if (trade_threshold_ != kAlways && draw(rng_) >= trade_threshold_) return {};
  const std::uint64_t k = candidates.size();
  const std::uint64_t y = draw(rng_);
  // Scales the upper 32 bits of the draw to an index below the candidate count, without a
  // division. With two candidates, an upper half of 0x80000000 or more picks index 1 and a smaller
  // one index 0. A single candidate gives 0, though the draw is still used up.
  const std::uint64_t index = ((y >> 32) * k) >> 32;
  const TradeCandidate& chosen = candidates[index];
  const sdk::quant::OrderSide exit_side = chosen.side == sdk::quant::OrderSide::buy ? sdk::quant::OrderSide::sell : sdk::quant::OrderSide::buy;

  sdk::quant::Order entry = orders().market(ticker, chosen.side, chosen.entry_quantity);
  sdk::quant::Order take_profit = orders().take_profit(ticker, exit_side, chosen.exit_quantity, chosen.take_profit_price);
  sdk::quant::Order stop_loss = orders().stop_loss(ticker, exit_side, chosen.exit_quantity, chosen.stop_loss_price);
  const Uuid group = orders().new_id();
  // Ties both exits to the entry and, through the shared group id, to each other. The entry's id
  // has to be read here, before the entry is moved into its action.
  take_profit.parent_id = entry.id;
  stop_loss.parent_id = entry.id;
  take_profit.oco_group = group;
  stop_loss.oco_group = group;
  algorithm_log.debug("RandomAlgorithm: {} {} of {} at ~{}, closing {} at take profit {} or stop loss {}.",
                      side_text(chosen.side), num(chosen.entry_quantity), ticker.to_string(), num(price),
                      num(chosen.exit_quantity), num(chosen.take_profit_price), num(chosen.stop_loss_price));
  Actions actions;
  // The entry goes first so that the parent is already in the list when the orders that refer to
  // it follow.
  actions.push_back(sdk::quant::Action::submit_order({}, std::move(entry)));
  actions.push_back(sdk::quant::Action::submit_order({}, std::move(take_profit)));
  actions.push_back(sdk::quant::Action::submit_order({}, std::move(stop_loss)));
  return actions;
}

std::optional<json::Value> RandomAlgorithm::store_state() const {
  return json::to_value(RandomAlgorithmState{rng_});
}

// The generator is assigned after a successful read, so an unreadable state leaves the current
// sequence as it was.
AlgorithmStatus RandomAlgorithm::restore_state(const json::Value& saved) {
  auto read = json::read_from_value<RandomAlgorithmState>(saved);
  if (!read) {
    return std::unexpected(sdk::quant::AlgorithmError::validation_error(
        fmt::format("RandomAlgorithm: saved state is not readable: {}", read.error().message())));
  }
  rng_ = read->rng;
  return {};
}

template class BuiltinStrategy<RandomAlgorithm, BuiltinAlgorithm, RandomAlgorithmParams>;

}  // namespace qv::engine::quant::algorithm::builtin
