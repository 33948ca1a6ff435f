#pragma once

#include <optional>
#include <variant>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace buy_and_hold {
// Where the single entry stands.
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
// A buy was sent while the quote asset's free balance was `cash`.
struct Submitted {
  double cash = 0.0;
  friend bool operator==(const Submitted&, const Submitted&) = default;
};
struct Held {
  friend bool operator==(const Held&, const Held&) = default;
};
using Phase = std::variant<Waiting, Submitted, Held>;
}  // namespace buy_and_hold

// Buys its one pair with 99 % of the free quote balance once, retries until the buy has
// executed, then holds to the end of the run.
class BuyAndHoldAlgorithm final : public BuiltinStrategy<BuyAndHoldAlgorithm, BuiltinAlgorithm, NoParameters> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit BuyAndHoldAlgorithm(OrderSource orders)
      : BuiltinStrategy(std::move(orders)) {}

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  const buy_and_hold::Phase& phase() const { return phase_; }

 private:
  buy_and_hold::Phase phase_ = buy_and_hold::Waiting{};
  std::optional<TradedPair> pair_;
};

}  // namespace qv::engine::quant::algorithm::builtin
