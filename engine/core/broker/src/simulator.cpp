// The simulated account: set-up, action intake, the per-candle update, views, save and restore.
#include "quarvelline/engine/core/broker/simulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log_text.h"
#include "quarvelline/sdk/quant/seed.h"

namespace qv::engine::core::broker {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

Simulator::Simulator() {
  config_.taker_fee = 0.001;
  config_.maker_fee = 0.001;
}

// Every refusal returns before the first member is assigned, so a refused call leaves the
// simulator as it was. Keep new checks above the assignment of config_.
Simulator::Status Simulator::initialize(const BrokerConfig& config, std::vector<sdk::market::Ticker> tickers,
                                        std::vector<AlgorithmInstanceId> instances, std::uint64_t seed,
                                        Instant now, std::shared_ptr<const Clock> clock) {
  const auto refuse = [](std::string text) -> Status {
    return std::unexpected(ExecutionContextError::initialization(std::move(text)));
  };
  if (!clock) return refuse("Simulator needs a clock to stamp its orders.");
  if (config.is_multi()) {
    kLog.error("Simulator received MultiSimulated config in initialize.");
    return refuse("Simulator received MultiSimulated config in initialize.");
  }
  if (instances.size() != 1) {
    kLog.error("Simulator expects exactly one algorithm instance, but got {}", instances.size());
    return refuse("Simulator expects exactly one algorithm instance.");
  }
  const SimulatorConfig& settings = config.settings();
  // A holding in an asset that is neither base nor quote of some ticker is refused here, before
  // the account is opened.
  for (const auto& [asset, amount] : settings.initial_holdings) {
    const bool covered = std::any_of(tickers.begin(), tickers.end(),
                                     [&](const sdk::market::Ticker& t) { return t.base == asset || t.quote == asset; });
    if (!covered) {
      std::string text =
          fmt::format("Ticker list does not cover all assets in initial holdings. Missing asset: {}", Id{asset});
      kLog.error("{}", text);
      return refuse(std::move(text));
    }
  }
  if (settings.margin) {
    if (auto rules = validate_margin_config(*settings.margin)) {
      kLog.error("Simulator refused its margin configuration: {}", *rules);
      return refuse(*rules);
    }
  }
  if (auto values = settings.check_values(); !values) {
    kLog.error("Simulator refused its configuration: {}", values.error().message());
    return refuse(values.error().message());
  }

  config_ = settings;
  clock_ = std::move(clock);
  instance_ = instances.front();
  // The instance id is part of the seed text, so instances given the same seed draw different
  // sequences, while a rerun with the same seed and instance repeats its own.
  rng_ = sdk::quant::derive_seed(seed, "broker/" + instance_.to_string());
  state_ = SimulatedBrokerState::open(now, instance_, tickers, config_.initial_holdings, config_.primary_quote_asset,
                                      config_.margin.has_value());
  // The tickers are moved out here, so the state has to be opened from them first.
  tickers_.clear();
  for (sdk::market::Ticker& t : tickers) tickers_.insert_or_assign(t.id, std::move(t));
  // The address of state_ does not change when its content is replaced, so the test in step would
  // miss it; the null pointer forces link_slots to run on the next step.
  slots_state_ = nullptr;
  // Other tickers and margin rules: what was taken from the resting orders is taken again.
  ++book_version_;
  liquidating_.clear();
  account_events_.clear();
  positions_ = Positions{};
  steps_ = 0;
  // Holdings outside the reporting asset become lots without a cost, which the first usable
  // candles supply.
  for (const auto& [asset, amount] : config_.initial_holdings) {
    if (asset != config_.primary_quote_asset) positions_.seed(asset, amount, state_.timestamp);
  }
  // Asked of the lots rather than assumed, because seed skips amounts that are not positive.
  unpriced_seeds_ = positions_.has_unpriced_seeds();
  return {};
}

// Stores the batch for the next step and replaces one still waiting, rather than adding to it. An
// action from another instance is only logged here; apply_actions is where it fails the step.
void Simulator::handle_actions(std::vector<Action> actions) {
  for (const Action& action : actions) {
    if (action.initiator() != instance_) {
      kSimLog.error("received action from unknown algorithm instance {}. Known instance is {}.",
                 Id{action.initiator()}, Id{instance_});
    }
    // The step looks each order up in a table of every order the account took: its index
    // entries are fetched meanwhile, together rather than one miss after another.
    if (const auto* submission = std::get_if<Action::SubmitOrder>(&action.value)) {
      orders_.prefetch(submission->order.id);
    } else if (const auto* cancel = std::get_if<Action::CancelOrder>(&action.value)) {
      orders_.prefetch(cancel->order_id);
    }
  }
  actions_ = std::move(actions);
}

Result<std::vector<SimulatedBrokerState>, ExecutionContextError> Simulator::update(const CandleMap& candles) {
  if (auto s = step(candles); !s) return std::unexpected(std::move(s.error()));
  std::vector<SimulatedBrokerState> out;
  out.push_back(state_);
  return out;
}

// Runs the part of a step that follows valuation. Interest comes before the margin call and the
// liquidation test, so both judge a level that includes this step's charge. Any error from the
// actions or the book ends the step at once.
inline Simulator::Status Simulator::work_step(bool margin) {
  bool deferred = false;
  if (margin && !state_.bankruptcy) {
    accrue_interest();
    move_margin_call();
    // 7. Liquidation before or after the book.
    if (liquidation_due(config_.margin->liquidation_level) && !liquidation_live()) {
      // Within one candle the order of events is unknown, so chance decides, but only if the
      // candle also reaches a resting order. Other candles use no draw here; drawing regardless
      // would shift every later random number of the run.
      bool reached = false;
      for (const Order* o : pending_) reached = reached || reaches(*o);
      for (const Order* o : open_) reached = reached || reaches(*o);
      if (reached) {
        // The top bit of the output is an even coin toss.
        const bool book_first = (next_u64() >> 63) == 1;
        kSimLog.debug(
            "this candle reaches both the liquidation bar and a resting order of algorithm {}; the "
            "draw says the {} came first.",
            Id{instance_}, book_first ? "book" : "liquidation");
        if (book_first) {
          // The book is worked first in step 9, and step 10 then comes back to the liquidation.
          deferred = true;
        } else {
          liquidate();
        }
      } else {
        liquidate();
      }
    }
  }

  // 8. Actions.
  if (!actions_.empty()) {
    if (auto s = apply_actions(); !s) return s;
  }
  // 9. The book; a candle that leaves it as it is (the common case) is not worked.
  if (book_quiet()) {
    book_changed_ = false;
  } else if (auto s = work_candle(); !s) {
    return s;
  }
  // 10. Deferred liquidation.
  if (margin && deferred && liquidation_due(config_.margin->liquidation_level)) {
    liquidate();
    if (auto s = work_candle(); !s) return s;
  }
  // 11. Bankruptcy.
  if (margin && !state_.bankruptcy && !state_.liabilities.empty() &&
      !(state_.assets() > state_.total_liabilities) && !liquidation_live()) {
    write_off();
  }
  return {};
}

Simulator::Status Simulator::step(const CandleMap& candles) {
  // Orders that ended before this step are packed away (no pointer to one outlives a step).
  orders_.pack();
  // 1-2. The step's tickers and candles; valued once all are in.
  step_tickers_.clear();
  // The number stamps the bars taken in this step, so a bar left over from an earlier one can be
  // told apart.
  ++intake_;
  // The candles come by ascending ticker: the account's tickers are walked along with them.
  if (slots_state_ != &state_) link_slots();
  // Both sequences ascend, so one forward walk matches them without lookups. With tickers A, B, C
  // and candles A, C, the pointer stands at B after the first candle and skips on to C for the
  // second.
  auto known = slots_.begin();
  // Only a margin account asks which tickers the step has (for its adverse values).
  const bool margin = config_.margin.has_value();
  // Counted, so that the walk does not step on from the last candle.
  auto it = candles.begin();
  for (std::size_t left = candles.size(); left != 0; --left) {
    if (left != candles.size()) ++it;
    const auto& [ticker, candle] = *it;
    if (margin) step_tickers_.push_sorted(ticker);
    if (known == slots_.end() || known->ticker != ticker) {
      while (known != slots_.end() && known->ticker < ticker) ++known;
    }
    if (known == slots_.end() || known->ticker != ticker) {
      // The step's tickers are all of the map's, as they would be had the step gone on.
      if (margin) {
        for (++it; it != candles.end(); ++it) step_tickers_.push_sorted(it->first);
      }
      // Candles before the unknown ticker are already in the state, so its totals are brought in
      // line with them before the error goes out. The step is not counted and no order is worked.
      state_.revalue();
      return std::unexpected(
          ExecutionContextError::update(fmt::format("TickerId {} not found in simulator tickers.", Id{ticker})));
    }
    // Every ticker of the account is in the state's pair index since initialize or restore.
    SlotBar& bar = slot_bars_[static_cast<std::size_t>(known - slots_.begin())];
    // The bar shares its index with the slot, so slot_bars_ and slots_ must keep the same length
    // and order.
    bar.usable = state_.take_slot_candle(*known, candle);
    bar.bar = Bar{candle.open, candle.high, candle.low};
    bar.intake = intake_;
    ++known;  // the next candle's ticker is a later one
  }
  state_.revalue();
  // 3-4.
  ++steps_;
  // Seeded lots get their cost before any order is worked, since a fill in this same step may
  // already reduce them and would otherwise count as unpriced.
  if (unpriced_seeds_) price_seeded_lots(candles);
  return work_step(margin);
}

// Place i belongs to slots_[i], and a null pointer there means that ticker has no candle in this
// step; its previous bar stays with the older intake number.
Simulator::Status Simulator::step(TickerCandles candles) {
  // As the step from a map: the candles come by ascending ticker, at the places of the
  // account's own tickers.
  orders_.pack();
  step_tickers_.clear();
  ++intake_;
  if (slots_state_ != &state_) link_slots();
  // Candles are matched by place alone, so with another count none could be assigned to a ticker,
  // and the step fails before taking any.
  if (candles.size() != slots_.size()) [[unlikely]] {
    state_.revalue();
    return std::unexpected(ExecutionContextError::update(
        fmt::format("The step has candles for {} ticker places; the account has {} tickers.", candles.size(), slots_.size())));
  }
  const bool margin = config_.margin.has_value();
  for (std::size_t i = 0; i < candles.size(); ++i) {
    const OHLC* candle = candles[i];
    if (candle == nullptr) continue;
    SimulatedBrokerState::CandleSlot& known = slots_[i];
    if (margin) step_tickers_.push_sorted(known.ticker);
    SlotBar& bar = slot_bars_[i];
    bar.usable = state_.take_slot_candle(known, *candle);
    bar.bar = Bar{candle->open, candle->high, candle->low};
    bar.intake = intake_;
  }
  state_.revalue();
  // 3-4.
  ++steps_;
  // The flag skips this pass once no seeded lot lacks a cost, which is the usual state after the
  // first steps.
  if (unpriced_seeds_) [[unlikely]] {
    for (std::size_t i = 0; i < candles.size(); ++i) {
      if (candles[i] != nullptr) price_seeded(slots_[i].ticker, *candles[i]);
    }
    unpriced_seeds_ = positions_.has_unpriced_seeds();
  }
  return work_step(margin);
}

// Walks tickers_ as link_slots does, so the i-th id names the ticker of the i-th place in a
// TickerCandles.
std::vector<TickerId> Simulator::ticker_ids() const {
  std::vector<TickerId> ids;
  ids.reserve(tickers_.size());
  for (const auto& [id, ticker] : tickers_) ids.push_back(id);
  return ids;
}


void Simulator::price_seeded_lots(const CandleMap& candles) {
  for (const auto& [ticker, candle] : candles) price_seeded(ticker, candle);
  unpriced_seeds_ = positions_.has_unpriced_seeds();
}

// The candle only shows that the ticker has a usable price; the rate itself comes from the
// revalued state. An asset without a rate keeps its lots unpriced and is tried again in a later
// step.
void Simulator::price_seeded(const TickerId& ticker, const OHLC& candle) {
  if (!std::isfinite(candle.open) || !(candle.open > 0.0)) return;
  auto known = tickers_.find(ticker);
  if (known == tickers_.end()) return;
  // Either side of the ticker may have been seeded. Lots that already have a cost are passed over,
  // so the first usable rate stays.
  for (const AssetId& asset : {known->second.base, known->second.quote}) {
    auto rate = state_.rate_in_reporting(asset);
    if (rate && std::isfinite(*rate) && *rate > 0.0) positions_.price_seeded(asset, *rate);
  }
}

// Charges simple interest on the borrowed amount for the time since the last accrual; interest
// already owed bears none. The first call only records the time.
void Simulator::accrue_interest() {
  const std::optional<Instant> previous = state_.last_accrual;
  // Interest runs from the latest time seen: a step earlier than it charges nothing and
  // leaves it in place, so no interval is charged twice.
  if (previous && state_.timestamp <= *previous) return;
  state_.last_accrual = state_.timestamp;
  if (!previous) return;
  // Parts of a millisecond are dropped. Ninety minutes are 5,400,000 ms or 1.5 hours, so 1000
  // borrowed at an hourly 0.0001 is charged 0.15.
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state_.timestamp - *previous).count();
  const double hours = static_cast<double>(elapsed_ms) / 3'600'000.0;
  std::vector<std::pair<AssetId, double>> charged;
  for (auto& [asset, liability] : state_.liabilities) {  // ascending asset ids
    if (!(liability.borrowed > 0.0)) continue;
    // A rate set for the asset wins over the general one even when it is zero, which makes that
    // debt free of interest.
    auto own = config_.margin->interest_rates.find(asset);
    const double rate = own != config_.margin->interest_rates.end() ? own->second : config_.margin->hourly_interest_rate;
    if (!(rate > 0.0)) continue;
    const double charge = rate * liability.borrowed * hours;
    if (charge > 0.0) {
      liability.interest += charge;
      charged.emplace_back(asset, charge);
    }
  }
  // Events and repayments wait until every debt is charged and the totals are revalued, so the
  // first event does not report a half-charged account, and repay does not change the debts while
  // they are being walked.
  if (charged.empty()) return;
  state_.revalue();
  for (const auto& [asset, charge] : charged) {
    push_account_event(AccountEventKind::interest_charged, charge, asset, std::nullopt);
    const double repaid = state_.repay(asset);
    if (repaid > 0.0) push_account_event(AccountEventKind::repaid, repaid, asset, std::nullopt);
  }
}

