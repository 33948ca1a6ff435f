#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"

namespace qv::engine::quant::algorithm::builtin {

struct RandomAlgorithmParams {
  double trade_probability = 0.5;  // chance that an eligible candle trades
  double take_profit = 0.3;        // percent from the entry
  double stop_loss = 0.3;          // percent from the entry
  friend bool operator==(const RandomAlgorithmParams&, const RandomAlgorithmParams&) = default;
};

struct RandomAlgorithmState {
  std::uint64_t rng = 0;
  friend bool operator==(const RandomAlgorithmState&, const RandomAlgorithmState&) = default;
};

// The seeded random trader: on a candle without working orders it tosses a weighted coin,
// picks a side the account can fund, enters at market and brackets the entry with a
// take-profit and a stop-loss exit that cancel each other. Its decisions follow from its
// SplitMix64 state alone, which the seed sets and a capture saves.
class RandomAlgorithm final : public BuiltinStrategy<RandomAlgorithm, BuiltinAlgorithm, RandomAlgorithmParams> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit RandomAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  void set_seed(std::uint64_t seed) override { rng_ = seed; }
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  std::uint64_t rng() const { return rng_; }
  std::uint64_t trade_threshold() const { return trade_threshold_; }

  // One SplitMix64 draw from `state`, which it advances.
  static std::uint64_t draw(std::uint64_t& state);
  // The threshold below which a trade draw trades; logs a value that is no probability.
  static std::uint64_t threshold_of(double probability);

 private:
  std::map<sdk::quant::TickerId, std::pair<sdk::quant::AssetId, sdk::quant::AssetId>> ticker_assets_;
  std::uint64_t trade_threshold_ = 0;
  std::uint64_t rng_ = 0;
};

}  // namespace qv::engine::quant::algorithm::builtin
