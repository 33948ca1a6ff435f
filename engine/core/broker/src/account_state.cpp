// The money side of a simulated account: valuation, borrowing, settling and repaying.
#include "quarvelline/engine/core/broker/account_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log_text.h"

namespace qv::engine::core::broker {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Zero must fail as well as NaN, infinities and negatives, because inverse tickers divide by the
// price.
bool usable(double price) { return std::isfinite(price) && price > 0.0; }

// NaN is unequal to itself under ==, so without the second test a state holding a NaN price would
// differ from its own exact copy.
bool same_or_both_nan(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Reached through the comparison of the `usable_prices` maps when two whole states are compared.
bool operator==(const UsablePrices& a, const UsablePrices& b) {
  return same_or_both_nan(a.open, b.open) && same_or_both_nan(a.high, b.high) && same_or_both_nan(a.low, b.low);
}

// Above eight tickers this is a binary search, so the list must then be sorted by ticker id, or a
// ticker that is present can be missed. Up to eight, any order works.
bool StepTickers::contains(const TickerId& ticker) const {
  if (tickers_.size() <= 8) return std::find(tickers_.begin(), tickers_.end(), ticker) != tickers_.end();
  return std::binary_search(tickers_.begin(), tickers_.end(), ticker);
}

// Builds the state before any candle has arrived. Each ticker gets a placeholder candle, its pair
// and an entry for both of its assets, which matters later because `borrow` and `settle` refuse an
// asset that has no balance entry.
SimulatedBrokerState SimulatedBrokerState::open(Instant timestamp, const AlgorithmInstanceId& initiator,
                                                std::span<const sdk::market::Ticker> tickers,
                                                const std::map<AssetId, double>& initial_holdings,
                                                const AssetId& reporting, bool margin_account) {
  SimulatedBrokerState state;
  state.initiator = initiator;
  state.timestamp = timestamp;
  state.quote_asset = reporting;
  state.margin_account = margin_account;
  for (const sdk::market::Ticker& ticker : tickers) {
    OHLC placeholder;
    placeholder.open_time = timestamp;
    placeholder.close_time = timestamp;
    state.conversions.insert_or_assign(ticker.id, placeholder);
    state.set_pair(ticker.id, AssetPair{ticker.base, ticker.quote});
    // try_emplace leaves an existing entry alone, so an asset shared by several tickers gets one
    // holding.
    state.balances.try_emplace(ticker.base);
    state.balances.try_emplace(ticker.quote);
  }
  // Runs after the tickers so that the starting amounts replace the empty holdings. An asset no
  // ticker mentions is added too, and the whole amount starts free, with nothing frozen.
  for (const auto& [asset, amount] : initial_holdings) state.balances.insert_or_assign(asset, Holding{amount, 0.0});
  // Nothing else is priced yet, so net worth starts as the reporting holding alone: 1000 of the
  // reporting asset plus 2 units of another opens at 1000. The others count from the first
  // `revalue` that finds a usable open.
  if (auto it = state.balances.find(reporting); it != state.balances.end()) state.net_worth = it->second;
  return state;
}

// Keeps the sources of one direction sorted by ticker id, which fixes the order in which `convert`
// tries them. A ticker already listed only has its direction overwritten; this happens when base
// and quote are the same asset, where the inverse entry follows the direct one under the same key.
void SimulatedBrokerState::add_rate_source(PairIndex& index, const AssetId& from, const AssetId& to,
                                           const TickerId& ticker, bool direct) {
  auto& sources = index.rates[{from, to}];
  auto at = std::lower_bound(sources.begin(), sources.end(), ticker,
                             [](const RateSource& s, const TickerId& id) { return s.ticker < id; });
  if (at != sources.end() && at->ticker == ticker) {
    at->direct = direct;
    return;
  }
  sources.insert(at, RateSource{ticker, direct});
}

// The result refers into the current index, or to a shared empty map when there is none. Don't
// hold it across `set_pair` or `clear_pairs`, which let go of that index.
const std::map<TickerId, AssetPair>& SimulatedBrokerState::pairs() const {
  static const std::map<TickerId, AssetPair> kNone;
  return index_ ? index_->pairs : kNone;
}

// Never edits the current index: it builds a changed copy and swaps it in, so any other holder of
// the old one keeps seeing the old pairs. The new address also shows that the index has changed.
void SimulatedBrokerState::set_pair(const TickerId& ticker, const AssetPair& pair) {
  if (index_) {
    auto known = index_->pairs.find(ticker);
    // A known, unchanged pair stops here, which spares the copy and the rebuild when `take_candle`
    // repeats the same pair for every candle.
    if (known != index_->pairs.end() && known->second == pair) return;
  }
  auto next = index_ ? std::make_shared<PairIndex>(*index_) : std::make_shared<PairIndex>();
  next->pairs.insert_or_assign(ticker, pair);
  // Rates are rebuilt from all pairs, not patched: if a ticker moved from A/B to C/B, its old
  // entries under {A, B} and {B, A} would otherwise stay and price A with C's candle.
  next->rates.clear();
  for (const auto& [id, p] : next->pairs) {
    add_rate_source(*next, p.base, p.quote, id, true);
    add_rate_source(*next, p.quote, p.base, id, false);
  }
  index_ = std::move(next);
}

void SimulatedBrokerState::clear_pairs() { index_.reset(); }

// Stores the candle and makes sure its pair is indexed, but leaves net worth as it was. Call
// `revalue` once the step's candles are in.
void SimulatedBrokerState::take_candle(const TickerId& ticker, const AssetPair& pair, const OHLC& candle) {
  take_indexed_candle(ticker, candle);
  set_pair(ticker, pair);
}

// For a ticker whose pair is already indexed; without a pair the candle is stored but no
// conversion finds it. The state's time becomes this candle's open time, whatever it was before.
void SimulatedBrokerState::take_indexed_candle(const TickerId& ticker, const OHLC& candle) {
  timestamp = candle.open_time;
  conversions.insert_or_assign(ticker, candle);
  usable_prices[ticker].take(candle);
}

// Looks the ticker up once and hands out pointers to its entries inside the state. Either pointer
// is null when the ticker has no such entry, since nothing is created here, and writing through
// them doesn't move `timestamp`.
SimulatedBrokerState::CandleSlot SimulatedBrokerState::candle_slot(const TickerId& ticker) {
  CandleSlot slot{ticker, nullptr, nullptr};
  if (auto stored = conversions.find(ticker); stored != conversions.end()) slot.stored = &stored->second;
  if (auto usable = usable_prices.find(ticker); usable != usable_prices.end()) slot.usable = &usable->second;
  return slot;
}

// Prices one ticker as a rate, inverting it when the asset is the ticker's quote. Returns nothing
// when the ticker has no candle or no usable price, so that the caller can try the next source.
std::optional<double> SimulatedBrokerState::price_of(const RateSource& source, bool extreme, bool low,
                                                     Side side) const {
  auto candle = conversions.find(source.ticker);
  if (candle == conversions.end()) return std::nullopt;
  // Without `extreme` the open; at the extreme the low side is the candle's low for a direct
  // ticker and its high for an inverse one (1 / high is the smaller rate).
  enum class Field { at_open, at_high, at_low } field = Field::at_open;
  // With a candle low of 2 and high of 4, the low side gives 2 for a direct ticker and 1 / 4 =
  // 0.25 for an inverse one; the high side gives 4 and 1 / 2 = 0.5.
  if (extreme) field = (low == source.direct) ? Field::at_low : Field::at_high;
  const auto pick = [field](const auto& prices) {
    return field == Field::at_open ? prices.open : field == Field::at_high ? prices.high : prices.low;
  };
  double price = pick(candle->second);
  // Only debts fall back to the remembered prices, reading the same field. A debt therefore keeps
  // its weight through a candle without a usable price, while an asset in the same position isn't
  // counted.
  if (!usable(price) && side == Side::liability) {
    auto last = usable_prices.find(source.ticker);
    if (last != usable_prices.end()) {
      price = pick(last->second);
    }
  }
  if (!usable(price)) return std::nullopt;
  return source.direct ? price : 1.0 / price;
}

// Takes the first source, in ticker id order, that yields a price; it doesn't compare rates or
// chain two tickers through a third asset. Equal `from` and `to` get no special treatment, so
// callers deal with the reporting asset first.
std::optional<double> SimulatedBrokerState::convert(const AssetId& from, const AssetId& to, bool extreme, bool low,
                                                    Side side) const {
  if (!index_) return std::nullopt;
  auto sources = index_->rates.find({from, to});
  if (sources == index_->rates.end()) return std::nullopt;
  for (const RateSource& source : sources->second) {
    if (auto rate = price_of(source, extreme, low, side)) return rate;
  }
  return std::nullopt;
}

std::optional<double> SimulatedBrokerState::rate_in_reporting(const AssetId& asset, Side side) const {
  if (asset == quote_asset) return 1.0;
  return convert(asset, quote_asset, false, false, side);
}

// Flattens the map lookups of a valuation into arrays, so `revalue` can run repeatedly without
// searching. The plan holds pointers to holdings and candles in the state: changed amounts and
// prices show through it, but added or removed entries need a rebuild.
void SimulatedBrokerState::ValuationPlan::build(const SimulatedBrokerState& state) {
  quote_holding = nullptr;
  entries.clear();
  sources.clear();
  for (const auto& [asset, holding] : state.balances) {
    if (asset == state.quote_asset) {
      quote_holding = &holding;
      continue;
    }
    // Each entry owns the half-open range [first, last) of `sources`. If the first asset has two
    // sources, the second none and the third one, the ranges are [0, 2), [2, 2) and [2, 3). An
    // empty range is kept so that `revalue` can report the asset as unpriced.
    Entry entry{&asset, &holding, static_cast<std::uint32_t>(sources.size()), 0};
    if (state.index_) {
      if (auto found = state.index_->rates.find({asset, state.quote_asset}); found != state.index_->rates.end()) {
        for (const RateSource& source : found->second) {
          // A ticker without a stored candle prices nothing, as in `convert`.
          if (auto candle = state.conversions.find(source.ticker); candle != state.conversions.end()) {
            sources.push_back(Source{&candle->second, source.direct});
          }
        }
      }
    }
    entry.last = static_cast<std::uint32_t>(sources.size());
    entries.push_back(entry);
  }
  // Records what the plan was built from: the index's address, the reporting asset and the sizes
  // of both maps.
  built_ = true;
  index_ = state.index_.get();
  quote_ = state.quote_asset;
  balances_ = state.balances.size();
  conversions_ = state.conversions.size();
}

// Recomputes net worth and total liabilities from the current balances and candles; whatever
// changes those has to call it afterwards. Free and frozen amounts are summed separately: 1000
// free of the reporting asset plus 2 free units at an open of 100 gives 1200 free.
void SimulatedBrokerState::revalue() {
  if (!plan_.fits(*this)) plan_.build(*this);
  // Each holding at the open of the first ticker with a usable one, as `convert` prices it.
  Holding sum;
  if (plan_.quote_holding) sum = *plan_.quote_holding;
  const ValuationPlan::Source* sources = plan_.sources.data();
  for (const ValuationPlan::Entry& entry : plan_.entries) {
    const ValuationPlan::Source* source = sources + entry.first;
    const ValuationPlan::Source* const end = sources + entry.last;
    while (source != end && !usable(source->candle->open)) ++source;
    if (source != end) {
      const double price = source->candle->open;
      const double rate = source->direct ? price : 1.0 / price;
      sum.free_collateral += entry.holding->free_collateral * rate;
      sum.frozen_collateral += entry.holding->frozen_collateral * rate;
    } else {
      note_unpriced(*entry.asset);
    }
  }
  net_worth = sum;
  // Debt is kept beside net worth, not subtracted from it. Borrowing 3 units priced at 10 raises
  // both figures by 30.
  total_liabilities = liabilities.empty() ? 0.0 : owed_value();
}

// Principal and interest at the open, with the fallback to remembered prices. A debt that still
// finds no rate adds nothing to the total.
double SimulatedBrokerState::owed_value() const {
  double value = 0.0;
  for (const auto& [asset, liability] : liabilities) {
    const double owed = liability.borrowed + liability.interest;
    if (!(owed > 0.0)) continue;
    if (asset == quote_asset) {
      value += owed;
    } else if (auto rate = convert(asset, quote_asset, false, false, Side::liability)) {
      value += owed * *rate;
    }
  }
  return value;
}

void SimulatedBrokerState::note_unpriced(const AssetId& asset) const {
  if (kLog.enabled(log::Level::trace)) {
    kLog.trace("No conversion rate from {} to {}, excluded from net worth.", Id{asset}, Id{quote_asset});
  }
}

// Tells whether this step brought a candle for a ticker linking the asset to the reporting asset.
// The adverse valuations use the answer to choose between the candle's extreme and its open, so
// that the high or low of an earlier step isn't applied again.
bool SimulatedBrokerState::fresh(const AssetId& asset, const StepTickers& step) const {
  if (!index_) return false;
  for (const auto& key : {std::pair{asset, quote_asset}, std::pair{quote_asset, asset}}) {
    auto sources = index_->rates.find(key);
    if (sources == index_->rates.end()) continue;
    for (const RateSource& s : sources->second) {
      if (step.contains(s.ticker)) return true;
    }
  }
  return false;
}

// Values free and frozen amounts at the worst rate of the step. Two units with an open of 100 and
// a low of 90 count as 180 when their ticker is in the step, and as 200 at the open when it isn't.
double SimulatedBrokerState::adverse_asset_value(const StepTickers& step) const {
  double value = 0.0;
  for (const auto& [asset, holding] : balances) {
    const double amount = holding.free_collateral + holding.frozen_collateral;
    if (asset == quote_asset) {
      value += amount;
      continue;
    }
    if (auto rate = convert(asset, quote_asset, fresh(asset, step), true)) value += amount * *rate;
  }
  return value;
}

// The mirror of `adverse_asset_value`: debts are worst when the rate is high, so one unit owed
// with a high of 110 counts as 110.
double SimulatedBrokerState::adverse_liability_value(const StepTickers& step) const {
  double value = 0.0;
  for (const auto& [asset, liability] : liabilities) {
    const double owed = liability.borrowed + liability.interest;
    if (!(owed > 0.0)) continue;
    if (asset == quote_asset) {
      value += owed;
      continue;
    }
    if (auto rate = convert(asset, quote_asset, fresh(asset, step), false, Side::liability)) value += owed * *rate;
  }
  return value;
}

// Assets at their lows over debts at their highs, as if both came at the same moment: 180 against
// 150 gives 1.2. Infinity stands for no priced debt, so a comparison against a minimum level
// passes without a special case.
double SimulatedBrokerState::adverse_margin_level(const StepTickers& step) const {
  const double owed = adverse_liability_value(step);
  return owed > 0.0 ? adverse_asset_value(step) / owed : kInf;
}

// Credits the free balance and books the same amount as debt. Both refusals come before the first
// change, so a failed call leaves the state untouched. `margin_account` isn't consulted here.
Status<ExecutionContextError> SimulatedBrokerState::borrow(const AssetId& asset, double amount) {
  if (!std::isfinite(amount) || !(amount > 0.0)) {
    return std::unexpected(ExecutionContextError::holding(sdk::quant::BalanceError::invalid_amount(amount)));
  }
  auto holding = balances.find(asset);
  if (holding == balances.end()) return std::unexpected(ExecutionContextError::unknown_asset(asset));
  holding->second.free_collateral += amount;
  liabilities[asset].borrowed += amount;
  revalue();
  return {};
}

// Applies both legs of a trade to free collateral, for example +1 of the base and -100 of the
// quote. Frozen amounts are neither used nor changed.
Status<ExecutionContextError> SimulatedBrokerState::settle(const AssetId& a, double delta_a, const AssetId& b,
                                                           double delta_b) {
  auto ha = balances.find(a);
  if (ha == balances.end()) return std::unexpected(ExecutionContextError::unknown_asset(a));
  auto hb = balances.find(b);
  if (hb == balances.end()) return std::unexpected(ExecutionContextError::unknown_asset(b));
  // Both changes are checked before either is applied, so a refused trade leaves both
  // balances as they were (a non-finite change included).
  for (const auto& [holding, delta] : {std::pair{&ha->second, delta_a}, std::pair{&hb->second, delta_b}}) {
    if (!std::isfinite(delta)) {
      return std::unexpected(ExecutionContextError::holding(sdk::quant::BalanceError::invalid_amount(delta)));
    }
    if (delta < 0.0 && holding->free_collateral < -delta) {
      return std::unexpected(
          ExecutionContextError::holding(sdk::quant::BalanceError::insufficient_free(-delta, holding->free_collateral)));
    }
  }
  // With one asset on both sides, each leg can pass alone while the two together overdraw: with 10
  // free, -6 and -6 each pass, but their total of -12 doesn't.
  if (a == b) {
    const double total = delta_a + delta_b;
    if (total < 0.0 && ha->second.free_collateral < -total) {
      return std::unexpected(
          ExecutionContextError::holding(sdk::quant::BalanceError::insufficient_free(-total, ha->second.free_collateral)));
    }
  }
  ha->second.free_collateral += delta_a;
  hb->second.free_collateral += delta_b;
  revalue();
  return {};
}

// Pays as much of the debt as free collateral allows and returns the amount paid, 0 when there is
// nothing to pay or to pay with. Interest goes first: 100 borrowed, 5 interest and 20 free pays 20
// and leaves 85 borrowed with no interest.
double SimulatedBrokerState::repay(const AssetId& asset) {
  auto liability = liabilities.find(asset);
  if (liability == liabilities.end()) return 0.0;
  auto holding = balances.find(asset);
  if (holding == balances.end()) return 0.0;
  Liability& owed = liability->second;
  const double total = owed.borrowed + owed.interest;
  if (!(total > 0.0)) return 0.0;
  const double pay = std::min(total, holding->second.free_collateral);
  if (!(pay > 0.0)) return 0.0;
  // An infinite payment would turn the balance into NaN when subtracted from itself, so it is
  // refused before anything changes.
  if (!std::isfinite(pay)) {
    kSimLog.error("cannot repay {} of {}: {}", Num{pay}, Id{asset},
               sdk::quant::BalanceError::invalid_amount(pay).message());
    return 0.0;
  }
  holding->second.free_collateral -= pay;
  const double to_interest = std::min(pay, owed.interest);
  owed.interest -= to_interest;
  owed.borrowed -= pay - to_interest;
  // Rounding can leave a tiny or slightly negative remainder. Clearing it lets a fully paid debt
  // reach the erase below.
  if (owed.borrowed < 1e-12) owed.borrowed = 0.0;
  if (owed.interest < 1e-12) owed.interest = 0.0;
  // After the erase `owed` refers to nothing and must not be read. Dropping paid debts also lets
  // `revalue` skip the debt walk once the map is empty.
  if (owed.borrowed + owed.interest <= 0.0) liabilities.erase(liability);
  revalue();
  return pay;
}

// The pair index and the valuation plan take no part: the plan is derived data full of addresses
// that differ between equal states. Two states that differ only in their pairs therefore compare
// equal.
bool operator==(const SimulatedBrokerState& a, const SimulatedBrokerState& b) {
  return a.initiator == b.initiator && a.timestamp == b.timestamp && a.conversions == b.conversions &&
         a.balances == b.balances && a.quote_asset == b.quote_asset && a.net_worth == b.net_worth &&
         a.liabilities == b.liabilities && a.total_liabilities == b.total_liabilities &&
         a.margin_account == b.margin_account && a.last_accrual == b.last_accrual && a.margin_call == b.margin_call &&
         a.liquidations == b.liquidations && a.bankruptcy == b.bankruptcy && a.usable_prices == b.usable_prices;
}

}  // namespace qv::engine::core::broker