// The two levels keep the call from flickering. With a call at 1.3 and normal at 1.5, a level of
// 1.4 changes nothing: a raised call stays raised and a cleared one stays cleared. A NaN level
// leaves the flag alone too.
void Simulator::move_margin_call() {
  const double level = state_.margin_level();
  if (std::isnan(level)) return;
  if (state_.margin_call && level >= config_.margin->normal_level) {
    state_.margin_call = false;
    kSimLog.info("margin call on algorithm {} cleared at margin level {:.4f}.", Id{instance_}, level);
    push_account_event(AccountEventKind::margin_call_cleared, level, std::nullopt, std::nullopt);
  } else if (!state_.margin_call && level <= config_.margin->margin_call_level) {
    state_.margin_call = true;
    kSimLog.info("margin call on algorithm {} at margin level {:.4f}.", Id{instance_}, level);
    push_account_event(AccountEventKind::margin_call, level, std::nullopt, std::nullopt);
  }
}

void Simulator::write_off() {
  // The loops run over copied ids, so they do not depend on the lists staying unchanged while
  // cancel_order works on them.
  for (const OrderId& id : ids_of(pending_)) cancel_order(id, Cause::liquidated);
  for (const OrderId& id : ids_of(open_)) cancel_order(id, Cause::liquidated);
  // Taken before debts and balances are wiped, since nothing is left to measure afterwards. Assets
  // of 900 against 1000 owed give a shortfall of 100; a NaN gap gives 0.
  const double gap = state_.total_liabilities - state_.assets();
  const double shortfall = gap > 0.0 ? gap : 0.0;
  state_.liabilities.clear();
  // The asset entries stay in the map with empty holdings.
  for (auto& [asset, holding] : state_.balances) holding = Holding{};
  // From here on work_step skips interest, margin calls and liquidation, and apply_actions drops
  // what comes in.
  state_.bankruptcy = Bankruptcy{shortfall, state_.timestamp};
  state_.margin_call = false;
  state_.revalue();
  kSimLog.warn("algorithm {} is bankrupt; {} of {} written off and the account frozen.", Id{instance_},
            Num{shortfall}, Id{config_.primary_quote_asset});
  push_account_event(AccountEventKind::bankruptcy, shortfall, config_.primary_quote_asset, std::nullopt);
}

