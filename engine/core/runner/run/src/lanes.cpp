#include <algorithm>
#include <exception>
#include <set>

#include "quarvelline/base/compute/compute_arena.h"
#include "run.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

namespace {

thread_local bool in_lane = false;

}  // namespace

bool stepping_a_lane() { return in_lane; }

bool LaneRounds::Round::take() {
  const std::size_t lane = next.fetch_add(1, std::memory_order_relaxed);
  if (lane >= count) return false;
  const bool outer = in_lane;
  in_lane = true;
  work(target, lane);
  in_lane = outer;
  if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_all();
  return true;
}

void LaneRounds::enqueue(const std::shared_ptr<Round>& round) {
  // Outside an arena, or should the task not be enqueued, finish() works its lane.
  compute::ComputeArena* arena = compute::ComputeArena::current();
  if (arena == nullptr) return;
  try {
    arena->enqueue([round] { round->take(); });
  } catch (...) {
  }
}

std::size_t Run::lane_count() {
  // A backtest only (a live run publishes every step as it goes), of instances that each have
  // an account of their own and read every source of the run, or every source of their own
  // tickers (as in an instrument sweep).
  if (pacing_ || services_.live_history || !broker_ || ctx_.algorithms.size() < 2) return 1;
  std::size_t most = services_.step_lanes;
  // By default half the threads of the arena the run is in (none outside one), at most 8.
  if (most == 0) {
    const compute::ComputeArena* arena = compute::ComputeArena::current();
    const std::size_t threads = arena != nullptr ? arena->threads() : 1;
    most = std::clamp<std::size_t>(threads / 2, 1, 8);
  }
  if (most < 2) return 1;
  if (plans_.size() != ctx_.algorithms.size()) plan_instances();
  std::set<const broker::Simulator*> accounts;
  for (const InstancePlan& plan : plans_) {
    if (plan.missing || !(plan.every_source || plan.own_tickers) || plan.account == nullptr) return 1;
    if (!accounts.insert(plan.account).second) return 1;
    // Only instances that share nothing with the others step on other threads beside them.
    if (!plan.instance->algorithm->steps_independently()) return 1;
  }
  const std::size_t per = (plans_.size() + most - 1) / std::min(most, plans_.size());
  return (plans_.size() + per - 1) / per;
}

void Run::plan_lanes(std::size_t count) {
  chunk_steps_ = services_.lane_chunk_steps != 0
                     ? services_.lane_chunk_steps
                     : std::clamp(kChunkCandles / std::max<std::size_t>(1, feed_.tickers().size()), kFewestChunkSteps,
                                  kChunkSteps);
  const std::size_t per = (plans_.size() + count - 1) / count;
  lanes_.clear();
  for (std::size_t first = 0; first < plans_.size(); first += per) {
    Lane& lane = lanes_.emplace_back();
    lane.first = first;
    lane.end = std::min(plans_.size(), first + per);
    lane.fills.resize(lane.end - lane.first);
    lane.timelines.assign(lane.end - lane.first, nullptr);
    lane.candles.resize(lane.end - lane.first);
    lane.places.resize(lane.end - lane.first);
  }
}

// What an instance's plan keeps of its own (opened under `opening_` the first time), or, for
// another instance, what `open` gives under the lock.
template <class T, class Open>
T& Run::lane_own(T*& kept, bool own, Open open) {
  if (own && kept != nullptr) return *kept;
  std::lock_guard lock(opening_);
  T& found = open();
  if (own) kept = &found;
  return found;
}

records::AlgorithmResults& Run::lane_results(InstancePlan& plan, const AlgorithmInstanceId& id) {
  return lane_own(plan.results, id == *plan.id, [&]() -> records::AlgorithmResults& { return results_of(id); });
}

journal::AlgorithmJournal& Run::lane_journal(InstancePlan& plan, const AlgorithmInstanceId& id) {
  return lane_own(plan.journal, id == *plan.id, [&]() -> journal::AlgorithmJournal& { return recorders_.journal(id); });
}

