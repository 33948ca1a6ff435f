/*
 * Holds the steps that surround an algorithm's own code. prepare builds the declared indicators
 * and then calls setup; run brings the indicators up to date before each step. capture and restore
 * carry state as one JSON object with two optional members, one for the algorithm and one for its
 * indicators.
 */
#include "quarvelline/engine/quant/algorithm/algorithm.h"

#include <fmt/format.h>

#include <utility>

#include "quarvelline/base/json/codec.h"

namespace qv::engine::quant::algorithm {

// Read here only; the description is found by argument-dependent lookup.
auto json_description(json::type_t<InstanceState>) {
  return json::record<InstanceState>(
      "InstanceState", json::defaulted_field("algorithm", &InstanceState::algorithm).omitted_when_none(),
      json::defaulted_field("indicators", &InstanceState::indicators).omitted_when_none());
}

Result<InstanceState> InstanceState::read(const json::Value& value) {
  return json::from_value<InstanceState>(value);
}

// An unset member is left out, which read takes back as unset.
json::Value InstanceState::to_value() const {
  json::Object object;
  if (algorithm) object.set("algorithm", *algorithm);
  if (indicators) object.set("indicators", *indicators);
  return json::Value(std::move(object));
}

// Refuses whatever it is given. restore gets here only when indicator_set() is not null.
AlgorithmStatus Algorithm::restore_indicators(const json::Value& saved) {
  (void)saved;
  return std::unexpected(sdk::quant::AlgorithmError::validation_error(fmt::format("{}: there are no indicators here to restore", name())));
}

AlgorithmStatus Algorithm::prepare(Tickers tickers) {
  if (auto declaration = indicators()) {
    // The tickers are used here before setup takes them by move, so the order matters.
    auto built = sdk::quant::indicators::IndicatorSet::from_declaration(*declaration, tickers);
    if (!built) return std::unexpected(sdk::quant::AlgorithmError::from_indicator_error(built.error()));
    // Replaces the whole set, so earlier indicator values are gone before setup runs.
    if (sdk::quant::indicators::IndicatorSet* set = indicator_set_mut()) *set = std::move(*built);
  }
  return setup(std::move(tickers));
}

Actions Algorithm::run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                       const sdk::quant::AccountView& account) {
  // Must come first, so that step sees indicators that include these candles.
  update_indicators(candles);
  return step(holdings, open_orders, candles, account);
}

std::optional<json::Value> Algorithm::capture() const {
  InstanceState state{store_state(), store_indicators()};
  // Nothing to save gives no value rather than an empty object.
  if (!state.algorithm && !state.indicators) return std::nullopt;
  return state.to_value();
}

AlgorithmStatus Algorithm::restore(const json::Value& saved) {
  auto state = InstanceState::read(saved);
  if (!state) {
    return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(
        name(), fmt::format("saved state is not readable: {}", state.error().message())));
  }
  if (state->indicators) {
    if (indicator_set() == nullptr) {
      return std::unexpected(sdk::quant::AlgorithmError::validation_error(
          fmt::format("{}: the saved state holds indicators, but this algorithm declares none.", name())));
    }
    // Indicators go first; if they fail, the algorithm's own state is left alone.
    if (auto restored = restore_indicators(*state->indicators); !restored) return restored;
  }
  if (state->algorithm) return restore_state(*state->algorithm);
  return {};
}

// An asset that is not held counts as zero.
double free_of(const Holdings& holdings, const sdk::quant::AssetId& asset) {
  auto it = holdings.find(asset);
  return it == holdings.end() ? 0.0 : it->second.free_collateral;
}

// With 3 free and 2 frozen this gives 5, where free_of gives 3.
double total_of(const Holdings& holdings, const sdk::quant::AssetId& asset) {
  auto it = holdings.find(asset);
  return it == holdings.end() ? 0.0 : it->second.free_collateral + it->second.frozen_collateral;
}

}  // namespace qv::engine::quant::algorithm
