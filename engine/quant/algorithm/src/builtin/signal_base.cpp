/*
 * Gives the one-pair signal strategies their shared parts: saving and restoring of the indicator
 * set, checks on the tickers, the traded pair and its place in a step, and the order a crossing
 * leads to. A strategy calls `check_one_pair` while validating and `bind_pair` during setup.
 * `bind_step_tickers` then ties both the indicator set and the pair to the ticker order of the
 * steps. `trade_crossing` and `whole_balances` read the bound pair without testing for it, so a
 * caller has to know that `pair_` is set.
 */
#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

#include <algorithm>

#include <fmt/format.h>

#include "algorithm_log.h"
#include "builtin/builtin_common.h"

namespace qv::engine::quant::algorithm::builtin {

std::vector<std::string> SignalAlgorithm::indicator_names() const {
  std::vector<std::string> names;
  for (std::string_view name : set_.names()) names.emplace_back(name);
  return names;
}

std::vector<double> SignalAlgorithm::indicator_outputs() const { return set_.current_values(); }

void SignalAlgorithm::indicator_outputs_into(std::vector<double>& out) const { set_.values_into(out); }

std::optional<json::Value> SignalAlgorithm::store_indicators() const {
  // A set without series yields no saved part at all, which differs from an empty JSON object.
  if (set_.series_count() == 0) return std::nullopt;
  return set_.save_state();
}

AlgorithmStatus SignalAlgorithm::restore_indicators(const json::Value& saved) {
  if (auto restored = set_.restore(saved); !restored) {
    return std::unexpected(sdk::quant::AlgorithmError::from_indicator_error(restored.error()));
  }
  return {};
}

// The ticker count is tested before the stored parameter error, so with two pairs and bad
// parameters the caller hears about the pairs.
AlgorithmStatus SignalAlgorithm::check_one_pair(const Tickers& tickers, std::string_view prefix) const {
  if (tickers.size() != 1) {
    return std::unexpected(
        sdk::quant::AlgorithmError::validation_error(fmt::format("{} requires exactly one trading pair.", prefix)));
  }
  if (parameter_error_) return refuse(*parameter_error_);
  return {};
}

// Looser than `check_one_pair`: an empty list is refused, but of several tickers the first is
// bound and the rest are ignored.
AlgorithmStatus SignalAlgorithm::bind_pair(const Tickers& tickers, std::string_view prefix) {
  if (tickers.empty()) {
    return std::unexpected(
        sdk::quant::AlgorithmError::validation_error(fmt::format("{} requires exactly one trading pair.", prefix)));
  }
  pair_ = TradedPair::of(tickers.front());
  // Counts bindings so that a place worked out for an earlier pair can be told from a current one;
  // `place_pair_and_set` copies the count into `placed_binding_`.
  ++pair_bindings_;
  return {};
}

std::unexpected<sdk::quant::AlgorithmError> SignalAlgorithm::refuse(std::string message) const {
  return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), std::move(message)));
}

bool SignalAlgorithm::bind_step_tickers(std::span<const sdk::quant::TickerId> tickers) {
  // Copied, so the caller's span need not outlive this call.
  step_tickers_.assign(tickers.begin(), tickers.end());
  place_pair_and_set();
  return true;
}

void SignalAlgorithm::place_pair_and_set() {
  set_.bind_places(step_tickers_);
  // The list's size stands for "not in this step". With tickers [A, B], a pair on B gets place 1,
  // while an unbound or absent pair gets 2.
  pair_place_ = step_tickers_.size();
  if (pair_) {
    auto at = std::find(step_tickers_.begin(), step_tickers_.end(), pair_->ticker);
    pair_place_ = static_cast<std::size_t>(at - step_tickers_.begin());
  }
  placed_binding_ = pair_bindings_;
}


std::optional<SignalAlgorithm::WholeBalances> SignalAlgorithm::whole_balances(const Holdings& holdings,
                                                                            const PairCandle& pair_candle) const {
  const sdk::quant::OHLC* candle = pair_candle.get();
  if (candle == nullptr) return std::nullopt;
  WholeBalances b{candle->close, total_of(holdings, pair_->base), total_of(holdings, pair_->quote), 0.0};
  if (!positive_finite(b.close)) return std::nullopt;
  // Values the base holding at the close: cash 1000, position 2 and close 50 give an equity of
  // 1100. A zero, negative or non-finite result is reported as no balances.
  b.equity = b.cash + b.close * b.position;
  if (!positive_finite(b.equity)) return std::nullopt;
  return b;
}

Actions SignalAlgorithm::trade_crossing(std::string_view prefix, sdk::quant::OrderSide side, double committed,
                                        const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                        const PairCandle& pair_candle, const std::function<std::string()>& values) const {
  const sdk::quant::TickerId& ticker = pair_->ticker;
  if (!open_orders.empty()) {
    algorithm_log.debug("{}: {} crossed while an order was working; skipping.", prefix, ticker.to_string());
    return {};
  }
  const sdk::quant::OHLC* candle = pair_candle.get();
  if (candle == nullptr) return {};
  const double price = candle->close;
  if (!positive_finite(price)) return {};
  // A buy leaves 1% of the free quote unspent even when `committed` is 1: 10000 free at a price of
  // 100 gives 99 units. A sell ignores `committed` and offers the whole free base balance.
  const double quantity = side == sdk::quant::OrderSide::buy ? free_of(holdings, pair_->quote) * committed * 0.99 / price
                                                 : free_of(holdings, pair_->base);
  if (!positive_finite(quantity)) {
    algorithm_log.trace("{}: {} crossed but there is nothing to {} with.", prefix, ticker.to_string(),
                        side_text(side));
    return {};
  }
  // `values` builds its text when called, so the level is tested first to spare that work.
  if (algorithm_log.enabled(qv::log::Level::debug)) {
    algorithm_log.debug("{}: {} {} of {} at ~{} {}.", prefix, side_text(side), num(quantity), ticker.to_string(),
                        num(price), values());
  }
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(ticker, side, quantity)));
  return actions;
}

}  // namespace qv::engine::quant::algorithm::builtin
