// A child strategy for group tests: records what it is handed and answers what it is told.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::quant::algorithm::fixture {

// What every scripted instance saw, kept outside the instance so that a test can read it
// after the group has taken the instance over.
struct Script {
  std::vector<std::vector<sdk::quant::Order>> open_orders_seen;  // per run
  std::vector<Candles> candles_seen;                 // per run
  std::vector<std::vector<OrderFill>> fills_seen;
  std::vector<Candles> indicator_updates;
  std::optional<std::uint64_t> seed;
  Tickers prepared_with;
  // Actions returned by the next runs, one entry per run.
  std::deque<Actions> replies;
  std::optional<std::string> cold_reason;
  std::vector<std::string> series = {"sma"};
};

// The parameters name the script: {"script": "<key>"}; the key picks an entry of `scripts`.
class ScriptedAlgorithm final : public Algorithm {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  static sdk::quant::algorithm::AlgorithmId kind_id();

  explicit ScriptedAlgorithm(std::shared_ptr<Script> script) : script_(std::move(script)), definition_(build_definition()) {}

  AlgorithmBox clone_box() const override { return std::make_unique<ScriptedAlgorithm>(*this); }
  const sdk::quant::algorithm::Definition& definition() const override { return definition_; }
  AlgorithmStatus validate(Tickers tickers) const override;
  // An empty set stands for the indicators this kind pretends to keep.
  const sdk::quant::indicators::IndicatorSet* indicator_set() const override { return &set_; }
  sdk::quant::indicators::IndicatorSet* indicator_set_mut() override { return &set_; }
  std::vector<std::string> indicator_names() const override { return script_->series; }
  std::vector<double> indicator_outputs() const override { return std::vector<double>(script_->series.size(), steps_); }
  void update_indicators(const Candles& candles) override { script_->indicator_updates.push_back(candles); }
  std::optional<json::Value> store_indicators() const override;
  AlgorithmStatus restore_indicators(const json::Value& saved) override;
  std::optional<std::string> cold_reason() const override { return script_->cold_reason; }
  void set_seed(std::uint64_t seed) override { script_->seed = seed; }
  AlgorithmStatus setup(Tickers tickers) override;
  void fills(const std::vector<OrderFill>& fills) override { script_->fills_seen.push_back(fills); }
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  double steps() const { return steps_; }

 private:
  std::shared_ptr<Script> script_;
  sdk::quant::algorithm::Definition definition_;
  double steps_ = 0;
  sdk::quant::indicators::IndicatorSet set_;
};

// A factory with the built-ins and the scripted kind; {"script": "k"} selects scripts[k],
// created on first use.
struct ScriptedFactory {
  std::shared_ptr<std::map<std::string, std::shared_ptr<Script>>> scripts =
      std::make_shared<std::map<std::string, std::shared_ptr<Script>>>();
  AlgorithmFactory factory = make();

  Script& script(const std::string& key);

 private:
  AlgorithmFactory make();
};

}  // namespace qv::engine::quant::algorithm::fixture
