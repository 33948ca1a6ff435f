#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/broker/execution_context_error.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/account.h"
#include "quarvelline/sdk/quant/ohlc.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::broker {

using sdk::quant::AlgorithmInstanceId;
using sdk::quant::AssetId;
using sdk::quant::Holding;
using sdk::quant::Liability;
using sdk::quant::OHLC;
using sdk::quant::TickerId;

// The write-off of an account: by how much its liabilities exceeded its holdings, in the
// reporting asset, and when.
struct Bankruptcy {
  double shortfall = 0.0;
  Instant at{};

  friend bool operator==(const Bankruptcy&, const Bankruptcy&) = default;
};

// The base and quote asset of a ticker.
struct AssetPair {
  AssetId base;
  AssetId quote;

  friend bool operator==(const AssetPair&, const AssetPair&) = default;
};

// The latest usable (finite, above zero) open, high and low of a ticker; NaN until one came.
struct UsablePrices {
  double open = std::numeric_limits<double>::quiet_NaN();
  double high = std::numeric_limits<double>::quiet_NaN();
  double low = std::numeric_limits<double>::quiet_NaN();

  // Keeps each of the candle's three prices that is usable; whether all three were.
  bool take(const OHLC& candle) {
    const bool usable_open = usable(candle.open);
    const bool usable_high = usable(candle.high);
    const bool usable_low = usable(candle.low);
    if (usable_open) open = candle.open;
    if (usable_high) high = candle.high;
    if (usable_low) low = candle.low;
    return usable_open && usable_high && usable_low;
  }
  friend bool operator==(const UsablePrices& a, const UsablePrices& b);

 private:
  static bool usable(double price) { return std::isfinite(price) && price > 0.0; }
};

// Which side of the account a value is for: holdings are worth the least and debts cost the
// most an adverse candle allows.
enum class Side : std::uint8_t { asset, liability };

// The tickers with a candle in the step being worked, sorted.
class StepTickers {
 public:
  void assign_sorted(std::vector<TickerId> tickers) { tickers_ = std::move(tickers); }
  // Refills the set from sorted ids, keeping its storage.
  template <class It>
  void assign_sorted(It first, It last) {
    tickers_.clear();
    for (; first != last; ++first) tickers_.push_back(first->first);
  }
  void clear() { tickers_.clear(); }
  // Adds a ticker above every one the set holds.
  void push_sorted(const TickerId& ticker) { tickers_.push_back(ticker); }
  bool contains(const TickerId& ticker) const;
  const std::vector<TickerId>& ids() const { return tickers_; }

 private:
  std::vector<TickerId> tickers_;
};

// The money side of one simulated account: balances, debts, their value in the reporting
// asset (`quote_asset`), and the margin and bankruptcy status. Assets are valued only through
// a ticker joining them directly to the reporting asset, in either direction.
struct SimulatedBrokerState {
  AlgorithmInstanceId initiator;
  Instant timestamp{};
  std::map<TickerId, OHLC> conversions;
  std::map<AssetId, Holding> balances;
  AssetId quote_asset;
  Holding net_worth;
  std::map<AssetId, Liability> liabilities;
  double total_liabilities = 0.0;
  bool margin_account = false;
  std::optional<Instant> last_accrual;
  bool margin_call = false;
  std::uint64_t liquidations = 0;
  std::optional<Bankruptcy> bankruptcy;
  // The latest usable prices of every ticker, so that a debt keeps its value when a later
  // candle carries no usable price.
  std::map<TickerId, UsablePrices> usable_prices;

  // A new account: a placeholder candle (prices 0) per ticker, a zero balance for every base
  // and quote asset, the initial amounts on top; only the reporting asset is valued yet.
  static SimulatedBrokerState open(Instant timestamp, const AlgorithmInstanceId& initiator,
                                   std::span<const sdk::market::Ticker> tickers,
                                   const std::map<AssetId, double>& initial_holdings, const AssetId& reporting,
                                   bool margin_account);

  // The tickers joining two assets: not stored, rebuilt from the ticker table on restore.
  const std::map<TickerId, AssetPair>& pairs() const;
  void set_pair(const TickerId& ticker, const AssetPair& pair);
  void clear_pairs();

  // Takes in a candle of a known ticker: it replaces the ticker's stored candle, its usable
  // prices are kept, the clock moves to its open time. Does not revalue.
  void take_candle(const TickerId& ticker, const AssetPair& pair, const OHLC& candle);
  // The same for a ticker the pair index already holds.
  void take_indexed_candle(const TickerId& ticker, const OHLC& candle);
  // Where one ticker's candles go in a state: its stored candle and latest usable prices
  // (map entries, which stay where they are while the state lives; each is entered when the
  // ticker's first candle comes). Kept by the caller from step to step so that a candle is
  // taken in without searching either map.
  struct CandleSlot {
    TickerId ticker;
    OHLC* stored = nullptr;
    UsablePrices* usable = nullptr;
  };
  // A slot of this state for a ticker the pair index already holds.
  CandleSlot candle_slot(const TickerId& ticker);
  // As take_indexed_candle, through a slot of this state; whether the candle's open, high and
  // low are all usable.
  [[gnu::always_inline]] bool take_slot_candle(CandleSlot& slot, const OHLC& candle) {
    timestamp = candle.open_time;
    if (!slot.stored) slot.stored = &conversions.try_emplace(slot.ticker).first->second;
    *slot.stored = candle;
    if (!slot.usable) slot.usable = &usable_prices.try_emplace(slot.ticker).first->second;
    return slot.usable->take(candle);
  }

