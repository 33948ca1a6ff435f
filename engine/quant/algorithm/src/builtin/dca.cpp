/*
 * Spends one fixed amount of the quote asset on a single pair whenever a calendar schedule comes
 * due, using a market buy; there is no path that sells. Parameters are read at construction,
 * validate judges them, setup binds the pair, and step then turns a candle into at most one order.
 * The schedule kept in the state decides when a step may buy. After that a working order, an
 * unusable price or too little free cash ends the step without an action.
 */
#include "quarvelline/engine/quant/algorithm/builtin/dca.h"

#include <fmt/format.h>

#include "algorithm_log.h"
#include "quarvelline/base/json/record_schema.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::engine::quant::algorithm::builtin {

namespace dca {
auto json_description(json::type_t<Parameters>) {
  return json::record<Parameters>("Parameters", json::defaulted_field("notional", &Parameters::notional),
                                  json::defaulted_field("schedule", &Parameters::schedule));
}
auto json_description(json::type_t<State>) {
  return json::record<State>("State", json::field("schedule", &State::schedule));
}
}  // namespace dca

namespace {
constexpr const char* kOnePair = "DcaAlgorithm requires exactly one trading pair.";
}

sdk::quant::algorithm::Definition DcaAlgorithm::build_definition() {
  json::Value schema = json::record_schema<dca::Parameters>({
          {.name = "notional", .title = "Contribution",
           .description = "How much of the runner's reporting asset one contribution spends. A contribution the "
                          "free balance cannot cover is skipped, not reduced",
           .exclusive_minimum = 0.0, .step = 10.0},
          {.name = "schedule", .property = sdk::quant::Schedule::json_schema("Schedule", "How often a contribution is made")},
      });
  return make_definition("5b1e0c47-3a2d-4f68-9c0b-8d6e1f4a72c3", "Dollar-Cost Averaging",
                         "Buys a fixed notional of the asset at market on a calendar schedule and never sells. A "
                         "contribution the balance cannot cover is skipped rather than reduced.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::move(schema));
}

DcaAlgorithm::DcaAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders)
    : BuiltinStrategy(parameters, std::move(orders)) {
  // The base constructor has already read the parameters, so the state holds a schedule even
  // before setup runs.
  state_.schedule = sdk::quant::Schedule(parameters_.schedule);
}

AlgorithmStatus DcaAlgorithm::validate(Tickers tickers) const {
  if (tickers.size() != 1) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  // A failed parameter read is reported before any field is judged, because parameters_ then need
  // not hold what the caller sent.
  if (parameter_error_) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), *parameter_error_));
  if (!positive_finite(parameters_.notional)) {
    return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(
        name(), fmt::format("the contribution must be a positive amount, not {}", num(parameters_.notional))));
  }
  if (parameters_.schedule == sdk::quant::Period::candles(0)) {
    return std::unexpected(
        sdk::quant::AlgorithmError::invalid_parameters(name(), "a schedule of every zero candles is not a schedule"));
  }
  return {};
}

// Only an empty list is refused here, since front() needs an element; the test for exactly one
// pair is in validate. Building the schedule anew means a repeated setup drops whatever the old
// one held.
AlgorithmStatus DcaAlgorithm::setup(Tickers tickers) {
  if (tickers.empty()) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  pair_ = TradedPair::of(tickers.front());
  state_.schedule = sdk::quant::Schedule(parameters_.schedule);
  return {};
}

Actions DcaAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                           const sdk::quant::AccountView&) {
  if (!pair_) {
    algorithm_log.warn("DcaAlgorithm: not initialized, skipping.");
    return {};
  }
  auto candle = candles.find(pair_->ticker);
  if (candle == candles.end()) return {};
  // The candle's open time is the clock, not the time of the machine, so the same candles put the
  // same questions to the schedule.
  if (!state_.schedule.is_due(candle->second.open_time)) return {};
  const std::string ticker = pair_->ticker.to_string();
  if (!open_orders.empty()) {
    algorithm_log.debug("DcaAlgorithm: {} is due but an order is still working; skipping.", ticker);
    return {};
  }
  const double price = candle->second.close;
  if (!positive_finite(price)) return {};
  const double free = free_of(holdings, pair_->quote);
  const double notional = parameters_.notional;
  // A contribution needs 1 % more than its own size in free balance: 100 goes ahead with 102 free
  // and is skipped with 100.5.
  if (1.01 * notional > free) {
    algorithm_log.debug(
        "DcaAlgorithm: {} is due but {} of the reporting asset does not cover a contribution of {}; skipping it "
        "whole.",
        ticker, num(free), num(notional));
    return {};
  }
  const double quantity = notional / price;
  // With an extreme price the division can still overflow to infinity or fall to zero, and neither
  // is a quantity to order.
  if (!positive_finite(quantity)) return {};
  algorithm_log.debug("DcaAlgorithm: contributing {} into {} — {} at ~{}.", num(notional), ticker, num(quantity),
                      num(price));
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(pair_->ticker, sdk::quant::OrderSide::buy, quantity)));
  return actions;
}

template class BuiltinStrategy<DcaAlgorithm, BuiltinAlgorithm, dca::Parameters, dca::State>;

}  // namespace qv::engine::quant::algorithm::builtin
