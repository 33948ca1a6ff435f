/*
 * Keeps the asset's share of net worth near a target by sending one market order when a schedule
 * falls due or the share has drifted past a band. validate makes sure at least one of these
 * triggers is set and usable. step values the account from total balances, decides whether to act,
 * and caps the trade by what is free. The running schedule is the whole of the saved state; setup
 * replaces it with a fresh one, so a stored state has to be restored after setup.
 */
#include "quarvelline/engine/quant/algorithm/builtin/constant_mix.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::engine::quant::algorithm::builtin {

namespace constant_mix {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("target", &Parameters::target),
                                  json::defaulted_field("schedule", &Parameters::schedule),
                                  json::defaulted_field("band", &Parameters::band));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::defaulted_field("schedule", &State::schedule));
}
}  // namespace constant_mix

namespace {
constexpr const char* kOnePair = "ConstantMixAlgorithm requires exactly one trading pair.";

}  // namespace

sdk::quant::algorithm::Definition ConstantMixAlgorithm::build_definition() {
  json::Value schema = json::record_schema<constant_mix::Parameters>({
          {.name = "target", .title = "Target Weight",
           .description = "The fraction of net worth held in the asset; the rest is cash",
           .exclusive_minimum = 0.0, .exclusive_maximum = 1.0, .step = 0.05},
          {.name = "band", .title = "Drift Band",
           .description = "Rebalance whenever the weight has drifted this far from the target, as a fraction (0.05 "
                          "is five percentage points), or null for the schedule only. With both set, either firing "
                          "is enough. A band narrower than a typical candle's move will trade on every candle and "
                          "lose to fees",
           .exclusive_minimum = 0.0, .step = 0.01},
          {.name = "schedule",
           .property = sdk::quant::Schedule::json_schema(
               "Rebalance Schedule", "How often the mix is restored regardless of drift, or null for drift only")},
      });
  return make_definition("9d4c1f38-6b70-4a2e-8f51-3ea0c7b95d26", "Constant Mix",
                         "Holds a target fraction of net worth in the asset and the rest in cash, rebalancing back "
                         "to it on a schedule, on a drift band, or on whichever fires first.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::move(schema));
}

ConstantMixAlgorithm::ConstantMixAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // Gives state_ a schedule before setup runs, so store_state has one to write from the start.
  if (parameters_.schedule) state_.schedule = sdk::quant::Schedule(*parameters_.schedule);
}

AlgorithmStatus ConstantMixAlgorithm::validate(Tickers tickers) const {
  auto refuse = [this](std::string text) {
    return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), std::move(text)));
  };
  if (tickers.size() != 1) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  // Comes ahead of the value checks: after a failed read parameters_ holds its defaults, which say
  // nothing about the input that was refused.
  if (parameter_error_) return refuse(*parameter_error_);
  const double target = parameters_.target;
  if (!(std::isfinite(target) && target > 0.0 && target < 1.0)) {
    return refuse(fmt::format(
        "the target weight must be a fraction above 0 and below 1, not {} — at either end it is a different baseline",
        num(target)));
  }
  if (!parameters_.schedule && !parameters_.band) {
    return refuse("a constant mix needs a schedule, a drift band, or both — with neither it never rebalances");
  }
  // An unset schedule is an empty optional, which never equals a period, so a mix run by its band
  // alone passes here.
  if (parameters_.schedule == sdk::quant::Period::candles(0)) return refuse("a schedule of every zero candles is not a schedule");
  if (parameters_.band && !positive_finite(*parameters_.band)) {
    return refuse(fmt::format("the drift band must be a positive fraction, not {}", num(*parameters_.band)));
  }
  return {};
}

AlgorithmStatus ConstantMixAlgorithm::setup(Tickers tickers) {
  if (tickers.empty()) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  pair_ = TradedPair::of(tickers.front());
  state_.schedule.reset();
  if (parameters_.schedule) state_.schedule = sdk::quant::Schedule(*parameters_.schedule);
  return {};
}

Actions ConstantMixAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                   const Candles& candles, const sdk::quant::AccountView&) {
  if (!pair_) {
    algorithm_log.warn("ConstantMixAlgorithm: not initialized, skipping.");
    return {};
  }
  auto candle = candles.find(pair_->ticker);
  if (candle == candles.end()) return {};
  // Asked before the price, drift and open-order checks, so the schedule sees each candle of the
  // pair whether or not a trade follows.
  const bool due = state_.schedule && state_.schedule->is_due(candle->second.open_time);
  const double price = candle->second.close;
  if (!positive_finite(price)) return {};

  const double base_free = free_of(holdings, pair_->base);
  // Totals are used for the weight and free amounts for the order size, since an order can use
  // only what is free.
  const double base_value = total_of(holdings, pair_->base) * price;
  const double net_worth = total_of(holdings, pair_->quote) + base_value;
  const double spendable = free_of(holdings, pair_->quote) * 0.99;
  // Also keeps the division for the weight below away from zero.
  if (!positive_finite(net_worth)) return {};

  const double target = parameters_.target;
  const double weight = base_value / net_worth;
  // The band is an absolute difference of weights: target 0.5, band 0.05 and 5600 of 10000 in the
  // asset give a drift of 0.06 and trigger a trade; a drift equal to the band does not.
  const bool drifted = parameters_.band && std::fabs(weight - target) > *parameters_.band;
  if (!due && !drifted) return {};
  const std::string ticker = pair_->ticker.to_string();
  if (!open_orders.empty()) {
    algorithm_log.debug("ConstantMixAlgorithm: {} is due but an order is still working; skipping.", ticker);
    return {};
  }
  const double delta = target * net_worth - base_value;
  const double tolerance = net_worth * 0.0001;
  // Gaps under one ten-thousandth of net worth are left alone, which matters when the schedule
  // fires with the mix already right. For a net worth of 10000 that is 1.
  if (tolerance > std::fabs(delta)) {
    algorithm_log.trace("ConstantMixAlgorithm: {} is already at its target mix.", ticker);
    return {};
  }
  const sdk::quant::OrderSide side = delta > 0.0 ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell;
  // Buys are capped in cash before dividing by the price, sells in units after it. At price 100, a
  // delta of 3000 with 1980 spendable buys 19.8 units, and a delta of -600 with 5 units free sells
  // 5 instead of 6.
  const double quantity = side == sdk::quant::OrderSide::buy ? min_ignoring_nan(delta, spendable) / price : min_ignoring_nan(-delta / price, base_free);
  // The cap can shrink the order to almost nothing, so its final value is held against the same
  // tolerance again.
  if (!std::isfinite(quantity) || tolerance > price * quantity) {
    algorithm_log.trace("ConstantMixAlgorithm: {} wants {} of {} but the balances leave nothing worth trading.", ticker,
                        side_text(side), num(delta));
    return {};
  }
  algorithm_log.debug("ConstantMixAlgorithm: {} {} of {} at ~{} — weight {:.4f} against a target of {:.4f}.",
                      side_text(side), num(quantity), ticker, num(price), weight, target);
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(pair_->ticker, side, quantity)));
  return actions;
}

// The State argument lets the base store and restore the schedule without overrides here.
template class BuiltinStrategy<ConstantMixAlgorithm, BuiltinAlgorithm, constant_mix::Parameters, constant_mix::State>;

}  // namespace qv::engine::quant::algorithm::builtin