  // How many units of `to` one unit of `from` is worth: the first ticker joining them (direct
  // or inverse) with a usable price. Without `extreme` the open; with it the low side (the
  // smaller rate) when `low`, else the high side. For the liability side a ticker whose stored
  // price is not usable is priced at its latest usable one.
  std::optional<double> convert(const AssetId& from, const AssetId& to, bool extreme, bool low,
                                Side side = Side::asset) const;
  // The rate of an asset in the reporting asset (1 for the reporting asset itself).
  std::optional<double> rate_in_reporting(const AssetId& asset, Side side = Side::asset) const;

  // net_worth from the balances at open prices, total_liabilities from the positive debts.
  void revalue();

  // Balances at the adverse side of this step's candles (an asset whose pair has no candle
  // this step counts at the open of its latest one), and positive debts likewise.
  double adverse_asset_value(const StepTickers& step) const;
  double adverse_liability_value(const StepTickers& step) const;
  // Adverse assets over adverse liabilities; +inf without liabilities.
  double adverse_margin_level(const StepTickers& step) const;

  // Credits `amount` of `asset` and owes it; revalues.
  Status<ExecutionContextError> borrow(const AssetId& asset, double amount);
  // The two balance changes of one trade, both checked before either is applied; revalues.
  Status<ExecutionContextError> settle(const AssetId& a, double delta_a, const AssetId& b, double delta_b);
  // Pays the asset's debt (interest first) out of its free balance; the amount paid.
  double repay(const AssetId& asset);

  // Figures in the reporting asset.
  double assets() const { return net_worth.free_collateral + net_worth.frozen_collateral; }
  double equity() const { return assets() - total_liabilities; }
  // Assets over liabilities; +inf when liabilities are not above 0.
  double margin_level() const {
    return total_liabilities > 0.0 ? assets() / total_liabilities : std::numeric_limits<double>::infinity();
  }

  // Equal in every stored member (the pair index is left out).
  friend bool operator==(const SimulatedBrokerState& a, const SimulatedBrokerState& b);

 private:
  struct RateSource {
    TickerId ticker;
    bool direct = true;
  };
  std::optional<double> price_of(const RateSource& source, bool extreme, bool low, Side side) const;
  // The parts of revalue off its usual path: the value of the debts, and the note on a
  // holding no ticker prices.
  double owed_value() const;
  [[gnu::cold, gnu::noinline]] void note_unpriced(const AssetId& asset) const;
  bool fresh(const AssetId& asset, const StepTickers& step) const;

  // Ids are random, so a few of their bytes spread well already.
  struct AssetPairHash {
    std::size_t operator()(const std::pair<AssetId, AssetId>& key) const noexcept {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, key.first.bytes().data(), sizeof a);
      std::memcpy(&b, key.second.bytes().data() + 8, sizeof b);
      return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
  };
  struct PairIndex {
    std::map<TickerId, AssetPair> pairs;
    // (from, to) -> the tickers that price `from` in `to`, by ascending ticker id.
    std::unordered_map<std::pair<AssetId, AssetId>, std::vector<RateSource>, AssetPairHash> rates;
  };
  static void add_rate_source(PairIndex& index, const AssetId& from, const AssetId& to, const TickerId& ticker,
                              bool direct);

  // Where revalue finds the price of each holding: the holdings other than the reporting
  // asset's, in map order, each with the stored candles of the tickers that price it in the
  // reporting asset, in the order `convert` tries them. It points into this state's own maps,
  // so a copy or a move of the state starts without one and builds its own when it first
  // revalues; it is rebuilt whenever the pair index, the reporting asset or the number of
  // balances or candles changed (entries are only ever added to those maps).
  class ValuationPlan {
   public:
    ValuationPlan() = default;
    ValuationPlan(const ValuationPlan&) {}
    ValuationPlan(ValuationPlan&& other) noexcept { other.clear(); }
    ValuationPlan& operator=(const ValuationPlan&) {
      clear();
      return *this;
    }
    ValuationPlan& operator=(ValuationPlan&& other) noexcept {
      clear();
      other.clear();
      return *this;
    }
    ~ValuationPlan() = default;

    void clear() { built_ = false; }
    bool fits(const SimulatedBrokerState& state) const {
      return built_ && index_ == state.index_.get() && balances_ == state.balances.size() &&
             conversions_ == state.conversions.size() && quote_ == state.quote_asset;
    }
    void build(const SimulatedBrokerState& state);

    struct Source {
      const OHLC* candle;
      bool direct;
    };
    struct Entry {
      const AssetId* asset;
      const Holding* holding;
      std::uint32_t first;  // its sources: [first, last) of `sources`
      std::uint32_t last;
    };
    const Holding* quote_holding = nullptr;
    std::vector<Entry> entries;
    std::vector<Source> sources;

   private:
    bool built_ = false;
    const PairIndex* index_ = nullptr;
    AssetId quote_;
    std::size_t balances_ = 0;
    std::size_t conversions_ = 0;
  };

  // Shared between copies of the state (the step's samples) and replaced, not changed, when a
  // ticker joins.
  std::shared_ptr<const PairIndex> index_;
  ValuationPlan plan_;
};

}  // namespace qv::engine::core::broker