bool Run::lane_step(Lane& lane, const broker::CandleMap& candles, std::size_t step, bool sample_only) {
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    if (auto stepped = plans_[k].account->step(candles); !stepped) {
      kExec.error("{}: Broker update failed: {}", prefix_, stepped.error().debug());
      lane.failed.emplace(step, RunnerError::broker_adapter(stepped.error().message()));
      return false;
    }
  }
  lane_drain(lane, step);
  if (lane_sample(lane) && !lane.dead) {
    lane.dead = true;
    lane.died_at = step;
    return false;
  }
  if (sample_only || lane.dead) return true;
  lane_decide(lane, candles);
  return true;
}

void Run::lane_drain(Lane& lane, std::size_t step) {
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    InstancePlan& plan = plans_[k];
    broker::Simulator& account = *plan.account;
    std::vector<quant::algorithm::OrderFill>& fills = lane.fills[k - lane.first];
    fills.clear();
    if (!account.has_records()) continue;
    account.drain_round_trips(lane.trips);
    for (const broker::RoundTrip& trip : lane.trips) {
      lane_results(plan, trip.algorithm).record_round_trip(records::ClosedTrip::of(trip));
    }
    lane.trips.clear();
    account.drain_order_events(lane.order_events);
    for (broker::OrderEvent& event : lane.order_events) {
      lane_results(plan, event.algorithm).record_order_event(event);
      lane_journal(plan, event.algorithm).orders.record(std::move(event));
    }
    lane.order_events.clear();
    account.drain_account_events(lane.account_events);
    for (broker::AccountEvent& event : lane.account_events) {
      lane_results(plan, event.algorithm).record_account_event(event);
      using Kind = broker::AccountEventKind;
      if (event.kind == Kind::margin_call || event.kind == Kind::margin_call_cleared || event.kind == Kind::liquidation ||
          event.kind == Kind::bankruptcy) {
        lane.margins.push_back(LaneMargin{step, event});
      }
      lane_journal(plan, event.algorithm).account.record(std::move(event));
    }
    lane.account_events.clear();
    account.drain_fills(lane.tagged);
    for (const broker::TaggedFill& tagged : lane.tagged) {
      if (tagged.instance != *plan.id) {
        kExec.error("{}: A fill of account {} was tagged for algorithm {}; it is dropped.", prefix_,
                    plan.id->to_string(), tagged.instance.to_string());
        continue;
      }
      const broker::FillReport& f = tagged.fill;
      fills.push_back(quant::algorithm::OrderFill{f.order_id, f.parent_id, f.ticker, f.side, f.price, f.quantity, f.fee,
                                                  f.fee_asset, f.timestamp});
    }
    lane.tagged.clear();
    // Grouped by order (in the order of the ids' texts), then in time.
    std::stable_sort(fills.begin(), fills.end(), [](const auto& a, const auto& b) {
      if (a.order_id != b.order_id) return a.order_id < b.order_id;
      return a.timestamp < b.timestamp;
    });
  }
}

bool Run::lane_sample(Lane& lane) {
  // Every account is sampled, bankrupt or not.
  bool all_bankrupt = true;
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    InstancePlan& plan = plans_[k];
    const broker::SimulatedBrokerState& state = plan.account->state();
    journal::BrokerTimeline*& timeline = lane.timelines[k - lane.first];
    if (timeline == nullptr) {
      std::lock_guard lock(opening_);
      timeline = &recorders_.timeline(state.initiator);
    }
    timeline->record(state);
    records::StateSample sample{state.net_worth, state.total_liabilities, state.margin_account, std::nullopt};
    if (state.bankruptcy) sample.bankruptcy = records::Bankruptcy{state.bankruptcy->shortfall, state.bankruptcy->at};
    lane_results(plan, state.initiator).record_state_sample(sample);
    if (!state.bankruptcy) all_bankrupt = false;
  }
  return all_bankrupt;
}

