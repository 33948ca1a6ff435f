#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/engine/quant/algorithm/plugin/library.h"
#include "quarvelline/sdk/abi/frame.h"

namespace qv::engine::quant::algorithm::plugin {

// One algorithm of a loaded plug-in library as a strategy of the engine. The plug-in keeps its
// own indicators and state: the engine learns the names of its series at set-up and their
// values with every step, and captures and restores its state whole. The plug-in instance is
// created at the first operation that reaches it, with the seed held at that moment. Holds the
// library, so the library stays loaded while the algorithm lives.
class PluginAlgorithm final : public Algorithm {
 public:
  PluginAlgorithm(sdk::quant::algorithm::Definition definition, std::optional<json::Value> parameters,
                  std::shared_ptr<PluginLibrary> library, OrderSource orders);
  PluginAlgorithm(const PluginAlgorithm&) = delete;
  PluginAlgorithm& operator=(const PluginAlgorithm&) = delete;
  // Releases the instance, then the library.
  ~PluginAlgorithm() override;

  // A fresh algorithm over the same library: no instance, seed 0, nothing learnt.
  AlgorithmBox clone_box() const override;
  const sdk::quant::algorithm::Definition& definition() const override { return definition_; }
  std::optional<json::Value> parameters() const override;
  AlgorithmStatus validate(Tickers tickers) const override;
  std::vector<std::string> indicator_names() const override { return series_names_; }
  std::vector<double> indicator_outputs() const override { return indicator_values_; }
  void indicator_outputs_into(std::vector<double>& out) const override { out.assign(indicator_values_.begin(), indicator_values_.end()); }
  std::optional<std::string> cold_reason() const override;
  void set_seed(std::uint64_t seed) override;
  void set_order_ids(std::shared_ptr<RandomSource> ids) override { orders_ = orders_.with_ids(std::move(ids)); }
  AlgorithmStatus prepare(Tickers tickers) override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
              const sdk::quant::AccountView& account) override;
  // Tells the plug-in about the executions of its orders. Fills that do not reach it are kept
  // and sent again before the next step (at most kMaxPendingFills, the oldest dropped first).
  void fills(const std::vector<OrderFill>& fills) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;
  std::optional<json::Value> capture() const override;
  AlgorithmStatus restore(const json::Value& saved) override;

  static constexpr std::size_t kMaxPendingFills = 100'000;

  // What the tests look at.
  bool has_instance() const { return instance_ != nullptr; }
  bool fills_unsupported() const { return fills_unsupported_; }
  std::size_t pending_fills() const { return pending_fills_.size(); }

 private:
  Status<PluginLibraryError> ensure_instance() const;
  Result<std::vector<std::uint8_t>, PluginLibraryError> call_method(PluginMethod method, std::string_view input) const;
  Status<sdk::quant::AlgorithmError> step_once(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
                                                const Candles& candles, const sdk::quant::AccountView& account,
                                                Actions& out);
  void deliver_fills();

  sdk::quant::algorithm::Definition definition_;
  std::optional<json::Value> parameters_;
  std::shared_ptr<PluginLibrary> library_;
  OrderSource orders_;
  std::uint64_t seed_ = 0;
  // Created by the first operation that reaches the plug-in, const ones included.
  mutable void* instance_ = nullptr;
  std::vector<std::string> series_names_;
  std::vector<double> indicator_values_;
  bool fills_unsupported_ = false;
  std::vector<qv_fill_record> pending_fills_;

  // Scratch space of the step and fills calls, reused from call to call.
  std::vector<qv_candle_record> candle_records_;
  std::vector<qv_holding_record> holding_records_;
  std::vector<qv_order_record> order_records_;
  std::vector<qv_borrowing_record> borrowing_records_;
  std::optional<sdk::abi::FrameBuffer> step_input_;
  std::optional<sdk::abi::FrameBuffer> step_reply_;
  std::optional<sdk::abi::FrameBuffer> fills_input_;
};

// The error of a plug-in call as an algorithm error: a refusal is the plug-in's invalid
// parameters, everything else an execution error carrying the call's text.
sdk::quant::AlgorithmError algorithm_error_of(const PluginLibraryError& error);

// The constructor the factory keeps for one algorithm of a library: each call builds a
// PluginAlgorithm over the parameters, with seed 0 and no instance yet.
AlgorithmConstructor plugin_constructor(sdk::quant::algorithm::Definition definition,
                                        std::shared_ptr<PluginLibrary> library, OrderSource orders);
// Registers `definition` (one of those `library` publishes) with its constructor; an id that
// already has a constructor is refused and nothing changes.
Status<AlgorithmFactoryError> register_plugin(AlgorithmFactory& factory, const sdk::quant::algorithm::Definition& definition,
                                              std::shared_ptr<PluginLibrary> library, OrderSource orders);

}  // namespace qv::engine::quant::algorithm::plugin
