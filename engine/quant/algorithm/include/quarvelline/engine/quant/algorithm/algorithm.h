#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/account.h"
#include "quarvelline/sdk/quant/algorithm/definition.h"
#include "quarvelline/sdk/quant/algorithm_error.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "quarvelline/sdk/quant/ohlc.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::quant::algorithm {

// The inputs of one step, borrowed for the call.
using Holdings = std::map<sdk::quant::AssetId, sdk::quant::Holding>;
using Candles = std::map<sdk::quant::TickerId, sdk::quant::OHLC>;
using Tickers = std::vector<sdk::market::Ticker>;
using Actions = std::vector<sdk::quant::Action>;
// The candles of one step by the tickers a run bound an instance to (Algorithm::bind_step_tickers):
// at each place, that ticker's candle of the step, or none.
using StepCandles = std::span<const sdk::quant::OHLC* const>;
using AlgorithmStatus = Status<sdk::quant::AlgorithmError>;

// One execution of one of an instance's orders, as the broker reports it after a step.
struct OrderFill {
  sdk::quant::OrderId order_id;
  std::optional<sdk::quant::OrderId> parent_order_id;
  sdk::quant::TickerId ticker;
  sdk::quant::OrderSide side = sdk::quant::OrderSide::buy;
  double price = 0.0;
  double quantity = 0.0;
  double fee = 0.0;
  sdk::quant::AssetId fee_asset;
  qv::Instant timestamp{};

  friend bool operator==(const OrderFill&, const OrderFill&) = default;
};

// The saved state of one instance: its own state and its indicator set's, each optional.
struct InstanceState {
  std::optional<json::Value> algorithm;
  std::optional<json::Value> indicators;

  // From an object (keys optional, null counts as absent, unknown keys ignored) or an array of
  // at most the two parts; the error is the reader's description.
  static Result<InstanceState> read(const json::Value& value);
  // An object holding only the parts present.
  json::Value to_value() const;

  friend bool operator==(const InstanceState&, const InstanceState&) = default;
};

// A trading strategy instance as a run drives it: created by the factory, validated against
// its tickers, seeded, prepared, stepped candle by candle, captured at a pause and restored
// on resume. One owner at a time; no operation waits or takes a lock. The per-step operations
// never fail: an instance logs its own trouble and returns no actions.
class Algorithm {
 public:
  virtual ~Algorithm() = default;

  virtual std::unique_ptr<Algorithm> clone_box() const = 0;
  virtual sdk::quant::algorithm::AlgorithmId id() const { return definition().id; }
  virtual std::string name() const { return definition().name; }
  virtual std::string description() const { return definition().description; }
  virtual std::set<sdk::quant::algorithm::AlgorithmCategory> category() const { return definition().category; }
  // The parameters as the instance uses them.
  virtual std::optional<json::Value> parameters() const { return std::nullopt; }
  virtual const sdk::quant::algorithm::Definition& definition() const = 0;
  virtual AlgorithmStatus validate(Tickers tickers) const = 0;
  // The indicator declaration the instance wants maintained.
  virtual std::optional<std::string> indicators() const { return std::nullopt; }
  virtual const sdk::quant::indicators::IndicatorSet* indicator_set() const { return nullptr; }
  virtual sdk::quant::indicators::IndicatorSet* indicator_set_mut() { return nullptr; }
  virtual std::vector<std::string> indicator_names() const { return {}; }
  virtual std::vector<double> indicator_outputs() const { return {}; }
  // The same values written into `out` (resized to fit), so that a caller asking every step
  // keeps one buffer.
  virtual void indicator_outputs_into(std::vector<double>& out) const { out = indicator_outputs(); }
  // The set whose values, in series order, are always the instance's indicator outputs, when
  // there is one (its address stays the same for the instance's life): a run then reads each
  // step's row from it directly.
  virtual const sdk::quant::indicators::IndicatorSet* outputs_set() const { return nullptr; }
  virtual void update_indicators(const Candles& candles) { (void)candles; }
  virtual std::optional<json::Value> store_indicators() const { return std::nullopt; }
  // Types without indicators refuse: "{name}: there are no indicators here to restore".
  virtual AlgorithmStatus restore_indicators(const json::Value& saved);
  // Why the indicators cannot be warmed up before a live run.
  virtual std::optional<std::string> cold_reason() const { return std::nullopt; }
  // Whether the instance shares nothing with other instances, so that a run may step it on
  // another thread beside them, each with an account of its own. Types whose instances may
  // share what they hold (a plug-in's library, a remote program, a group's children) keep false.
  virtual bool steps_independently() const { return false; }
  virtual void set_seed(std::uint64_t seed) { (void)seed; }
  // Where the orders it builds from now on take their ids: a run hands each instance a source
  // of its own, so that the ids do not depend on the order in which instances step. Types that
  // build no orders of their own ignore it.
  virtual void set_order_ids(std::shared_ptr<RandomSource> ids) { (void)ids; }
  // Builds a fresh indicator set from `indicators()` (when there is one), then `setup`.
  virtual AlgorithmStatus prepare(Tickers tickers);
  virtual AlgorithmStatus setup(Tickers tickers) = 0;
  // `update_indicators` with the candles, then `step`.
  virtual Actions run(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                      const sdk::quant::AccountView& account);
  // Whether the instance is stepped through run_on from now on, its candles at the places of
  // `tickers` (the same list for the rest of the run): a run then makes no map of the step's
  // candles for it. Types that answer false are stepped through run.
  virtual bool bind_step_tickers(std::span<const sdk::quant::TickerId> tickers) {
    (void)tickers;
    return false;
  }
  // run for an instance whose bind_step_tickers answered true, with the step's candles at the
  // places it bound; only such an instance is stepped this way.
  virtual Actions run_on(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, StepCandles candles,
                         const sdk::quant::AccountView& account) {
    (void)holdings, (void)open_orders, (void)candles, (void)account;
    return {};
  }
  virtual void fills(const std::vector<OrderFill>& fills) { (void)fills; }
  virtual Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
                       const sdk::quant::AccountView& account) = 0;
  // The instance's own state.
  virtual std::optional<json::Value> store_state() const { return std::nullopt; }
  virtual AlgorithmStatus restore_state(const json::Value& saved) {
    (void)saved;
    return {};
  }
  // The whole saved instance as an InstanceState; none when it has nothing to save.
  virtual std::optional<json::Value> capture() const;
  // Puts back what `capture` returned: indicators first, then the instance's own state.
  virtual AlgorithmStatus restore(const json::Value& saved);

 protected:
  Algorithm() = default;
  Algorithm(const Algorithm&) = default;
  Algorithm& operator=(const Algorithm&) = default;
};

using AlgorithmBox = std::unique_ptr<Algorithm>;

// The free collateral of `asset`; 0 when the asset is not held.
double free_of(const Holdings& holdings, const sdk::quant::AssetId& asset);
// Free plus frozen collateral of `asset`; 0 when not held.
double total_of(const Holdings& holdings, const sdk::quant::AssetId& asset);

}  // namespace qv::engine::quant::algorithm