void Run::lane_decide(Lane& lane, const broker::CandleMap& candles) {
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    InstancePlan& plan = plans_[k];
    const AlgorithmInstanceId& id = *plan.id;
    AlgorithmInstance& instance = *plan.instance;
    broker::Simulator& account = *plan.account;
    const broker::SimulatedBrokerState& state = account.state();
    if (state.bankruptcy) continue;
    std::vector<quant::algorithm::OrderFill>& fills = lane.fills[k - lane.first];
    if (!fills.empty()) {
      instance.algorithm->fills(fills);
      fills.clear();
    }
    // An instance of its own tickers sees the broker's candles of those only.
    const quant::algorithm::Candles* own_candles = &candles;
    if (!plan.every_source) {
      lane.chosen.assign(plan.tickers.size(), nullptr);
      for (std::size_t t = 0; t < plan.tickers.size(); ++t) {
        if (auto at = candles.find(plan.tickers[t]); at != candles.end()) lane.chosen[t] = &at->second;
      }
      StepMap<quant::algorithm::Candles>& own = lane.candles[k - lane.first];
      refill(own, lane.nodes, std::span<const sdk::market::TickerId>(plan.tickers),
             std::span<const sdk::quant::OHLC* const>(lane.chosen), lane.places[k - lane.first]);
      own_candles = &own.map;
    }
    const std::vector<sdk::quant::Order>& open_orders = account.live_orders(id);
    const sdk::quant::AccountView& view = account.current_account_view(id);
    StepActions returned([&] { return instance.algorithm->run(state.balances, open_orders, *own_candles, view); });
    quant::algorithm::Actions& actions = *returned;
    journal::AlgorithmJournal& journal = lane_journal(plan, id);
    for (sdk::quant::Action& action : actions) {
      std::visit([&](auto& a) { a.initiator = id; }, action.value);
      journal.decisions.record(journal::DecisionRecord::from_action(action, state.timestamp));
    }
    lane_results(plan, id).record_decisions(actions.size());
    if (plan.algorithm != instance.algorithm.get()) [[unlikely]] plan_outputs(plan);
    // The row is written from the set itself where the outputs are kept in one.
    const sdk::quant::indicators::IndicatorSet* set = plan.outputs_set;
    if (set == nullptr) instance.algorithm->indicator_outputs_into(lane.outputs);
    if (set != nullptr ? set->series_count() != 0 : !lane.outputs.empty()) {
      if (plan.indicators == nullptr) {
        std::lock_guard lock(opening_);
        plan.indicators = &recorders_.indicators(id, instance);
      }
      if (set != nullptr) {
        plan.indicators->record(state.timestamp, *set);
      } else {
        plan.indicators->record(state.timestamp, lane.outputs);
      }
    }
    if (!actions.empty()) account.handle_actions(std::move(actions));
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::gather(Chunk& chunk, bool& cancelled, bool& paused,
                                                        bool& publishing) {
  chunk.steps.resize(chunk_steps_);
  chunk.gathered = 0;
  chunk.last = false;
  chunk.before = ctx_.steps_completed;
  while (chunk.gathered < chunk_steps_) {
    if (publishing) note_progress();
    publishing = true;
    if (turn_due()) co_await offer_turn();
    if (!control_.unchanged_running() && stop_asked(cancelled, paused)) {
      chunk.last = true;
      break;
    }
    if (!feed_.collect_ready(false)) {
      if (auto collected = co_await feed_.collect(false, prefix_); !collected) {
        co_return std::unexpected(collected.error());
      }
    }
    if (feed_.pending() == 0) {
      kExec.info("{}: Every data source is exhausted. Stopping the run.", prefix_);
      chunk.last = true;
      break;
    }
    ++ctx_.steps_completed;
    feed_.consume(feed_.earliest_open(), false, ctx_.latest_candles);
    chunk.steps[chunk.gathered++] = feed_.step_candles();
    // A chunk ends where a checkpoint is due: the run's thread seals the recordings between two
    // chunks, when no lane works (one due within the interval of the last is let pass).
    if (ctx_.steps_completed == next_checkpoint_ && clock_read_at_ - checkpointed_at_ >= services_.checkpoint_interval) {
      break;
    }
  }
  co_return Status<RunnerError>{};
}

void Run::publish_lane_margins(std::size_t until) {
  // Margin events go out in step order, the accounts of a step in their order.
  std::vector<const LaneMargin*> margins;
  for (const Lane& lane : lanes_) {
    for (const LaneMargin& margin : lane.margins) margins.push_back(&margin);
  }
  std::stable_sort(margins.begin(), margins.end(),
                   [](const LaneMargin* a, const LaneMargin* b) { return a->step < b->step; });
  for (const LaneMargin* margin : margins) {
    if (margin->step < until) publish_body(RunEvent::Margin{margin->event});
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::step_in_lanes(bool& cancelled, bool& paused) {
  kExec.debug("{}: Stepping {} instance(s) in {} lane(s).", prefix_, plans_.size(), lanes_.size());
  // Works the lanes over the steps [0, end) of `chunk`: each from where it stands; a lane whose
  // accounts are all bankrupt only samples them, when `sample_only`.
  const Chunk* chunk = nullptr;
  std::size_t end = 0;
  bool sample_only = false;
  auto work = [&](std::size_t k) {
    Lane& lane = lanes_[k];
    if (lane.dead != sample_only) return;
    try {
      while (lane.worked < end) {
        const std::size_t step = lane.worked++;
        if (!lane_step(lane, chunk->steps[step], step, sample_only)) return;
      }
    } catch (const std::exception& e) {
      lane.failed.emplace(lane.worked - 1, RunnerError::validation(fmt::format("A lane of the run failed: {}", e.what())));
    } catch (...) {
      lane.failed.emplace(lane.worked - 1, RunnerError::validation("A lane of the run failed."));
    }
  };
  // The lanes work one chunk while this thread gathers the next.
  LaneRounds rounds;
  bool publishing = false;
  std::size_t at = 0;
  if (auto gathered = co_await gather(chunks_[at], cancelled, paused, publishing); !gathered) co_return gathered;
  for (;;) {
    Chunk& current = chunks_[at];
    if (current.gathered == 0) co_return Status<RunnerError>{};
    for (Lane& lane : lanes_) {
      lane.worked = 0;
      lane.died_at.reset();
      lane.margins.clear();
    }
    chunk = &current;
    end = current.gathered;
    sample_only = false;
    rounds.start(work, lanes_.size());
    Chunk& next = chunks_[1 - at];
    next.gathered = 0;
    Status<RunnerError> gathered{};
    if (!current.last) gathered = co_await gather(next, cancelled, paused, publishing);
    rounds.finish();
    // A lane whose accounts are all bankrupt waits for the others: while one still trades, it
    // samples its accounts over the rest of the chunk; once none does, the run ends at the step
    // where the last of them went down.
    const bool all_dead = std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.dead; });
    std::size_t until = current.gathered;
    if (all_dead) {
      until = 0;
      for (const Lane& lane : lanes_) {
        if (lane.died_at) until = std::max(until, *lane.died_at + 1);
      }
    }
    const bool any_failed = std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.failed.has_value(); });
    if (!any_failed && std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.dead; })) {
      end = until;
      sample_only = true;
      rounds.start(work, lanes_.size());
      rounds.finish();
    }
    // The first failure, in step order and then in the lanes' order, ends the run.
    const Lane* failed = nullptr;
    for (const Lane& lane : lanes_) {
      if (lane.failed && (failed == nullptr || lane.failed->first < failed->failed->first)) failed = &lane;
    }
    if (failed != nullptr) co_return std::unexpected(failed->failed->second);
    publish_lane_margins(until);
    if (const std::uint64_t reached = current.before + current.gathered;
        !all_dead && !current.last && reached >= next_checkpoint_) {
      checkpoint_due(reached);
    }
    if (all_dead) {
      ctx_.steps_completed = current.before + until;
      cancelled = false;
      paused = false;
      kExec.warn("{}: Every account is bankrupt. Stopping the run.", prefix_);
      publish(RunEvent::Update{"Every account is bankrupt; the run ends here."});
      co_return Status<RunnerError>{};
    }
    if (!gathered) co_return gathered;
    if (current.last) co_return Status<RunnerError>{};
    at = 1 - at;
  }
}

}  // namespace qv::engine::core::runner::run
