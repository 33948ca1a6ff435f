// The multi-account simulator and the broker front of a run.
#include "quarvelline/engine/core/broker/broker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log_text.h"

namespace qv::engine::core::broker {

// Replaces all accounts with one simulator per instance, each given the same settings, tickers,
// seed, start time and clock. A failure part-way keeps the accounts made so far, so the caller has
// to treat the broker as not initialized.
MultiSimulator::Status MultiSimulator::initialize(const BrokerConfig& config, const std::vector<sdk::market::Ticker>& tickers,
                                                  const std::vector<AlgorithmInstanceId>& instances, std::uint64_t seed,
                                                  Instant now, std::shared_ptr<const Clock> clock) {
  kLog.info("Initializing MultiSimulator with {} algorithms", instances.size());
  simulators_.clear();
  // The lookup tables point into `simulators_`, so they are rebuilt right after the clear; the
  // early return below would otherwise leave them pointing at destroyed accounts.
  index_accounts();
  if (!config.is_multi()) {
    kLog.error("MultiSimulator received Simulated config");
    return std::unexpected(ExecutionContextError::initialization("MultiSimulator requires MultiSimulated config"));
  }
  config_ = config.settings();
  for (const AlgorithmInstanceId& id : instances) {
    kLog.info("Initializing simulator for algorithm {}", Id{id});
    // The account is set up before it is stored, so one that fails never enters the map. An
    // instance id given twice ends up with one account, the later one.
    Simulator account;
    if (auto s = account.initialize(BrokerConfig::simulated(config_), tickers, {id}, seed, now, clock); !s) {
      index_accounts();
      return s;
    }
    simulators_.insert_or_assign(id, std::move(account));
  }
  index_accounts();
  return {};
}

// Rebuilds the flat tables over the accounts and has to run after any change to `simulators_`.
// Both tables follow the map's id order, which the binary search in `account_of` and the order of
// the states returned by `advance` depend on.
void MultiSimulator::index_accounts() {
  places_.clear();
  states_.clear();
  for (auto& [id, account] : simulators_) {
    places_.push_back(Place{id, &account});
    states_.push_back(&account.state());
  }
  // The old position may lie beyond the end of a shorter table, and `account_of` reads it without
  // a range check.
  cursor_ = 0;
}

// Tries the last account found, then the one after it, and only then searches. Callers that go
// through the instances in id order thus hit at once, including the wrap: with three accounts and
// the cursor at 2, the next place is 0. An unknown id gives null and leaves the cursor alone.
Simulator* MultiSimulator::account_of(const AlgorithmInstanceId& instance) {
  const std::size_t n = places_.size();
  if (n == 0) return nullptr;
  if (places_[cursor_].id == instance) return places_[cursor_].account;
  const std::size_t next = cursor_ + 1 == n ? 0 : cursor_ + 1;
  if (places_[next].id == instance) {
    cursor_ = next;
    return places_[next].account;
  }
  auto it = std::lower_bound(places_.begin(), places_.end(), instance,
                             [](const Place& place, const AlgorithmInstanceId& id) { return place.id < id; });
  // lower_bound stops at the first id that isn't smaller, which can be a different instance, so
  // the id is checked again.
  if (it == places_.end() || it->id != instance) return nullptr;
  cursor_ = static_cast<std::size_t>(it - places_.begin());
  return it->account;
}

// Steps the accounts in id order and copies each state out, so the result stays valid after later
// steps; `advance` does the same without the copies. The first error ends the loop with the
// earlier accounts already stepped, and nothing is rolled back.
Result<std::vector<SimulatedBrokerState>, ExecutionContextError> MultiSimulator::update(const CandleMap& candles) {
  std::vector<SimulatedBrokerState> out;
  out.reserve(places_.size());
  for (const Place& place : places_) {
    if (auto s = place.account->step(candles); !s) return std::unexpected(std::move(s.error()));
    out.push_back(place.account->state());
  }
  return out;
}

// Returns a view over `states_`, whose pointers lead to the accounts' own states. It goes stale
// when the accounts are stepped again or indexed anew, so copy whatever must last longer.
Result<StepStates, ExecutionContextError> MultiSimulator::advance(const CandleMap& candles) {
  for (const Place& place : places_) {
    if (auto s = place.account->step(candles); !s) return std::unexpected(std::move(s.error()));
  }
  return StepStates(std::span<const SimulatedBrokerState* const>(states_));
}

// Same contract as the overload above, errors included, for candles given as `TickerCandles`.
Result<StepStates, ExecutionContextError> MultiSimulator::advance(TickerCandles candles) {
  for (const Place& place : places_) {
    if (auto s = place.account->step(candles); !s) return std::unexpected(std::move(s.error()));
  }
  return StepStates(std::span<const SimulatedBrokerState* const>(states_));
}

// Every account is called on each path, with an empty list when it has no actions. Actions whose
// initiator has no account here reach nobody, and no error is logged.
void MultiSimulator::handle_actions(std::vector<Action> actions) {
  // Most steps' actions come from one instance: its account takes the list whole.
  if (!actions.empty()) {
    // A copy, because `actions` is moved away inside the loop while the id is still being
    // compared.
    const AlgorithmInstanceId initiator = actions.front().initiator();
    const bool one = std::all_of(actions.begin() + 1, actions.end(),
                                 [&](const Action& action) { return action.initiator() == initiator; });
    if (one) {
      for (const Place& place : places_) {
        // Only the matching account evaluates the move, and ids are unique among the places, so
        // the list is handed over once.
        place.account->handle_actions(place.id == initiator ? std::move(actions) : std::vector<Action>{});
      }
      return;
    }
  }
  for (const Place& place : places_) {
    // Each action goes to one account: moved there (its initiator stays readable).
    std::vector<Action> own;
    // The scan keeps the order of each instance's actions: from A1, B1, A2, account A gets A1 then
    // A2, and B gets B1.
    for (Action& action : actions) {
      if (action.initiator() == place.id) own.push_back(std::move(action));
    }
    place.account->handle_actions(std::move(own));
  }
}

// Searches the map because `account_of` moves the cursor and so can't be used from a const method.
// Unknown ids are logged and give an empty list.
std::vector<Order> MultiSimulator::open_orders(const AlgorithmInstanceId& instance) const {
  auto it = simulators_.find(instance);
  if (it == simulators_.end()) {
    kLog.error("MultiSimulator: open orders requested for unknown algorithm instance {}.", InstanceDebug{instance});
    return {};
  }
  return it->second.open_orders(instance);
}

// The variant without a copy returns a reference, so the empty answer for an unknown id has to
// live in a member, not in a local. That member is shared by all unknown ids.
const std::vector<Order>& MultiSimulator::live_orders(const AlgorithmInstanceId& instance) {
  Simulator* account = account_of(instance);
  if (account == nullptr) {
    kLog.error("MultiSimulator: open orders requested for unknown algorithm instance {}.", InstanceDebug{instance});
    no_orders_.clear();
    return no_orders_;
  }
  return account->live_orders(instance);
}

sdk::quant::AccountView MultiSimulator::account_view(const AlgorithmInstanceId& instance) const {
  auto it = simulators_.find(instance);
  if (it == simulators_.end()) {
    kLog.error("MultiSimulator: account view requested for unknown algorithm instance {}.", InstanceDebug{instance});
    return sdk::quant::AccountView::empty();
  }
  return it->second.account_view(instance);
}

// As in `live_orders`, a member backs the reference returned for an unknown id. It is set to the
// empty view again on each such call.
const sdk::quant::AccountView& MultiSimulator::current_account_view(const AlgorithmInstanceId& instance) {
  Simulator* account = account_of(instance);
  if (account == nullptr) {
    kLog.error("MultiSimulator: account view requested for unknown algorithm instance {}.", InstanceDebug{instance});
    no_view_ = sdk::quant::AccountView::empty();
    return no_view_;
  }
  return account->current_account_view(instance);
}

bool MultiSimulator::has_records() const {
  for (const Place& place : places_) {
    if (place.account->has_records()) return true;
  }
  return false;
}

// Merges the accounts' snapshots into one map keyed by the ids they were saved under, the form
// `restore_state` takes apart again.
Snapshots MultiSimulator::save_state() const {
  Snapshots out;
  for (const auto& [id, account] : simulators_) {
    for (auto& [saved_id, snapshot] : account.save_state()) out.insert_or_assign(saved_id, std::move(snapshot));
  }
  return out;
}

// Expects exactly one snapshot for each account: a missing one and a surplus one are both errors.
// Accounts are restored one by one without rollback, so after an error some may already hold their
// restored state.
MultiSimulator::Status MultiSimulator::restore_state(Snapshots states) {
  for (auto& [id, account] : simulators_) {
    auto own = states.find(id);
    if (own == states.end()) {
      kLog.error("MultiSimulator: no state to restore for algorithm instance {}.", InstanceDebug{id});
      return std::unexpected(ExecutionContextError::initialization(
          fmt::format("No broker state to restore for algorithm instance {}.", InstanceDebug{id})));
    }
    Snapshots one;
    // Extracting moves the map node across without copying the snapshot, and removes it from
    // `states`, so whatever remains after the loop belongs to no account.
    one.insert(states.extract(own));
    if (auto s = account.restore_state(std::move(one)); !s) return s;
  }
  // With accounts A and B and snapshots for A, B and C, both accounts are restored first and the
  // call then fails, naming C.
  if (!states.empty()) {
    const AlgorithmInstanceId other = states.begin()->first;
    kLog.error("MultiSimulator: state to restore for unknown algorithm instance {}.", InstanceDebug{other});
    return std::unexpected(ExecutionContextError::initialization(fmt::format(
        "Broker state to restore names algorithm instance {}, which this broker does not run.", InstanceDebug{other})));
  }
  return {};
}

namespace {
// Joins one list per account in id order, so the result isn't sorted by time across accounts. The
// first non-empty list is taken over whole and later ones are moved onto its end: lists of 0, 3
// and 2 items move only the last two. T must be named by the caller, as it can't be deduced.
template <class T, class Place, class Take>
std::vector<T> gather(const std::vector<Place>& accounts, Take take) {
  std::vector<T> out;
  for (const Place& place : accounts) {
    auto part = take(*place.account);
    if (out.empty()) {
      out = std::move(part);
    } else {
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  }
  return out;
}
}  // namespace

// The lambda takes a mutable Simulator because taking the records changes the account. The three
// methods below work the same way for their own kinds.
std::vector<OrderEvent> MultiSimulator::take_order_events() {
  return gather<OrderEvent>(places_, [](Simulator& s) { return s.take_order_events(); });
}
std::vector<AccountEvent> MultiSimulator::take_account_events() {
  return gather<AccountEvent>(places_, [](Simulator& s) { return s.take_account_events(); });
}
std::vector<RoundTrip> MultiSimulator::take_round_trips() {
  return gather<RoundTrip>(places_, [](Simulator& s) { return s.take_round_trips(); });
}
std::vector<TaggedFill> MultiSimulator::take_fills() {
  return gather<TaggedFill>(places_, [](Simulator& s) { return s.take_fills(); });
}

// All accounts write to the same vector in turn, so an account's drain has to append to `out`; one
// that replaced the contents would lose the records of the accounts before it.
void MultiSimulator::drain_order_events(std::vector<OrderEvent>& out) {
  for (const Place& place : places_) place.account->drain_order_events(out);
}
void MultiSimulator::drain_account_events(std::vector<AccountEvent>& out) {
  for (const Place& place : places_) place.account->drain_account_events(out);
}
void MultiSimulator::drain_round_trips(std::vector<RoundTrip>& out) {
  for (const Place& place : places_) place.account->drain_round_trips(out);
}
void MultiSimulator::drain_fills(std::vector<TaggedFill>& out) {
  for (const Place& place : places_) place.account->drain_fills(out);
}

// ---------------------------------------------------------------------------------------------

BrokerAdapter create_broker(const BrokerConfig& config) {
  // The config fixes which simulator the adapter holds. Accounts are only created by `initialize`,
  // which must come next and, for a multi broker, needs a multi config again or it is refused.
  if (config.is_multi()) {
    kLog.info("Creating MultiSimulated Broker from config");
    return BrokerAdapter(MultiSimulator(config.settings()));
  }
  kLog.info("Creating Simulated Broker from config");
  return BrokerAdapter(Simulator(config.settings()));
}

// Sets up whichever simulator the adapter already holds; a config of the other kind doesn't switch
// it.
BrokerAdapter::Status BrokerAdapter::initialize(const BrokerConfig& config, std::vector<sdk::market::Ticker> tickers,
                                                std::vector<AlgorithmInstanceId> instances, std::uint64_t seed,
                                                Instant now, std::shared_ptr<const Clock> clock) {
  return std::visit(
      [&](auto& b) -> Status {
        // Decided at compile time for each alternative. The single simulator is handed the lists
        // by move, while the multi one only reads them, since it passes the tickers on to every
        // account.
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Simulator>) {
          return b.initialize(config, std::move(tickers), std::move(instances), seed, now, std::move(clock));
        } else {
          return b.initialize(config, tickers, instances, seed, now, std::move(clock));
        }
      },
      broker_);
}

// std::visit runs the lambda for one alternative only, so moving the captured argument inside it
// happens once.
BrokerAdapter::Status BrokerAdapter::restore_state(Snapshots states) {
  return std::visit([&](auto& b) { return b.restore_state(std::move(states)); }, broker_);
}

Result<std::vector<SimulatedBrokerState>, ExecutionContextError> BrokerAdapter::update(const CandleMap& candles) {
  return std::visit([&](auto& b) { return b.update(candles); }, broker_);
}

// Only for an adapter that holds a MultiSimulator: get_if gives null for the single simulator, and
// the result is dereferenced without a check. `update` works for both kinds.
Result<StepStates, ExecutionContextError> BrokerAdapter::advance_accounts(const CandleMap& candles) {
  return std::get_if<MultiSimulator>(&broker_)->advance(candles);
}

Result<StepStates, ExecutionContextError> BrokerAdapter::advance_accounts(TickerCandles candles) {
  return std::get_if<MultiSimulator>(&broker_)->advance(candles);
}

// For several accounts the list is returned only if all of them have the same tickers in the same
// order; [X, Y] against [Y, X] gives an empty list. Empty thus means either no accounts or no
// common list, and callers can't tell which.
std::vector<TickerId> BrokerAdapter::ticker_ids() const {
  if (const Simulator* single = std::get_if<Simulator>(&broker_)) return single->ticker_ids();
  const auto& accounts = std::get<MultiSimulator>(broker_).simulators();
  if (accounts.empty()) return {};
  std::vector<TickerId> ids = accounts.begin()->second.ticker_ids();
  for (const auto& [id, account] : accounts) {
    if (account.ticker_ids() != ids) return {};
  }
  return ids;
}

// The take and drain methods forward to the simulator held, so a caller handles one account or
// many in the same way.
std::vector<RoundTrip> BrokerAdapter::take_round_trips() {
  return std::visit([](auto& b) { return b.take_round_trips(); }, broker_);
}
std::vector<OrderEvent> BrokerAdapter::take_order_events() {
  return std::visit([](auto& b) { return b.take_order_events(); }, broker_);
}
std::vector<AccountEvent> BrokerAdapter::take_account_events() {
  return std::visit([](auto& b) { return b.take_account_events(); }, broker_);
}
std::vector<TaggedFill> BrokerAdapter::take_fills() {
  return std::visit([](auto& b) { return b.take_fills(); }, broker_);
}
void BrokerAdapter::drain_round_trips(std::vector<RoundTrip>& out) {
  std::visit([&](auto& b) { b.drain_round_trips(out); }, broker_);
}
void BrokerAdapter::drain_order_events(std::vector<OrderEvent>& out) {
  std::visit([&](auto& b) { b.drain_order_events(out); }, broker_);
}
void BrokerAdapter::drain_account_events(std::vector<AccountEvent>& out) {
  std::visit([&](auto& b) { b.drain_account_events(out); }, broker_);
}
void BrokerAdapter::drain_fills(std::vector<TaggedFill>& out) {
  std::visit([&](auto& b) { b.drain_fills(out); }, broker_);
}
std::vector<Order> BrokerAdapter::open_orders(const AlgorithmInstanceId& instance) const {
  return std::visit([&](const auto& b) { return b.open_orders(instance); }, broker_);
}
// The lambda names its reference return type because plain deduction would return a copy, and the
// method would then hand out a reference to a destroyed temporary. `current_account_view` needs it
// for the same reason.
const std::vector<Order>& BrokerAdapter::live_orders(const AlgorithmInstanceId& instance) {
  return std::visit([&](auto& b) -> const std::vector<Order>& { return b.live_orders(instance); }, broker_);
}
sdk::quant::AccountView BrokerAdapter::account_view(const AlgorithmInstanceId& instance) const {
  return std::visit([&](const auto& b) { return b.account_view(instance); }, broker_);
}
const sdk::quant::AccountView& BrokerAdapter::current_account_view(const AlgorithmInstanceId& instance) {
  return std::visit([&](auto& b) -> const sdk::quant::AccountView& { return b.current_account_view(instance); }, broker_);
}
// A single simulator is returned for any id, without comparing it; only the multi broker answers
// null for an unknown instance.
Simulator* BrokerAdapter::account_of(const AlgorithmInstanceId& instance) {
  if (auto* single = std::get_if<Simulator>(&broker_)) return single;
  return std::get<MultiSimulator>(broker_).account_of(instance);
}
void BrokerAdapter::handle_actions(std::vector<Action> actions) {
  std::visit([&](auto& b) { b.handle_actions(std::move(actions)); }, broker_);
}
Snapshots BrokerAdapter::save_state() const {
  return std::visit([](const auto& b) { return b.save_state(); }, broker_);
}

}  // namespace qv::engine::core::broker
