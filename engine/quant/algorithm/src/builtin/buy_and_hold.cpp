/*
 * Spends the free cash on one market buy and then does nothing more. A phase drives it: Waiting
 * until an order is sent, Submitted with the cash seen just before it, and Held once free cash has
 * fallen below that amount. step works out the outcome of an order from the balance on a later
 * call. The phase is also the saved state.
 */
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"

#include "algorithm_log.h"
#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"

namespace qv::engine::quant::algorithm::builtin {

namespace buy_and_hold {
auto json_description(json::type_t<Waiting>) { return json::record<Waiting>("variant Phase::Waiting"); }
auto json_description(json::type_t<Submitted>) {
  return json::record<Submitted>("variant Phase::Submitted", json::field("cash", &Submitted::cash));
}
auto json_description(json::type_t<Held>) { return json::record<Held>("variant Phase::Holding"); }
struct PhaseRecord : Phase {
  using Phase::Phase;
  // Inheriting constructors leaves out the base's copy and move constructors, so wrapping an
  // existing Phase needs this one.
  explicit PhaseRecord(const Phase& phase) : Phase(phase) {}
};
// Held is saved under the tag holding; changing a tag makes states saved earlier unreadable.
auto json_description(json::type_t<PhaseRecord>) {
  return json::tagged<PhaseRecord>("phase", "Phase", {"waiting", "submitted", "holding"});
}
}  // namespace buy_and_hold

namespace {
constexpr const char* kOnePair = "BuyAndHoldAlgorithm requires exactly one trading pair.";
}

sdk::quant::algorithm::Definition BuyAndHoldAlgorithm::build_definition() {
  return make_definition("f2f674e0-2158-4335-9bf1-d210f67f8b54", "Buy and Hold",
                         "Buys the asset with the entire cash balance on the first candle and holds it to the end "
                         "of the run.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::nullopt);
}

AlgorithmStatus BuyAndHoldAlgorithm::validate(Tickers tickers) const {
  if (tickers.size() != 1) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  return {};
}

AlgorithmStatus BuyAndHoldAlgorithm::setup(Tickers tickers) {
  if (tickers.empty()) return std::unexpected(sdk::quant::AlgorithmError::validation_error(kOnePair));
  pair_ = TradedPair::of(tickers.front());
  // Drops any phase restored before this call, so a saved state has to be restored after setup.
  phase_ = buy_and_hold::Waiting{};
  return {};
}

Actions BuyAndHoldAlgorithm::step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                  const Candles& candles, const sdk::quant::AccountView&) {
  using namespace buy_and_hold;
  // Waiting for open orders to clear matters to the check below: while one is working, the cash
  // balance does not yet tell whether the entry traded.
  if (std::holds_alternative<Held>(phase_) || !open_orders.empty()) return {};
  if (!pair_) {
    algorithm_log.warn("BuyAndHoldAlgorithm: not initialized, skipping.");
    return {};
  }
  const std::string ticker = pair_->ticker.to_string();
  const double free = free_of(holdings, pair_->quote);
  if (const auto* submitted = std::get_if<Submitted>(&phase_)) {
    // Any drop in free cash counts as a fill. An order sent with 1000 free spends about 990, so a
    // later balance near 10 means Held; still 1000 means no trade, and the code falls through to
    // buy again in the same step.
    if (submitted->cash > free) {
      algorithm_log.debug("BuyAndHoldAlgorithm: entry on {} filled, holding to the end.", ticker);
      phase_ = Held{};
      return {};
    }
    algorithm_log.debug("BuyAndHoldAlgorithm: entry on {} did not trade, trying again.", ticker);
    phase_ = Waiting{};
  }
  auto candle = candles.find(pair_->ticker);
  if (candle == candles.end()) return {};
  const double price = candle->second.close;
  if (!positive_finite(price)) return {};
  const double quantity = 0.99 * free / price;
  if (!positive_finite(quantity)) {
    algorithm_log.trace("BuyAndHoldAlgorithm: no cash to buy {} with, skipping.", ticker);
    return {};
  }
  algorithm_log.debug("BuyAndHoldAlgorithm: buying {} of {} at ~{}, with everything the account holds.", num(quantity),
                      ticker, num(price));
  // Keeps the balance from before the order, which a later step compares against.
  phase_ = Submitted{free};
  Actions actions;
  actions.push_back(sdk::quant::Action::submit_order({}, orders().market(pair_->ticker, sdk::quant::OrderSide::buy, quantity)));
  return actions;
}

std::optional<json::Value> BuyAndHoldAlgorithm::store_state() const {
  return json::to_value(buy_and_hold::PhaseRecord(phase_));
}

AlgorithmStatus BuyAndHoldAlgorithm::restore_state(const json::Value& saved) {
  auto read = json::read_from_value<buy_and_hold::PhaseRecord>(saved);
  if (!read) return std::unexpected(sdk::quant::AlgorithmError::invalid_parameters(name(), read.error().message()));
  phase_ = static_cast<const buy_and_hold::Phase&>(*read);
  return {};
}

template class BuiltinStrategy<BuyAndHoldAlgorithm, BuiltinAlgorithm, NoParameters>;

}  // namespace qv::engine::quant::algorithm::builtin
