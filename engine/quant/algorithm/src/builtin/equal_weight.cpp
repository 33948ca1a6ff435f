/*
 * Holds two or more assets at equal value and trades at market when a schedule comes due or when
 * one of them drifts too far from its share. Setup validates, records the common quote asset and
 * one sleeve per pair, and starts the schedule afresh. Each step prices all sleeves first, derives
 * the common target from net worth, and only then decides whether to trade. Sells are listed ahead
 * of buys, and the buys are scaled down together when the free cash cannot cover them.
 */
#include "quarvelline/engine/quant/algorithm/builtin/equal_weight.h"

#include <cmath>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::engine::quant::algorithm::builtin {

namespace equal_weight {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("invested", &Parameters::invested),
                                  json::defaulted_field("schedule", &Parameters::schedule),
                                  json::defaulted_field("band", &Parameters::band));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::defaulted_field("schedule", &State::schedule));
}
}  // namespace equal_weight

namespace {
}  // namespace

sdk::quant::algorithm::Definition EqualWeightAlgorithm::build_definition() {
  json::Value schema = json::record_schema<equal_weight::Parameters>({
          {.name = "invested", .title = "Invested Fraction",
           .description = "The fraction of net worth held in assets at all, split equally between the pairs; the "
                          "rest is cash",
           .exclusive_minimum = 0.0, .maximum = 1.0, .step = 0.05},
          {.name = "band", .title = "Drift Band",
           .description = "Rebalance when any sleeve has drifted this far from its target share of net worth, as a "
                          "fraction, or null for the schedule only. With both set, either firing is enough",
           .exclusive_minimum = 0.0, .step = 0.01},
          {.name = "schedule",
           .property = sdk::quant::Schedule::json_schema(
               "Rebalance Schedule", "How often the weights are restored regardless of drift, or null for drift only")},
      });
  return make_definition("3b8e5d61-7a24-4f95-8c03-2e9d1f7a6b48", "Equal Weight",
                         "Holds every pair it reads at the same share of net worth and rebalances back to it on a "
                         "schedule, on a drift band, or on whichever fires first. The multi-asset baseline: two or "
                         "more pairs, all quoted in the same asset.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::move(schema));
}

EqualWeightAlgorithm::EqualWeightAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // An unset schedule leaves the state empty, and step then relies on the drift band alone.
  if (parameters_.schedule) state_.schedule = sdk::quant::Schedule(*parameters_.schedule);
}

AlgorithmStatus EqualWeightAlgorithm::validate(Tickers tickers) const {
  auto refuse = [this](std::string text) {
    return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), std::move(text)));
  };
  // This test comes first because the quote comparison below reads front().
  if (tickers.size() < 2) {
    return std::unexpected(sdk::quant::AlgorithmError::validation_error(fmt::format(
        "EqualWeightAlgorithm needs at least two trading pairs, and was given {} — with one it is Constant Mix with "
        "extra steps.",
        tickers.size())));
  }
  const sdk::market::Ticker& first = tickers.front();
  for (const sdk::market::Ticker& t : tickers) {
    if (t.quote != first.quote) {
      return std::unexpected(sdk::quant::AlgorithmError::validation_error(fmt::format(
          "EqualWeightAlgorithm values every sleeve in one asset, but {} is quoted in a different one from {}.",
          t.symbol, first.symbol)));
    }
  }
  // Two sleeves over one base asset would each count the whole holding as their own.
  for (std::size_t i = 1; i < tickers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (tickers[i].base == tickers[j].base) {
        return std::unexpected(sdk::quant::AlgorithmError::validation_error(
            fmt::format("EqualWeightAlgorithm holds one sleeve per asset, but {} and {} share the base asset {}.",
                        tickers[i].symbol, tickers[j].symbol, tickers[i].base.to_string())));
      }
    }
  }
  if (parameter_error_) return refuse(*parameter_error_);
  const double invested = parameters_.invested;
  if (!(std::isfinite(invested) && invested > 0.0 && invested <= 1.0)) {
    return refuse(fmt::format("the invested fraction must be in (0, 1], not {}", num(invested)));
  }
  if (!parameters_.schedule && !parameters_.band) {
    return refuse(
        "an equal-weight portfolio needs a schedule, a drift band, or both — with neither it never rebalances");
  }
  // An unset schedule compares unequal to any period, so a band-only setup passes this line.
  if (parameters_.schedule == sdk::quant::Period::candles(0)) return refuse("a schedule of every zero candles is not a schedule");
  if (parameters_.band && !positive_finite(*parameters_.band)) {
    return refuse(fmt::format("the drift band must be a positive fraction, not {}", num(*parameters_.band)));
  }
  return {};
}

// Validation runs again here, so the sleeves are built only from pairs with one common quote and
// distinct bases. Clearing the old sleeves and schedule lets setup be called more than once
// without doubling anything.
AlgorithmStatus EqualWeightAlgorithm::setup(Tickers tickers) {
  if (auto valid = validate(tickers); !valid) return valid;
  quote_ = tickers.front().quote;
  pairs_.clear();
  for (const sdk::market::Ticker& t : tickers) pairs_.push_back({t.id, t.base});
  state_.schedule.reset();
  if (parameters_.schedule) state_.schedule = sdk::quant::Schedule(*parameters_.schedule);
  return {};
}