Simulator::Status Simulator::apply_actions() {
  if (actions_.empty()) return {};
  std::vector<Action> queue;
  // The batch leaves actions_ before any of it runs, so neither an error nor a bankruptcy lets it
  // run again in the next step.
  queue.swap(actions_);
  if (queue.empty()) return {};
  if (state_.bankruptcy) {
    kSimLog.warn("{} action(s) from algorithm {} dropped; the account is bankrupt.", queue.size(),
              Id{instance_});
    return {};
  }
  // Actions run in the order given, so a cancel can name an order submitted earlier in the batch.
  // A foreign initiator stops the loop: what ran before it stands, and the rest is lost.
  for (Action& action : queue) {
    if (action.initiator() != instance_) {
      kSimLog.error("received action from unknown algorithm instance {}. Known instance is {}.",
                 Id{action.initiator()}, Id{instance_});
      return std::unexpected(ExecutionContextError::execution("Action from unknown algorithm instance."));
    }
    if (auto* submission = std::get_if<Action::SubmitOrder>(&action.value)) {
      submit(std::move(submission->order));
    } else if (auto* cancel = std::get_if<Action::CancelOrder>(&action.value)) {
      cancel_order(cancel->order_id, Cause::cancel_requested);
    } else if (auto* close = std::get_if<Action::CloseOrder>(&action.value)) {
      close_order(close->order_id);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Views, save and restore.

std::vector<Order> Simulator::open_orders(const AlgorithmInstanceId& instance) const {
  std::vector<Order> out;
  if (instance != instance_) {
    kSimLog.error("open orders requested for unknown algorithm instance {}. Known instance is {}.",
               InstanceDebug{instance}, InstanceDebug{instance_});
    return out;
  }
  // Pending orders come before open ones, the same order refill_live_view uses.
  out.reserve(pending_.size() + open_.size());
  for (const Order* o : pending_) out.push_back(*o);
  for (const Order* o : open_) out.push_back(*o);
  return out;
}

// Fills a view that is kept between calls and returns a reference to it, so the next call
// overwrites what the caller sees. The recorded book version tells whether the copies still match
// the book.
const std::vector<Order>& Simulator::refill_live_view(const AlgorithmInstanceId& instance) {
  if (instance != instance_) {
    kSimLog.error("open orders requested for unknown algorithm instance {}. Known instance is {}.",
               InstanceDebug{instance}, InstanceDebug{instance_});
    live_view_.clear();
    // With no version recorded, the emptied view cannot pass for a current one.
    live_view_version_.reset();
    return live_view_;
  }
  live_view_version_ = book_version_;
  // Assigning over the previous copies keeps their storage (fills, dependants).
  const std::size_t count = pending_.size() + open_.size();
  // Only surplus entries are dropped; a longer list grows by push_back below.
  if (live_view_.size() > count) live_view_.resize(count);
  std::size_t at = 0;
  for (const auto* list : {&pending_, &open_}) {
    for (const Order* o : *list) {
      if (at < live_view_.size()) {
        live_view_[at] = *o;
      } else {
        live_view_.push_back(*o);
      }
      ++at;
    }
  }
  return live_view_;
}

sdk::quant::AccountView Simulator::account_view(const AlgorithmInstanceId& instance) const {
  // One view built in place whatever the answer (the empty view for another instance).
  sdk::quant::AccountView view;
  if (instance != instance_) {
    refuse_view(instance);
    return view;
  }
  // Debts are shown even when the account has no margin rules.
  if (config_.margin || !state_.liabilities.empty()) fill_margin_view(view);
  fill_totals(view);
  return view;
}

// Gives the same answer as account_view but in a member that the next call overwrites; a caller
// that needs it longer must copy it.
const sdk::quant::AccountView& Simulator::refill_account_view(const AlgorithmInstanceId& instance) {
  sdk::quant::AccountView& view = account_view_;
  if (instance != instance_) {
    refuse_view(instance);
    view = sdk::quant::AccountView::empty();
    return view;
  }
  // As account_view builds it, each part assigned over the last call's (which keeps storage).
  if (config_.margin) {
    const MarginConfig& m = *config_.margin;
    if (!view.terms) view.terms.emplace();
    view.terms->leverage_levels = m.leverage_levels;
    view.terms->margin_call_level = m.margin_call_level;
    view.terms->normal_level = m.normal_level;
    view.terms->liquidation_level = m.liquidation_level;
  } else {
    view.terms.reset();
  }
  // account_view starts from a new view, so the holdings are emptied here to give fill_totals the
  // same start.
  view.holdings.clear();
  // The debts with something owed, in place when they are the same assets as last time.
  auto kept = view.borrowings.begin();
  bool same_assets = true;
  for (const auto& [asset, liability] : state_.liabilities) {
    if (!(liability.borrowed + liability.interest > 0.0)) continue;
    if (kept == view.borrowings.end() || kept->first != asset) {
      same_assets = false;
      break;
    }
    // Equal keys in the same order let the amounts be overwritten without touching the map's
    // nodes.
    kept->second = liability;
    ++kept;
  }
  // The second test catches debts that have gone. If the view held A and B and only A is still
  // owed, the walk ends with kept at B and the map is rebuilt.
  if (!same_assets || kept != view.borrowings.end()) {
    view.borrowings.clear();
    for (const auto& [asset, liability] : state_.liabilities) {
      if (liability.borrowed + liability.interest > 0.0) view.borrowings.emplace(asset, liability);
    }
  }
  fill_totals(view);
  return view;
}

void Simulator::fill_margin_view(sdk::quant::AccountView& view) const {
  if (config_.margin) {
    view.terms = sdk::quant::MarginTerms{config_.margin->leverage_levels, config_.margin->margin_call_level,
                                    config_.margin->normal_level, config_.margin->liquidation_level};
  }
  // emplace does not replace an existing key, so this relies on the view arriving without
  // borrowings.
  for (const auto& [asset, liability] : state_.liabilities) {
    if (liability.borrowed + liability.interest > 0.0) view.borrowings.emplace(asset, liability);
  }
}

void Simulator::refuse_view(const AlgorithmInstanceId& instance) const {
  kSimLog.error("account view requested for unknown algorithm instance {}. Known instance is {}.",
             InstanceDebug{instance}, InstanceDebug{instance_});
}

// The work lists are saved as order ids, because their pointers mean nothing outside this object.
// Slots, bars and the order indices are left out, since restore_state and the next step build them
// again.
std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> Simulator::save_state() const {
  SimulatedBrokerSnapshot s;
  s.state = state_;
  for (std::size_t i = 0; i < orders_.size(); ++i) s.orders.emplace(orders_.key(i), orders_.copy(i));
  s.pending = ids_of(pending_);
  s.open = ids_of(open_);
  for (const auto& [key, reservation] : reservations_) s.reservations.push_back({key, reservation});
  s.actions = actions_;
  s.rng = rng_;
  s.positions = positions_;
  s.steps = steps_;
  s.liquidating.assign(liquidating_.begin(), liquidating_.end());
  std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> out;
  out.emplace(instance_, std::move(s));
  return out;
}

// Needs an initialized simulator, as the snapshot is checked against its instance, tickers and
// configuration. All refusals come before state_ is replaced, so a failed restore leaves the
// running account untouched.
Simulator::Status Simulator::restore_state(std::map<AlgorithmInstanceId, SimulatedBrokerSnapshot> states) {
  const auto refuse = [](std::string text) -> Status {
    return std::unexpected(ExecutionContextError::initialization(std::move(text)));
  };
  auto own = states.find(instance_);
  if (own == states.end()) {
    kSimLog.error("no state to restore for algorithm instance {}.", InstanceDebug{instance_});
    return refuse(fmt::format("No broker state to restore for algorithm instance {}.", InstanceDebug{instance_}));
  }
  SimulatedBrokerSnapshot snapshot = std::move(own->second);
  states.erase(own);
  // Once the own entry is out, anything left belongs to an instance this simulator does not run,
  // and the whole restore is refused rather than that part ignored.
  if (!states.empty()) {
    const AlgorithmInstanceId other = states.begin()->first;
    kSimLog.error("state to restore for unknown algorithm instance {}.", InstanceDebug{other});
    return refuse(fmt::format("Broker state to restore names algorithm instance {}, which this simulator does not run.",
                              InstanceDebug{other}));
  }
  // A snapshot of an account with another reporting asset, other assets or another margin
  // setting would go on under rules it was not made for.
  const SimulatedBrokerState& saved = snapshot.state;
  const auto mismatch = [&](std::string what) -> Status {
    std::string text = fmt::format("Broker state to restore for algorithm instance {} does not match the configuration: {}",
                                   InstanceDebug{instance_}, what);
    kSimLog.error("{}", text);
    return refuse(std::move(text));
  };
  if (saved.quote_asset != config_.primary_quote_asset) {
    return mismatch(fmt::format("it is valued in {}, the configuration in {}.", Id{saved.quote_asset},
                                Id{config_.primary_quote_asset}));
  }
  if (saved.margin_account != config_.margin.has_value()) {
    return mismatch(saved.margin_account ? std::string("it is a margin account, the configuration has no margin rules.")
                                         : std::string("it is a spot account, the configuration has margin rules."));
  }
  const auto known_asset = [&](const AssetId& asset) {
    if (config_.initial_holdings.contains(asset)) return true;
    return std::any_of(tickers_.begin(), tickers_.end(),
                       [&](const auto& t) { return t.second.base == asset || t.second.quote == asset; });
  };
  for (const auto& [asset, holding] : saved.balances) {
    if (!known_asset(asset)) return mismatch(fmt::format("it holds {}, which no ticker of the run trades.", Id{asset}));
  }
  for (const auto& [asset, liability] : saved.liabilities) {
    if (!known_asset(asset)) return mismatch(fmt::format("it owes {}, which no ticker of the run trades.", Id{asset}));
  }

  state_ = std::move(snapshot.state);
  slots_state_ = nullptr;
  // The pairs are built again from the tickers of this run, not taken from the snapshot, and must
  // be in place before revalue.
  state_.clear_pairs();
  for (const auto& [id, ticker] : tickers_) state_.set_pair(id, AssetPair{ticker.base, ticker.quote});
  state_.revalue();
  // The order table is filled before relink runs, because the work lists will hold pointers into
  // it.
  orders_.clear();
  for (auto& [id, order] : snapshot.orders) orders_.insert_or_assign(id, std::move(order));
  // The work lists point into the order table; an id the table lacks cannot be worked.
  const auto relink = [&](const std::vector<OrderId>& ids, std::vector<Order*>& list) {
    list.clear();
    for (const OrderId& id : ids) {
      Order* order = orders_.find(id);
      if (order == nullptr) {
        kSimLog.error("order {} is on a work list but not in the orders map.", Id{id});
        // The missing id is logged and left out; the restore goes on with the others.
        continue;
      }
      list.push_back(order);
    }
  };
  relink(snapshot.pending, pending_);
  relink(snapshot.open, open_);
  reservations_.clear();
  for (auto& entry : snapshot.reservations) reservations_.insert_or_assign(entry.key, entry.reservation);
  actions_ = std::move(snapshot.actions);
  rng_ = snapshot.rng;
  positions_ = std::move(snapshot.positions);
  // The result is dropped on purpose: trips closed before the snapshot would otherwise be handed
  // out as if they had closed in this run.
  positions_.take_round_trips();
  steps_ = snapshot.steps;
  liquidating_ = std::set<OrderId>(snapshot.liquidating.begin(), snapshot.liquidating.end());
  book_changed_ = false;
  yielding_.clear();
  unpriced_seeds_ = positions_.has_unpriced_seeds();
  rebuild_indices();
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    // Status decides here, not the work lists, so a live order missing from both lists is still
    // kept from retirement.
    if (!live(orders_.order(i))) orders_.retire(orders_.key(i));
  }
  kSimLog.info("restored {} order(s) for algorithm {}, {} live and {} action(s) still to process.",
            orders_.size(), Id{instance_}, pending_.size() + open_.size(), actions_.size());
  return {};
}

// Builds one slot and one bar per ticker, in the order of tickers_. The candle walk in step needs
// that order to ascend.
void Simulator::link_slots() {
  slots_.clear();
  slots_.reserve(tickers_.size());
  for (const auto& [id, ticker] : tickers_) slots_.push_back(state_.candle_slot(id));
  // The remembered address tells step that the slots belong to this object's state_; in a copied
  // or moved simulator it would differ and the slots would be linked again.
  slots_state_ = &state_;
  // Bars are taken in only after the slots are linked, at the start of a step.
  slot_bars_.assign(slots_.size(), SlotBar{});
}

void Simulator::rebuild_indices() {
  // The new version makes views and other data taken from the earlier book count as out of date.
  ++book_version_;
  group_members_.clear();
  children_.clear();
  // Ids in ascending order, so the indices depend neither on the map's iteration order nor on
  // the machine's stamps of the orders.
  std::vector<const Order*> all;
  all.reserve(orders_.size());
  for (std::size_t i = 0; i < orders_.size(); ++i) all.push_back(&orders_.order(i));
  std::sort(all.begin(), all.end(), [](const Order* a, const Order* b) { return a->id < b->id; });
  for (const Order* order : all) {
    // An order can be in both indices, as a group member and as the child of its parent.
    if (order->oco_group) group_members_[*order->oco_group].push_back(order->id);
    if (order->parent_id) children_[*order->parent_id].push_back(order->id);
  }
}

// ---------------------------------------------------------------------------------------------
// Records.

std::vector<TaggedFill> Simulator::tag_fills() {
  std::vector<TaggedFill> out;
  out.reserve(fill_reports_.size());
  for (FillReport& fill : fill_reports_) out.push_back(TaggedFill{instance_, std::move(fill)});
  // The reports were moved out, so the list is emptied and a second call returns nothing until new
  // fills arrive.
  fill_reports_.clear();
  return out;
}

const Order* Simulator::find_order(const OrderId& id) const {
  return orders_.find(id);
}

// ---------------------------------------------------------------------------------------------
// Draws.

std::uint64_t Simulator::next_u64() {
  // This is SplitMix64: the state moves by a fixed odd step and the lines below scramble a copy of
  // it. rng_ is therefore the whole generator, and saving that one number is enough to continue
  // the sequence.
  rng_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = rng_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Gives a number from 0 to n - 1, or 0 when n is 0, and uses one or two outputs. With n = 6 and
// upper bits 0x80000000 the product is 0x300000000, so the result is 3 and the low word 0.
std::uint32_t Simulator::draw_below(std::uint32_t n) {
  // The upper 32 bits of an output times n; a second output corrects the bias when the low
  // word falls within n of overflow.
  const std::uint64_t x = next_u64() >> 32;
  const std::uint64_t m = x * n;
  std::uint32_t result = static_cast<std::uint32_t>(m >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(m);
  if (low > 0xFFFFFFFFu - n + 1u) {
    const std::uint64_t y = next_u64() >> 32;
    // The second output extends the fraction by 32 more bits; only if the sum passes 32 bits does
    // the result go up by one. It cannot reach n, because the largest product leaves too little
    // room for a carry.
    const std::uint64_t carry = static_cast<std::uint64_t>(low) + ((y * n) >> 32);
    if (carry >> 32) ++result;
  }
  return result;
}

// A version 5 UUID is a hash of its namespace and text, so a rerun with the same history gives the
// same ids. k separates ids of one kind and reference made while the order and step counts stand
// still.
OrderId Simulator::derived_id(std::string_view kind, const Uuid& ref, std::size_t k) const {
  return Uuid::v5(instance_, fmt::format("{}/{}/{}/{}/{}", kind, Id{ref}, orders_.size(), steps_, k));
}

std::vector<OrderId> Simulator::ids_of(const std::vector<Order*>& orders) {
  std::vector<OrderId> ids;
  ids.reserve(orders.size());
  for (const Order* o : orders) ids.push_back(o->id);
  return ids;
}

// Any status other than these three counts as ended, including one added later.
bool Simulator::live(const Order& order) const {
  return order.status == sdk::quant::OrderStatus::pending || order.status == sdk::quant::OrderStatus::open ||
         order.status == sdk::quant::OrderStatus::partially_filled;
}

}  // namespace qv::engine::core::broker
