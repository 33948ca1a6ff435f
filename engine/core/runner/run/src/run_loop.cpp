#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/engine/core/runner/run/live_json.h"
#include "run.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

namespace {
std::int64_t unix_ms(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

[[gnu::cold, gnu::noinline]] RunnerError no_state_of(const AlgorithmInstanceId& id) {
  return RunnerError::validation(fmt::format("No broker state found for algorithm {}.", id.to_string()));
}

[[gnu::cold, gnu::noinline]] RunnerError no_source(const Uuid& source) {
  return RunnerError::validation(fmt::format("Data source with id {} not found.", source.to_string()));
}
}  // namespace

boost::asio::awaitable<Status<RunnerError>> Run::step_one_by_one(bool& cancelled, bool& paused) {
  if (pacing_) co_return co_await step_live(cancelled, paused);
  // A backtest suspends only to offer its pool worker and to refill a source: its steps in
  // between run in a plain call, out of the coroutine's frame.
  Resume from = Resume::first;
  for (;;) {
    auto ready = step_ready(from, cancelled, paused);
    if (!ready) co_return std::unexpected(ready.error());
    if (*ready == Ready::ended) break;
    if (*ready == Ready::turn) {
      co_await offer_turn();
      from = Resume::turned;
      continue;
    }
    if (auto collected = co_await feed_.collect(false, prefix_); !collected) {
      co_return std::unexpected(collected.error());
    }
    from = Resume::refilled;
  }
  co_return Status<RunnerError>{};
}

Result<Run::Ready, RunnerError> Run::step_ready(Resume from, bool& cancelled, bool& paused) {
  Resume at = from;
  for (;;) {
    // Between two steps: progress (none before the first), the worker's turn, the control,
    // the sources; a call resumes where the one before it left off.
    if (at == Resume::next) note_progress();
    if ((at == Resume::next || at == Resume::first) && turn_due()) return Ready::turn;
    if (at != Resume::refilled) {
      if (!control_.unchanged_running() && stop_asked(cancelled, paused)) return Ready::ended;
      if (!feed_.collect_ready(false)) return Ready::refill;
    }
    at = Resume::next;
    if (feed_.pending() == 0) {
      kExec.info("{}: Every data source is exhausted. Stopping the run.", prefix_);
      return Ready::ended;
    }
    ++ctx_.steps_completed;
    feed_.consume(feed_.earliest_open(), false, ctx_.latest_candles);
    auto states = broker_places_ ? broker_->advance(feed_.chosen()) : broker_->advance(feed_.step_candles());
    if (!states) [[unlikely]] {
      kExec.error("{}: Broker update failed: {}", prefix_, states.error().debug());
      return std::unexpected(RunnerError::broker_adapter(states.error().message()));
    }
    // Most steps trade nothing and have nothing to hand on.
    if (fills_waiting_ != 0 || broker_->has_records()) drain_broker_records();
    auto decided = decide(*states);
    if (!decided) [[unlikely]] return std::unexpected(decided.error());
    if (!*decided) return Ready::ended;
    if (ctx_.steps_completed == next_checkpoint_) [[unlikely]] checkpoint_due(ctx_.steps_completed);
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::step_live(bool& cancelled, bool& paused) {
  bool publishing = false;  // the first step publishes nothing before its control check
  for (;;) {
    if (publishing) {
      if (step_event_) co_await publish_step();
      note_progress();
    }
    publishing = true;
    if (!control_.unchanged_running() && stop_asked(cancelled, paused)) break;
    if (!feed_.collect_ready(true)) {
      if (auto collected = co_await feed_.collect(true, prefix_); !collected) {
        co_return std::unexpected(collected.error());
      }
    }
    std::optional<Instant> step_open;
    std::int64_t step_time_ms = 0;
    if (feed_.pending() == 0) {
      if (!ticked_) {
        // Nothing arrived: sleep to 2 s past the next bucket start, then look again.
        co_await write_parts_if_due();
        if (auto waited = co_await wait_for_tick(); !waited) co_return std::unexpected(waited.error());
        publishing = false;
        continue;
      }
      // Nothing arrived by the bucket either: a step without candles, stamped with its start.
      step_time_ms = last_tick_ms_;
    } else {
      step_open = feed_.earliest_open();
      step_time_ms = unix_ms(*step_open);
    }
    ticked_ = false;
    ++ctx_.steps_completed;
    step_event_ = LiveStep{ctx_.run_id, step_time_ms, {}, {}};

    feed_.consume(step_open, true, ctx_.latest_candles);
    record_feeds();
    const broker::CandleMap& step_candles = feed_.step_candles();
    if (step_event_) step_event_->candles = step_candles;
    auto states = broker_->advance(step_candles);
    if (!states) {
      kExec.error("{}: Broker update failed: {}", prefix_, states.error().debug());
      co_return std::unexpected(RunnerError::broker_adapter(states.error().message()));
    }
    // Most steps trade nothing and have nothing to hand on.
    if (fills_waiting_ != 0 || broker_->has_records()) drain_broker_records();
    if (services_.live_history && (!live_orders_.empty() || !live_accounts_.empty())) co_await record_live_events();
    auto decided = decide(*states);
    if (!decided) co_return std::unexpected(decided.error());
    if (!*decided) {
      step_event_.reset();  // the last step of a bankrupt run is not shown
      break;
    }
  }
  co_return Status<RunnerError>{};
}

Run::FillList& Run::fill_list_of(const AlgorithmInstanceId& instance) {
  for (FillList& list : fill_lists_) {
    if (list.instance == instance) return list;
  }
  return fill_lists_.emplace_back(FillList{instance, {}});
}

void Run::drain_broker_records() {
  if (fills_waiting_ != 0) {
    for (FillList& list : fill_lists_) list.fills.clear();
    fills_waiting_ = 0;
  }
  if (!broker_->has_records()) return;  // most steps trade nothing
  broker_->drain_round_trips(trips_);
  for (const broker::RoundTrip& trip : trips_) {
    results_of(trip.algorithm).record_round_trip(records::ClosedTrip::of(trip));
  }
  trips_.clear();
  broker_->drain_order_events(order_events_);
  for (broker::OrderEvent& event : order_events_) {
    results_of(event.algorithm).record_order_event(event);
    if (step_event_) {
      snapshot_of(event.algorithm).orders.push_back(order_event_json(event));
      if (services_.live_history) live_orders_.push_back(event);
    }
    recorders_.journal(event.algorithm).orders.record(std::move(event));
  }
  order_events_.clear();
  broker_->drain_account_events(account_events_);
  for (broker::AccountEvent& event : account_events_) {
    results_of(event.algorithm).record_account_event(event);
    using Kind = broker::AccountEventKind;
    if (event.kind == Kind::margin_call || event.kind == Kind::margin_call_cleared || event.kind == Kind::liquidation ||
        event.kind == Kind::bankruptcy) {
      publish_body(RunEvent::Margin{event});
    }
    if (step_event_) {
      snapshot_of(event.algorithm).account_events.push_back(account_event_json(event));
      if (services_.live_history) live_accounts_.push_back(event);
    }
    recorders_.journal(event.algorithm).account.record(std::move(event));
  }
  account_events_.clear();
  FillList* list = nullptr;
  broker_->drain_fills(fills_);
  for (const broker::TaggedFill& tagged : fills_) {
    if (list == nullptr || list->instance != tagged.instance) list = &fill_list_of(tagged.instance);
    if (list->fills.empty()) ++fills_waiting_;
    const broker::FillReport& f = tagged.fill;
    list->fills.push_back(quant::algorithm::OrderFill{f.order_id, f.parent_id, f.ticker, f.side, f.price, f.quantity,
                                                      f.fee, f.fee_asset, f.timestamp});
  }
  fills_.clear();
  if (fills_waiting_ == 0) return;
  // An instance is handed its fills grouped by order (in the order of the ids' texts, which is
  // that of their bytes), then in time.
  for (FillList& waiting : fill_lists_) {
    if (waiting.fills.size() < 2) continue;  // the common case: one fill, nothing to order
    std::stable_sort(waiting.fills.begin(), waiting.fills.end(), [](const auto& a, const auto& b) {
      if (a.order_id != b.order_id) return a.order_id < b.order_id;
      return a.timestamp < b.timestamp;
    });
  }
}

void Run::plan_instances() {
  plans_.clear();
  const std::vector<CandleFeed::Slot>& slots = feed_.slots();
  for (auto& [id, instance] : ctx_.algorithms) {
    InstancePlan plan;
    plan.id = &id;
    plan.instance = &instance;
    for (const Uuid& source_id : instance.data_sources) {
      auto source = ctx_.data_sources.find(source_id);
      if (source == ctx_.data_sources.end()) {
        plan.missing = source_id;
        break;
      }
      // Every source of an instance is one of the run's; one that is not would give no candle.
      auto slot = std::find_if(slots.begin(), slots.end(), [&](const CandleFeed::Slot& s) { return s.id == source_id; });
      if (slot == slots.end()) continue;
      auto known = std::find(plan.tickers.begin(), plan.tickers.end(), source->second.ticker);
      plan.sources.emplace_back(static_cast<std::size_t>(slot - slots.begin()),
                                static_cast<std::size_t>(known - plan.tickers.begin()));
      if (known == plan.tickers.end()) plan.tickers.push_back(source->second.ticker);
    }
    plan.chosen.assign(plan.tickers.size(), nullptr);
    plan.account = broker_->account_of(id);
    // Every source of the run in the run's order: the instance's candles are the broker's.
    plan.every_source = !plan.missing && plan.sources.size() == slots.size();
    for (std::size_t k = 0; plan.every_source && k < plan.sources.size(); ++k) {
      plan.every_source = plan.sources[k].first == k;
    }
    plan.own_tickers = !plan.missing;
    for (std::size_t k = 0; plan.own_tickers && k < slots.size(); ++k) {
      const sdk::market::TickerId& ticker = feed_.tickers()[slots[k].ticker];
      const bool its_ticker = std::find(plan.tickers.begin(), plan.tickers.end(), ticker) != plan.tickers.end();
      const bool read = std::any_of(plan.sources.begin(), plan.sources.end(), [k](const auto& s) { return s.first == k; });
      plan.own_tickers = !its_ticker || read;
    }
    plans_.push_back(std::move(plan));
  }
}

void Run::plan_outputs(InstancePlan& plan) {
  plan.algorithm = plan.instance->algorithm.get();
  plan.outputs_set = plan.algorithm != nullptr ? plan.algorithm->outputs_set() : nullptr;
}

void Run::plan_step(InstancePlan& plan) {
  plan_outputs(plan);
  // An instance of every source takes the step's candles at the places of the run's tickers
  // when its type can; the step's map is made only while someone reads it.
  plan.on_places = broker_places_ && plan.every_source && plan.algorithm != nullptr &&
                   plan.instance->algorithm->bind_step_tickers(feed_.tickers());
  bool map_read = pacing_.has_value() || !broker_places_;
  for (const InstancePlan& other : plans_) map_read = map_read || (other.every_source && !other.on_places);
  feed_.want_map(map_read);
}

Run::StateSink& Run::new_sink(std::size_t place, const broker::SimulatedBrokerState& state) {
  if (place >= state_sinks_.size()) state_sinks_.resize(place + 1);
  StateSink& sink = state_sinks_[place];
  sink = StateSink{state.initiator, &recorders_.timeline(state.initiator), &results_of(state.initiator)};
  return sink;
}

bool Run::sample_states(broker::StepStates states) {
  // Every account is sampled, bankrupt or not.
  const std::size_t count = states.size();
  bool every_bankrupt = count != 0;
  for (std::size_t place = 0; place < count; ++place) {
    const broker::SimulatedBrokerState& state = states[place];
    StateSink& sink = sink_of(place, state);
    sink.timeline->record(state);
    // The results' figures follow from the sample alone and taking the same sample twice
    // changes nothing: a sample equal to the last one (an account at rest in its quote asset)
    // is not taken again. A bankrupt account's sample is always taken.
    const std::uint64_t figures[3] = {std::bit_cast<std::uint64_t>(state.net_worth.free_collateral),
                                      std::bit_cast<std::uint64_t>(state.net_worth.frozen_collateral),
                                      std::bit_cast<std::uint64_t>(state.total_liabilities)};
    const bool bankrupt = state.bankruptcy.has_value();
    every_bankrupt = every_bankrupt && bankrupt;
    if (!sink.sampled || bankrupt || sink.bankrupt || figures[0] != sink.figures[0] || figures[1] != sink.figures[1] ||
        figures[2] != sink.figures[2] || state.margin_account != sink.margin_account) {
      records::StateSample sample{state.net_worth, state.total_liabilities, state.margin_account, std::nullopt};
      if (bankrupt) sample.bankruptcy = records::Bankruptcy{state.bankruptcy->shortfall, state.bankruptcy->at};
      sink.results->record_state_sample(sample);
      sink.sampled = true;
      std::copy(std::begin(figures), std::end(figures), std::begin(sink.figures));
      sink.margin_account = state.margin_account;
      sink.bankrupt = bankrupt;
    }
    if (step_event_) show_account(state);
  }
  return every_bankrupt;
}

void Run::show_account(const broker::SimulatedBrokerState& state) {
  const double free = state.net_worth.free_collateral;
  const double frozen = state.net_worth.frozen_collateral;
  const double liabilities = state.total_liabilities;
  // The percent is measured against the saved baseline, else the first sample's holdings.
  auto base = percent_bases_.find(state.initiator);
  if (base == percent_bases_.end()) {
    std::optional<double> saved;
    if (recorders_.has_saved(state.initiator)) saved = recorders_.saved_baseline(state.initiator);
    base = percent_bases_.emplace(state.initiator, saved ? saved : std::optional<double>(free + frozen)).first;
  }
  AccountPoint point{free, frozen, free + frozen - liabilities, std::nullopt, liabilities, std::nullopt};
  if (base->second && std::isfinite(*base->second) && *base->second != 0.0) {
    point.percent = (point.total - *base->second) / *base->second * 100.0;
  }
  if (liabilities > 0.0 && std::isfinite((free + frozen) / liabilities)) {
    point.margin_level = (free + frozen) / liabilities;
  }
  snapshot_of(state.initiator).account = point;
}

void Run::note_all_bankrupt() {
  kExec.warn("{}: Every account is bankrupt. Stopping the run.", prefix_);
  publish(RunEvent::Update{"Every account is bankrupt; the run ends here."});
}

Result<bool, RunnerError> Run::decide(broker::StepStates states) {
  if (sample_states(states)) [[unlikely]] {
    note_all_bankrupt();
    return false;
  }
  // Kept from one step to the next (empty between two), so that a step without actions
  // destroys no list.
  std::vector<sdk::quant::Action>& step_actions = step_actions_;
  if (plans_.size() != ctx_.algorithms.size()) plan_instances();
  for (InstancePlan& plan : plans_) {
    if (auto decided = decide_instance(plan, states, step_actions); !decided) [[unlikely]] {
      step_actions.clear();
      return std::unexpected(decided.error());
    }
  }
  if (!step_actions.empty()) {
    broker_->handle_actions(std::move(step_actions));
    step_actions.clear();
  }
  return true;
}

Status<RunnerError> Run::decide_instance(InstancePlan& plan, broker::StepStates states,
                                         std::vector<sdk::quant::Action>& step_actions) {
  const AlgorithmInstanceId& id = *plan.id;
  AlgorithmInstance& instance = *plan.instance;
  std::size_t at = plan.state;
  if (at >= states.size() || states[at].initiator != id) {
    at = 0;
    while (at < states.size() && states[at].initiator != id) ++at;
    plan.state = at;
  }
  if (at == states.size()) [[unlikely]] return std::unexpected(no_state_of(id));
  const broker::SimulatedBrokerState* state = &states[at];
  if (state->bankruptcy) return {};
  if (plan.missing) [[unlikely]] return std::unexpected(no_source(*plan.missing));
  // An instance sees the candles of its own sources only: one reading daily candles is not
  // handed the hourly candle the broker works with. Of two own sources of one ticker the
  // finer candle wins, as for the broker.
  const quant::algorithm::Candles* own_candles = &feed_.step_candles();
  if (!plan.every_source) {
    std::fill(plan.chosen.begin(), plan.chosen.end(), nullptr);
    const std::vector<CandleFeed::Slot>& slots = feed_.slots();
    for (const auto& [slot, ticker] : plan.sources) {
      if (const sdk::quant::OHLC* taken = slots[slot].taken) choose(plan.chosen[ticker], *taken);
    }
    refill(instance_candles_, feed_.nodes(), std::span<const sdk::market::TickerId>(plan.tickers),
           std::span<const sdk::quant::OHLC* const>(plan.chosen), plan.places);
    own_candles = &instance_candles_.map;
  }
  const quant::algorithm::Candles& candles = *own_candles;
  if (plan.algorithm != instance.algorithm.get()) [[unlikely]] plan_step(plan);
  // The instance's orders and figures are asked of its account directly.
  broker::Simulator* account = plan.account;
  const std::vector<sdk::quant::Order>& open_orders = account != nullptr ? account->live_orders(id) : broker_->live_orders(id);
  if (fills_waiting_ != 0) {
    FillList& own = fill_list_of(id);
    if (!own.fills.empty()) {
      instance.algorithm->fills(own.fills);
      own.fills.clear();
      --fills_waiting_;
    }
  }
  const sdk::quant::AccountView& view =
      account != nullptr ? account->current_account_view(id) : broker_->current_account_view(id);
  StepActions returned([&] {
    return plan.on_places ? instance.algorithm->run_on(state->balances, open_orders, feed_.chosen(), view)
                          : instance.algorithm->run(state->balances, open_orders, candles, view);
  });
  quant::algorithm::Actions& actions = *returned;
  if (plan.journal == nullptr) plan.journal = &recorders_.journal(id);
  // Most steps decide nothing; what a live step shows is made apart, off the backtest's path.
  if (!actions.empty()) record_actions(id, actions, state->timestamp, *plan.journal);
  if (step_event_) show_indicators(id, instance);
  if (plan.results == nullptr) plan.results = &results_of(id);
  if (!actions.empty()) plan.results->record_decisions(actions.size());
  // The row is written from the set itself where the outputs are kept in one.
  const sdk::quant::indicators::IndicatorSet* set = plan.outputs_set;
  std::vector<double>& outputs = indicator_outputs_;
  if (set == nullptr) instance.algorithm->indicator_outputs_into(outputs);
  if (set != nullptr ? set->series_count() != 0 : !outputs.empty()) {
    if (plan.indicators == nullptr) plan.indicators = &recorders_.indicators(id, instance);
    if (set != nullptr) {
      plan.indicators->record(state->timestamp, *set);
    } else {
      plan.indicators->record(state->timestamp, outputs);
    }
  }
  // The first instance with actions hands its list over whole; the others' are moved in after.
  if (actions.empty()) return {};
  if (step_actions.empty()) {
    step_actions = std::move(actions);
  } else {
    step_actions.insert(step_actions.end(), std::make_move_iterator(actions.begin()),
                        std::make_move_iterator(actions.end()));
  }
  return {};
}

void Run::record_actions(const AlgorithmInstanceId& id, quant::algorithm::Actions& actions, Instant at,
                         journal::AlgorithmJournal& journal) {
  for (sdk::quant::Action& action : actions) {
    std::visit([&](auto& a) { a.initiator = id; }, action.value);
    journal.decisions.record(journal::DecisionRecord::from_action(action, at));
    if (step_event_) snapshot_of(id).decisions.push_back(decision_json(journal::DecisionRecord::from_action(action, at)));
  }
}

void Run::show_indicators(const AlgorithmInstanceId& id, AlgorithmInstance& instance) {
  const std::vector<double> values = instance.algorithm->indicator_outputs();
  if (values.empty()) return;
  const std::vector<std::string> names = instance.algorithm->indicator_names();
  std::map<std::string, double>& shown = snapshot_of(id).indicators;
  shown.clear();
  for (std::size_t i = 0; i < std::min(names.size(), values.size()); ++i) shown.insert_or_assign(names[i], values[i]);
}

void Run::read_clock() {
  const auto now = services_.clock->now_steady();
  // Steps that follow each other within a millisecond read the clock at every `clock_stride_`-th
  // step only, the stride doubled while that holds (to at most 1024 steps, about a millisecond
  // of a backtest) and halved once a reading finds 10 ms gone.
  const auto gone = now - clock_read_at_;
  if (gone < std::chrono::milliseconds(1)) {
    clock_stride_ = std::min<std::uint32_t>(clock_stride_ * 2, 1024);
  } else if (gone > std::chrono::milliseconds(10)) {
    clock_stride_ = std::max<std::uint32_t>(clock_stride_ / 2, 1);
  }
  clock_read_at_ = now;
  steps_to_clock_ = clock_stride_;
  if (now - progress_at_ > std::chrono::milliseconds(300)) {
    publish_progress(false);
    progress_at_ = now;
  }
}

boost::asio::awaitable<void> Run::offer_turn() {
  compute::offer_turn();
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

bool Run::stop_asked(bool& cancelled, bool& paused) {
  const auto request = control_.current();
  if (!request) return false;
  const bool pause = request->kind() == RunnerError::Kind::Paused;
  kExec.info("{}: Run was {} after {}/{} steps.", prefix_, pause ? "paused" : "cancelled", ctx_.steps_completed,
             format_step_total(ctx_.steps_total));
  (pause ? paused : cancelled) = true;
  return true;
}

}  // namespace qv::engine::core::runner::run