Actions EqualWeightAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                   const Candles& candles, const sdk::quant::AccountView&) {
  if (!quote_) {
    algorithm_log.warn("EqualWeightAlgorithm: not initialized, skipping.");
    return {};
  }
  // The value counts the total holding, while base_free keeps the part that can be sold now; the
  // two differ when some of the asset is locked.
  struct Valued {
    sdk::quant::TickerId ticker;
    double price;
    double value;
    double base_free;
  };
  std::vector<Valued> sleeves;
  sleeves.reserve(pairs_.size());
  for (const Sleeve& pair : pairs_) {
    auto candle = candles.find(pair.ticker);
    // One missing candle or unusable price stops the whole step, since net worth and the shares
    // would be wrong without that sleeve. This happens before the schedule is asked.
    if (candle == candles.end() || !positive_finite(candle->second.close)) return {};
    const double price = candle->second.close;
    sleeves.push_back({pair.ticker, price, total_of(holdings, pair.base) * price, free_of(holdings, pair.base)});
  }
  bool due = false;
  if (state_.schedule && !candles.empty()) {
    qv::Instant earliest = candles.begin()->second.open_time;
    // The pairs' candles may open at different times, so the schedule is asked about the earliest;
    // it comes due only when the candle furthest behind has got there.
    for (const auto& [id, candle] : candles) earliest = std::min(earliest, candle.open_time);
    due = state_.schedule->is_due(earliest);
  }
  // Buys may use 99 % of the free quote balance. Net worth below uses the total balance instead,
  // so locked cash still counts towards the target.
  const double spendable = free_of(holdings, *quote_) * 0.99;
  double sleeves_value = 0.0;
  for (const Valued& s : sleeves) sleeves_value += s.value;
  const double net_worth = total_of(holdings, *quote_) + sleeves_value;
  if (!positive_finite(net_worth)) return {};

  // With a net worth of 10000, 0.9 invested and three sleeves, each target is 3000 and 1000 stays
  // in cash.
  const double share = parameters_.invested * net_worth / static_cast<double>(sleeves.size());
  bool drifted = false;
  if (parameters_.band) {
    // The band is measured against net worth, not against the sleeve's own target: at a net worth
    // of 10000 and a band of 0.05, a target of 3000 fires below 2500 or above 3500.
    for (const Valued& s : sleeves) drifted = drifted || std::fabs(s.value - share) > net_worth * *parameters_.band;
  }
  if (!due && !drifted) return {};
  // Quantities are worked out from the balances as they stand, and a working order could still
  // change them, so no second round is stacked on top.
  if (!open_orders.empty()) {
    algorithm_log.debug("EqualWeightAlgorithm: a rebalance is due but {} orders are still working; skipping.",
                        open_orders.size());
    return {};
  }
  // Differences of up to 0.01 % of net worth are left alone, which is 1 for a net worth of 10000.
  const double tolerance = net_worth * 0.0001;
  Actions actions;
  for (const Valued& s : sleeves) {
    if (s.value - share > tolerance) {
      // The sale is capped by the free base balance, and what remains after the cap is dropped if
      // it is worth less than the tolerance.
      const double quantity = min_ignoring_nan((s.value - share) / s.price, s.base_free);
      if (std::isfinite(quantity) && !(s.price * quantity < tolerance)) {
        actions.push_back(sdk::quant::Action::submit_order({}, orders().market(s.ticker, sdk::quant::OrderSide::sell, quantity)));
      }
    }
  }
  // The shortfalls are summed before any buy is made, so that a lack of cash is shared in
  // proportion and not borne by the last sleeve. Shortfalls of 600 and 400 with 500 spendable give
  // a scale of 0.5 and buys of 300 and 200. Proceeds of the sells above are not counted in the
  // spendable amount.
  double wanted = 0.0;
  for (const Valued& s : sleeves) {
    if (share - s.value > tolerance) wanted += share - s.value;
  }
  const bool scaled = wanted > 0.0 && spendable < wanted;
  const double scale = scaled ? spendable / wanted : 1.0;
  for (const Valued& s : sleeves) {
    if (!(share - s.value > tolerance)) continue;
    const double amount = scaled ? (share - s.value) * scale : share - s.value;
    // Scaling can push an amount below the tolerance; with no free cash the scale is zero and each
    // buy ends here.
    if (amount < tolerance) continue;
    const double quantity = amount / s.price;
    if (positive_finite(quantity)) {
      actions.push_back(sdk::quant::Action::submit_order({}, orders().market(s.ticker, sdk::quant::OrderSide::buy, quantity)));
    }
  }
  if (!actions.empty()) {
    algorithm_log.debug("EqualWeightAlgorithm: rebalancing {} sleeves to {} each with {} orders.", sleeves.size(),
                        num(share), actions.size());
  }
  return actions;
}

template class BuiltinStrategy<EqualWeightAlgorithm, BuiltinAlgorithm, equal_weight::Parameters, equal_weight::State>;

}  // namespace qv::engine::quant::algorithm::builtin
