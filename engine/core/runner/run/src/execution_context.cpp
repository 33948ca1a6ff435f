// engine/core/runner/run/src/execution_context.cpp
#include "quarvelline/engine/core/runner/run/execution_context.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/broker/broker.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "quarvelline/engine/core/journal/feed_record.h"
#include "quarvelline/engine/core/journal/indicator_timeline.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/run/live_json.h"
#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/engine/quant/algorithm/builtin/group.h"
#include "quarvelline/quant/seed.h"
#include "warm_up.h"

namespace qv::engine::run {
namespace {

constexpr log::Target kExec{"EXEC"};

using runner::RunnerError;

// The baseline a paused timeline hands back, as state.json keeps it: none before the first
// sample; a base that gives no percentages as 0, which reads back as such a base.
std::optional<double> stored_baseline(const std::optional<journal::TimelineBaseline>& baseline) {
  if (!baseline) return std::nullopt;
  return baseline->value().value_or(0.0);
}

std::optional<journal::TimelineBaseline> restored_baseline(std::optional<double> stored) {
  if (!stored) return std::nullopt;
  return journal::TimelineBaseline::of(*stored);
}

// What a resumed run takes up again per instance.
struct SavedSequences {
  std::optional<double> baseline;
  journal::JournalSequences sequences;
};

// Finishes one recorder into `out`.
template <class Recorder, class Done>
boost::asio::awaitable<void> finish_into(Recorder& recorder, std::optional<Done>& out) {
  out.emplace(co_await recorder.finish());
}

// Launches the tasks on `strand` and waits for every one of them there.
boost::asio::awaitable<void> all_on(boost::asio::any_io_executor strand, std::vector<boost::asio::awaitable<void>> tasks) {
  using Launch =
      decltype(boost::asio::co_spawn(strand, std::declval<boost::asio::awaitable<void>>(), boost::asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(tasks.size());
  for (auto& task : tasks) launches.push_back(boost::asio::co_spawn(strand, std::move(task), boost::asio::deferred));
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(launches))
                             .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// Runs the tasks at once and waits for every one of them. They and the wait share a strand of
// this coroutine's executor: on an executor of several threads the group's launch and a task's
// end would otherwise touch the group's state from two threads at once.
boost::asio::awaitable<void> all_of(std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  boost::asio::any_io_executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_await boost::asio::co_spawn(strand, all_on(strand, std::move(tasks)), boost::asio::use_awaitable);
}

// The recordings of one run, by instance.
struct Recorders {
  std::map<AlgorithmInstanceId, journal::BrokerTimeline> timelines;
  std::map<AlgorithmInstanceId, journal::AlgorithmJournal> journals;
  std::map<AlgorithmInstanceId, journal::IndicatorTimeline> indicators;
  std::map<Uuid, journal::FeedRecord> feeds;  // live runs: what each source delivered
};

// The nodes of a small map kept from one step to the next, so that refilling the map every
// step allocates nothing once the first steps are done.
template <class Map>
class NodeReuse {
 public:
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;

  // Empties `map`, keeping its nodes.
  void recycle(Map& map) {
    while (!map.empty()) spare_.push_back(map.extract(map.begin()));
  }
  // Removes one entry, keeping its node.
  void erase(Map& map, typename Map::iterator at) { spare_.push_back(map.extract(at)); }
  // map.try_emplace(key, value), from a kept node when there is one.
  std::pair<typename Map::iterator, bool> try_emplace(Map& map, const Key& key, const Value& value) {
    if (spare_.empty()) return map.try_emplace(key, value);
    if (auto found = map.find(key); found != map.end()) return {found, false};
    typename Map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = key;
    node.mapped() = value;
    auto placed = map.insert(std::move(node));
    return {placed.position, placed.inserted};
  }
  // map.insert_or_assign(key, value), likewise.
  void insert_or_assign(Map& map, const Key& key, const Value& value) {
    auto [at, inserted] = try_emplace(map, key, value);
    if (!inserted) at->second = value;
  }

 private:
  std::vector<typename Map::node_type> spare_;
};

// A map refilled at every step, and a count that changes whenever its tree does.
template <class Map>
struct StepMap {
  Map map;
  std::uint64_t shape = 1;
};

// Where each key of one caller's list sits in the map it refills (the map's end for a key that
// had no value), valid while the map keeps the shape they were taken from.
template <class Map>
struct RefillPlaces {
  std::uint64_t shape = 0;  // none taken yet
  std::vector<typename Map::iterator> at;
};

// Makes the map hold exactly keys[i] -> *values[i] for every i with a value (the keys distinct,
// the same list at every call with these places). When the same keys have values as at the
// last call and nobody changed the tree since, as from one step of a backtest to the next, the
// values are assigned through the places kept; when the map holds those keys already they are
// assigned in place; otherwise the tree is rebuilt from kept nodes.
template <class Map>
[[gnu::noinline]] void refill_anew(StepMap<Map>& step_map, NodeReuse<Map>& nodes,
                                   std::span<const typename Map::key_type> keys,
                                   std::span<const typename Map::mapped_type* const> values,
                                   RefillPlaces<Map>& places);

template <class Map>
[[gnu::always_inline]] inline void refill(StepMap<Map>& step_map, NodeReuse<Map>& nodes, std::span<const typename Map::key_type> keys,
                   std::span<const typename Map::mapped_type* const> values, RefillPlaces<Map>& places) {
  Map& map = step_map.map;
  if (places.shape == step_map.shape && places.at.size() == keys.size()) {
    bool same = true;
    for (std::size_t i = 0; i < keys.size() && same; ++i) same = (values[i] != nullptr) == (places.at[i] != map.end());
    if (same) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (values[i] != nullptr) places.at[i]->second = *values[i];
      }
      return;
    }
  }
  refill_anew(step_map, nodes, keys, values, places);
}

// The part of refill that finds the places again, in the tree as it is or rebuilt.
template <class Map>
void refill_anew(StepMap<Map>& step_map, NodeReuse<Map>& nodes, std::span<const typename Map::key_type> keys,
                 std::span<const typename Map::mapped_type* const> values, RefillPlaces<Map>& places) {
  Map& map = step_map.map;
  places.at.assign(keys.size(), map.end());
  std::size_t set = 0;
  bool in_place = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (values[i] == nullptr) continue;
    auto at = map.find(keys[i]);
    if (at == map.end()) {
      in_place = false;
      break;
    }
    at->second = *values[i];
    places.at[i] = at;
    ++set;
  }
  if (!in_place || set != map.size()) {
    nodes.recycle(map);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      places.at[i] = values[i] != nullptr ? nodes.try_emplace(map, keys[i], *values[i]).first : map.end();
    }
    ++step_map.shape;
  }
  places.shape = step_map.shape;
}

// Of the candles offered for one ticker, the one a step takes: the first, unless a later one is
// finer (it closes first).
void choose(const quant::OHLC*& chosen, const quant::OHLC& candle) {
  if (chosen == nullptr || candle.close_time < chosen->close_time) chosen = &candle;
}

std::int64_t unix_ms(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Threads that work the lanes of a chunk of steps: start(work) has work(0) .. work(n - 1) called
// on its n threads while the caller goes on; wait() returns once every call has returned. Made
// for a run's whole stepping; the threads sleep between chunks.
class LaneCrew {
 public:
  // A crew of `lanes` threads, or none when they cannot all be started (those that were are
  // stopped again).
  static std::unique_ptr<LaneCrew> hire(std::size_t lanes) noexcept {
    try {
      std::unique_ptr<LaneCrew> crew(new LaneCrew());
      crew->threads_.reserve(lanes);
      for (std::size_t k = 0; k < lanes; ++k) crew->threads_.emplace_back([c = crew.get(), k] { c->serve(k); });
      return crew;
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  LaneCrew(const LaneCrew&) = delete;
  LaneCrew& operator=(const LaneCrew&) = delete;
  ~LaneCrew() {
    wait();
    stopping_.store(true, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // `work` must not throw and must outlive the round; one round at a time.
  template <class Work>
  void start(Work& work) {
    work_ = [](void* w, std::size_t lane) { (*static_cast<Work*>(w))(lane); };
    target_ = &work;
    left_.store(threads_.size(), std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
  }
  void wait() {
    for (std::size_t left = left_.load(std::memory_order_acquire); left != 0;
         left = left_.load(std::memory_order_acquire)) {
      left_.wait(left, std::memory_order_acquire);
    }
  }

 private:
  LaneCrew() = default;

  void serve(std::size_t lane) {
    (void)pthread_setname_np(pthread_self(), "qv-lane");
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t round = round_.load(std::memory_order_acquire);
      while (round == seen) {
        round_.wait(round, std::memory_order_acquire);
        round = round_.load(std::memory_order_acquire);
      }
      seen = round;
      if (stopping_.load(std::memory_order_relaxed)) return;
      work_(target_, lane);
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> left_{0};
  std::atomic<bool> stopping_{false};
  void (*work_)(void*, std::size_t) = nullptr;
  void* target_ = nullptr;
};

class Run {
 public:
  Run(ExecutionContext& context, RunServices services, const RunControl& control)
      : ctx_(context), services_(std::move(services)), control_(control.subscribe()),
        prefix_(fmt::format("{}/{}", ctx_.runner_id.to_string(), ctx_.run_id.to_string())) {}

  boost::asio::awaitable<Status<RunnerError>> execute();

 private:
  void publish(RunEvent::Update update) { publish_body(std::move(update)); }
  template <class Body>
  void publish_body(Body body) {
    if (services_.events) services_.events->publish(ctx_.runner_id, RunEvent{ctx_.run_id, std::move(body)});
  }
  void publish_progress(bool finished);

  boost::asio::awaitable<Status<RunnerError>> initialize();
  Status<RunnerError> restore_instance(const AlgorithmInstanceId& id, AlgorithmInstance& instance);
  void remove_saved_states();
  Status<RunnerError> count_steps();
  // The sources' places for the loop, once every source is known to be there.
  void place_sources();
  boost::asio::awaitable<Status<RunnerError>> collect_candles();
  // The part of collect_candles that needs no wait: false when a source has to be refilled.
  [[gnu::always_inline]] inline bool collect_ready();
  // `step_open`: the open time of a backtest's step (a live step takes every pending candle).
  // Refills step_candles_.
  [[gnu::always_inline]] inline Status<RunnerError> consume_candles(std::optional<Instant> step_open);
  // The step's round trips, order and account events into the results and journals, its fills
  // into fill_lists_.
  void drain_broker_records();
  // Live pacing: sleeps until 2 s after the next bucket start of the finest live interval, or
  // until the control changes. Fails only when the run's task is cancelled.
  boost::asio::awaitable<Status<RunnerError>> wait_for_tick();
  // Live runs: the step event of the last step into the history and out to the subscribers,
  // and the step's order and account events into the history.
  boost::asio::awaitable<void> publish_step();
  boost::asio::awaitable<void> record_live_events();
  AlgorithmSnapshot& snapshot_of(const AlgorithmInstanceId& id) { return step_event_->algorithms[id]; }
  std::map<Uuid, market::TickerId> source_tickers() const;
  boost::asio::awaitable<void> warm_up_indicators();
  // false: every account is bankrupt and the run ends here.
  Result<bool, RunnerError> decide(broker::StepStates states);
  // What decide needs of each instance, in ctx_.algorithms order; made at its first call.
  void plan_instances();
  boost::asio::awaitable<Status<RunnerError>> finalize(bool cancelled);
  boost::asio::awaitable<Status<RunnerError>> pause();
  Status<RunnerError> save_instances(broker::Snapshots snapshots,
                                     const std::map<AlgorithmInstanceId, std::optional<double>>& baselines,
                                     const std::map<AlgorithmInstanceId, journal::JournalSequences>& sequences,
                                     std::map<AlgorithmInstanceId, AlgorithmState>& algorithms);

  journal::AlgorithmJournal& journal_of(const AlgorithmInstanceId& id);
  journal::JournalSequences saved_sequences_of(const AlgorithmInstanceId& id) const {
    auto it = saved_.find(id);
    return it == saved_.end() ? journal::JournalSequences{} : it->second.sequences;
  }
  std::optional<journal::TimelineBaseline> saved_baseline_of(const AlgorithmInstanceId& id) const {
    auto it = saved_.find(id);
    return it == saved_.end() ? std::nullopt : restored_baseline(it->second.baseline);
  }
  runner::AlgorithmResults& results_of(const AlgorithmInstanceId& id) { return ctx_.results[id]; }

  ExecutionContext& ctx_;
  RunServices services_;
  RunControlReceiver control_;
  std::string prefix_;

  std::map<AlgorithmInstanceId, SavedSequences> saved_;
  std::vector<std::filesystem::path> restored_files_;  // removed once initialisation succeeded

  std::vector<Uuid> source_ids_;  // sorted, distinct
  // Live runs: the bucketing of the finest live interval; none for a backtest.
  std::optional<quant::Bucketing> pacing_;
  bool ticked_ = false;           // the last wait ended at a bucket start
  std::int64_t last_tick_ms_ = 0;  // that bucket start
  bool control_open_ = true;
  std::shared_ptr<RandomSource> random_;
  std::optional<LiveStep> step_event_;
  std::vector<broker::OrderEvent> live_orders_;  // the step's copies for the live history
  std::vector<broker::AccountEvent> live_accounts_;
  std::map<AlgorithmInstanceId, std::optional<double>> percent_bases_;
  std::uint32_t pacing_seconds_ = 0;
  std::optional<broker::BrokerAdapter> broker_;
  // The run's sources in source_ids_ order: the candle each has ready, and the one it gave the
  // current step.
  struct SourceSlot {
    Uuid id;
    RunDataSource* source = nullptr;  // in ctx_.data_sources, whose entries stay put during the run
    std::size_t ticker = 0;           // its ticker's place in step_tickers_
    // The candle it has ready, where its source keeps it (valid until the source's next()),
    // or in `held`.
    const quant::OHLC* pending = nullptr;
    quant::OHLC held;
    const quant::OHLC* taken = nullptr;  // *latest while the step that took it runs
    bool exhausted = false;
    // Its entry in ctx_.latest_candles once it gave a candle (map nodes stay put).
    quant::OHLC* latest = nullptr;
  };
  std::vector<SourceSlot> slots_;
  std::size_t pending_count_ = 0;
  // The distinct tickers of the sources, and the candle the current step takes for each.
  std::vector<market::TickerId> step_tickers_;
  std::vector<const quant::OHLC*> step_chosen_;
  // One instance: its sources (slot, place of the ticker among its own tickers), and the
  // recorders it writes to once they are open.
  struct InstancePlan {
    // Its entry in ctx_.algorithms, whose nodes stay put during the run (the plans are made
    // again should the number of instances change).
    const AlgorithmInstanceId* id = nullptr;
    AlgorithmInstance* instance = nullptr;
    std::optional<Uuid> missing;  // a source the run does not have
    std::vector<std::pair<std::size_t, std::size_t>> sources;
    std::vector<market::TickerId> tickers;
    std::vector<const quant::OHLC*> chosen;
    RefillPlaces<quant::algorithm::Candles> places;  // of its tickers in instance_candles_
    // It reads every source of the run in the run's order: it takes the step's candles as the
    // broker does, and is handed the broker's map.
    bool every_source = false;
    // It reads every source of each of its tickers (as an instance of an instrument sweep does):
    // its candles are the broker's of those tickers.
    bool own_tickers = false;
    std::size_t state = 0;  // where its account was in the broker's list at the last step
    // The account that answers for its orders and figures, found when the plan is made (the
    // broker and its accounts stay where they are for the whole run); none when the broker
    // knows no account of it, which the broker's own calls then report.
    broker::Simulator* account = nullptr;
    journal::AlgorithmJournal* journal = nullptr;
    journal::IndicatorTimeline* indicators = nullptr;
    runner::AlgorithmResults* results = nullptr;
  };
  std::vector<InstancePlan> plans_;
  // Where the state sample at each place of the broker's list goes: its account's timeline and
  // results, found again only when another account comes to that place.
  struct StateSink {
    AlgorithmInstanceId account;
    journal::BrokerTimeline* timeline = nullptr;
    runner::AlgorithmResults* results = nullptr;
  };
  std::vector<StateSink> state_sinks_;
  StateSink& sink_of(std::size_t place, const broker::SimulatedBrokerState& state);
  // A new recorder of the run in `recorders` under `key`: its own arguments, then the blocking
  // pool, the bound on its part writes and the file system, which every recorder takes last.
  template <class Map, class... Args>
  typename Map::iterator opened(Map& recorders, const typename Map::key_type& key, Args&&... args) {
    return recorders
        .try_emplace(key, std::forward<Args>(args)..., *services_.blocking, journal::PartWrites::kDefaultInFlight,
                     *services_.file_system)
        .first;
  }
  // The recorders of an instance, opened at their first record (under `opening_` when lanes
  // may open them at once).
  journal::BrokerTimeline& timeline_of(const AlgorithmInstanceId& account);
  journal::IndicatorTimeline& indicators_of(const AlgorithmInstanceId& id, AlgorithmInstance& instance);

  // A backtest of several instances with an account each steps them in lanes: each lane steps
  // its instances over a chunk of steps on a thread of its own while the run's thread gathers
  // the candles. Every record still goes where stepping them one after another puts it, in
  // the same order for each instance and account.
  //
  // The lanes and the run's thread meet once a chunk, and the round waits for the slowest lane:
  // on a machine whose cores the recorders' pool shares, a lane put aside for a moment holds up
  // the others, less so the longer the chunk. A chunk holds a map of the step's candles per
  // step, so a step of many candles makes it shorter.
  static constexpr std::size_t kChunkSteps = 4096;
  static constexpr std::size_t kChunkCandles = 65536;
  static constexpr std::size_t kFewestChunkSteps = 256;
  std::size_t chunk_steps_ = kChunkSteps;
  struct LaneMargin {
    std::size_t step;  // in the chunk
    broker::AccountEvent event;
  };
  struct Lane {
    std::size_t first = 0;  // its plans: plans_[first, end)
    std::size_t end = 0;
    std::vector<std::vector<quant::algorithm::OrderFill>> fills;  // by plan: the step's, for its decide
    std::vector<journal::BrokerTimeline*> timelines;               // by plan: its account's
    std::vector<broker::RoundTrip> trips;
    std::vector<broker::OrderEvent> order_events;
    std::vector<broker::AccountEvent> account_events;
    std::vector<broker::TaggedFill> tagged;
    std::vector<double> outputs;
    // By plan, for an instance that reads its own tickers only: its candles of the step, and
    // where they sit; the nodes of those maps.
    std::vector<StepMap<quant::algorithm::Candles>> candles;
    std::vector<RefillPlaces<quant::algorithm::Candles>> places;
    std::vector<const quant::OHLC*> chosen;
    NodeReuse<broker::CandleMap> nodes;
    std::vector<LaneMargin> margins;  // of the chunk, published once it is worked
    bool dead = false;                // every account of it is bankrupt
    std::size_t worked = 0;           // steps of the chunk worked
    std::optional<std::size_t> died_at;  // the step of the chunk at which it became so
    std::optional<std::pair<std::size_t, RunnerError>> failed;
  };
  std::vector<Lane> lanes_;
  // A chunk of steps: the broker's candle map of each, while the lanes work the one before.
  struct Chunk {
    std::vector<broker::CandleMap> steps;
    std::size_t gathered = 0;
    std::uint64_t before = 0;  // steps completed before its first
    bool last = false;         // the run stops after it (sources exhausted, or a stop or pause)
  };
  Chunk chunks_[2];
  boost::asio::awaitable<Status<RunnerError>> gather(Chunk& chunk, bool& cancelled, bool& paused, bool& publishing);
  // Whether the run was asked to pause or to stop: sets `paused` or `cancelled`, as asked.
  bool stop_asked(bool& cancelled, bool& paused);
  std::mutex opening_;
  // The number of lanes this run's instances would step in; 1: none.
  std::size_t lane_count();
  // Shares the instances out among `count` lanes (lanes_).
  void plan_lanes(std::size_t count);
  boost::asio::awaitable<Status<RunnerError>> step_in_lanes(LaneCrew& crew, bool& cancelled, bool& paused);
  // One step of one lane: its accounts step, their records go to their results and journals,
  // their states are sampled, and unless `sample_only` its instances decide. false: the lane
  // stops there (it failed, or every account of it has just gone bankrupt).
  bool lane_step(Lane& lane, const broker::CandleMap& candles, std::size_t step, bool sample_only);
  template <class T, class Open>
  T& lane_own(T*& kept, bool own, Open open);
  runner::AlgorithmResults& lane_results(InstancePlan& plan, const AlgorithmInstanceId& id);
  journal::AlgorithmJournal& lane_journal(InstancePlan& plan, const AlgorithmInstanceId& id);
  // Between two steps: the clock read now and then, and progress published every 300 ms.
  void note_progress();
  // The fills of the step by instance, the lists kept with their room from one step to the
  // next; `fills_waiting_` counts the lists holding fills not yet handed to their instance.
  struct FillList {
    AlgorithmInstanceId instance;
    std::vector<quant::algorithm::OrderFill> fills;
  };
  std::vector<FillList> fill_lists_;
  std::size_t fills_waiting_ = 0;
  // The broker's records of a step, drained into lists that keep their room (emptied once
  // handed on).
  std::vector<broker::RoundTrip> trips_;
  std::vector<broker::OrderEvent> order_events_;
  std::vector<broker::AccountEvent> account_events_;
  std::vector<broker::TaggedFill> fills_;
  FillList& fill_list_of(const AlgorithmInstanceId& instance);
  // The step's maps, refilled every step in place or from kept nodes.
  StepMap<broker::CandleMap> step_candles_;
  RefillPlaces<broker::CandleMap> step_places_;
  StepMap<quant::algorithm::Candles> instance_candles_;
  std::vector<double> indicator_outputs_;  // an instance's values of the step, recorded at once
  NodeReuse<broker::CandleMap> ticker_nodes_;
  Recorders recorders_;
  std::chrono::steady_clock::time_point progress_at_{};
  // The progress check's readings of the steady clock: the last one, the steps between two and
  // the steps left to the next.
  std::chrono::steady_clock::time_point clock_read_at_{};
  std::uint32_t clock_stride_ = 1;
  std::uint32_t steps_to_clock_ = 1;
};

journal::AlgorithmJournal& Run::journal_of(const AlgorithmInstanceId& id) {
  auto it = recorders_.journals.find(id);
  if (it == recorders_.journals.end()) {
    it = recorders_.journals
             .emplace(id, journal::AlgorithmJournal::open(services_.storage, ctx_.runner_id, ctx_.run_id, id,
                                                          saved_sequences_of(id), *services_.blocking,
                                                          *services_.file_system))
             .first;
  }
  return it->second;
}

void Run::publish_progress(bool finished) {
  if (finished) {
    publish_body(RunEvent::Progress{100.0F});
  } else if (ctx_.steps_total) {
    const float total = static_cast<float>(*ctx_.steps_total);
    const float done = static_cast<float>(ctx_.steps_completed);
    // Sources over different months can take more steps than the largest count: never past 100.
    publish_body(RunEvent::Progress{total == 0.0F ? 0.0F : std::min(done / total * 100.0F, 100.0F)});
  } else {
    publish_body(RunEvent::Pulse{ctx_.steps_completed});
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::initialize() {
  kExec.info("{}: Initialising execution context", prefix_);
  publish(RunEvent::Update{"Initializing execution context"});

  // Stage 1: the strategy instances.
  kExec.info("{}: Initialising 1/3: Initialising algorithms", prefix_);
  publish(RunEvent::Update{"Initializing algorithms"});
  const auto& catalog = services_.sources.data.catalog;
  auto ticker_of = [&](const Uuid& source_id) -> Result<market::Ticker, RunnerError> {
    auto source = ctx_.data_sources.find(source_id);
    if (source == ctx_.data_sources.end()) {
      return std::unexpected(RunnerError::validation(fmt::format("Data source with id {} not found.", source_id.to_string())));
    }
    std::optional<market::Ticker> ticker = catalog ? catalog->ticker(source->second.ticker) : std::nullopt;
    if (!ticker) {
      return std::unexpected(RunnerError::validation(
          fmt::format("Trading pair for data source {} not found in catalog.", source_id.to_string())));
    }
    return *ticker;
  };
  for (auto& [id, instance] : ctx_.algorithms) {
    quant::algorithm::Tickers tickers;
    for (const Uuid& source_id : instance.data_sources) {
      auto ticker = ticker_of(source_id);
      if (!ticker) co_return std::unexpected(ticker.error());
      tickers.push_back(std::move(*ticker));
    }
    instance.algorithm->set_seed(quant::derive_seed(ctx_.seed, fmt::format("algorithm/{}", id.to_string())));
    if (auto prepared = instance.algorithm->prepare(std::move(tickers)); !prepared) {
      kExec.error("{}: Initialization failed for Algorithm {}: {}", prefix_, instance.algorithm->id().to_string(),
                  prepared.error().message());
      co_return std::unexpected(RunnerError::algorithm(prepared.error()));
    }
    if (ctx_.run_state) {
      if (auto restored = restore_instance(id, instance); !restored) co_return std::unexpected(restored.error());
    }
  }
  kExec.info("{}: All algorithms initialized successfully.", prefix_);
  publish(RunEvent::Update{"All algorithms initialized successfully."});
  co_await warm_up_indicators();

  // Stage 2: the data sources, once per reference.
  kExec.info("{}: Initializing 2/3: Initializing data sources", prefix_);
  publish(RunEvent::Update{"Initializing data sources"});
  std::vector<Uuid> references;
  std::vector<market::Ticker> run_tickers;
  for (const auto& [id, instance] : ctx_.algorithms) {
    for (const Uuid& source_id : instance.data_sources) {
      references.push_back(source_id);
      auto ticker = ticker_of(source_id);
      if (!ticker) co_return std::unexpected(ticker.error());
      const bool known = std::any_of(run_tickers.begin(), run_tickers.end(),
                                     [&](const market::Ticker& t) { return t.id == ticker->id; });
      if (!known) run_tickers.push_back(std::move(*ticker));
    }
  }
  kExec.info("{}: Initialising data sources", prefix_);
  for (const Uuid& source_id : references) {
    if (auto request = control_.current()) co_return std::unexpected(*request);
    auto& source = ctx_.data_sources.at(source_id);
    if (ctx_.run_state) {
      if (auto cursor = ctx_.run_state->cursors.find(source_id); cursor != ctx_.run_state->cursors.end()) {
        const Instant start = cursor->second + std::chrono::milliseconds(1);
        kExec.info("{}: Data source {} resumes from {}", prefix_, source_id.to_string(), date_time_label(start));
        // A live source keeps its settings: it follows the market from now on.
        if (auto* historical = source.source.historical()) historical->description().start = start;
      }
    }
    // Called apart from the co_await: g++ 12 destroys argument temporaries of a coroutine called
    // inside a co_await expression twice.
    auto initializing = source.source.initialize(ctx_.caller_credentials, std::nullopt, services_.sources);
    auto started = co_await std::move(initializing);
    if (!started) {
      kExec.error("{}: Data source {} initialization failed: {}", prefix_, source_id.to_string(),
                  started.error().message());
      co_return std::unexpected(RunnerError::data_adapter(started.error().message()));
    }
    kExec.info("{}: Data source {} initialized successfully", prefix_, source_id.to_string());
    publish(RunEvent::Update{fmt::format("Data source {} initialized successfully", source_id.to_string())});
    kExec.info("{}: Data source {} initialized", prefix_, source_id.to_string());
    kExec.info("{}: There are {} data elements in data source {}", prefix_,
               format_step_total(source.source.planned_count()), source_id.to_string());
  }
  if (auto request = control_.current()) co_return std::unexpected(*request);

  // Stage 3: the broker.
  kExec.info("{}: Initialising 3/3: Initialise brokers", prefix_);
  std::vector<AlgorithmInstanceId> instances;
  for (const auto& [id, instance] : ctx_.algorithms) instances.push_back(id);
  broker::BrokerAdapter adapter = broker::create_broker(ctx_.broker_config);
  if (auto ready = adapter.initialize(ctx_.broker_config, run_tickers, instances, ctx_.seed, services_.start_time);
      !ready) {
    co_return std::unexpected(RunnerError::broker_adapter(ready.error().message()));
  }
  if (ctx_.run_state) {
    broker::Snapshots snapshots;
    for (const auto& [id, state] : ctx_.run_state->algorithms) snapshots.emplace(id, state.broker);
    if (auto restored = adapter.restore_state(std::move(snapshots)); !restored) {
      co_return std::unexpected(RunnerError::broker_adapter(restored.error().message()));
    }
    kExec.info("{}: Broker restored from the paused state", prefix_);
  }
  broker_.emplace(std::move(adapter));
  kExec.info("{}: Broker initialised", prefix_);

  std::sort(references.begin(), references.end(),
            [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
  references.erase(std::unique(references.begin(), references.end()), references.end());
  source_ids_ = std::move(references);
  kExec.info("{}: Initialising done", prefix_);
  co_return Status<RunnerError>{};
}

Status<RunnerError> Run::count_steps() {
  std::uint64_t largest = 0;
  bool all_historical = true;
  for (const Uuid& id : source_ids_) {
    auto source = ctx_.data_sources.find(id);
    if (source == ctx_.data_sources.end()) {
      return std::unexpected(RunnerError::validation(fmt::format("Data source with id {} not found.", id.to_string())));
    }
    auto planned = source->second.source.planned_count();
    if (!planned) {
      all_historical = false;
    } else {
      largest = std::max(largest, *planned);
    }
  }
  const std::uint64_t resumed = ctx_.run_state ? ctx_.run_state->steps_completed : 0;
  ctx_.steps_completed = resumed;
  ctx_.steps_total = all_historical ? std::optional<std::uint64_t>(resumed + largest) : std::nullopt;
  return {};
}

Status<RunnerError> Run::restore_instance(const AlgorithmInstanceId& id, AlgorithmInstance& instance) {
  const auto path = runner::algorithm_state_path(services_.storage, ctx_.runner_id, id, ctx_.run_id);
  auto saved = read_optional_json(*services_.file_system, path);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved || (*saved)->is_null()) return {};
  if (auto restored = instance.algorithm->restore(**saved); !restored) {
    kExec.error("{}: Algorithm {} rejected the state saved at the pause: {}", prefix_, id.to_string(),
                restored.error().message());
    return std::unexpected(RunnerError::algorithm(restored.error()));
  }
  kExec.info("{}: Algorithm {} restored its own state", prefix_, id.to_string());
  restored_files_.push_back(path);
  return {};
}

// The saved states a resumed run came up from go only once the whole initialisation has
// succeeded: a later failure must not leave a restored broker beside a fresh strategy.
void Run::remove_saved_states() {
  if (!ctx_.run_state) return;
  files::FileSystem& fs = *services_.file_system;
  restored_files_.push_back(run_state_path(services_.storage, ctx_.runner_id, ctx_.run_id));
  for (const auto& path : restored_files_) {
    if (auto removed = fs.remove(path); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
      kExec.warn("{}: Failed to remove {}: {}", prefix_, path.string(), removed.error().reason());
    }
  }
  restored_files_.clear();
}

void Run::place_sources() {
  slots_.clear();
  step_tickers_.clear();
  for (const Uuid& id : source_ids_) {
    SourceSlot slot;
    slot.id = id;
    slot.source = &ctx_.data_sources.at(id);
    auto known = std::find(step_tickers_.begin(), step_tickers_.end(), slot.source->ticker);
    slot.ticker = static_cast<std::size_t>(known - step_tickers_.begin());
    if (known == step_tickers_.end()) step_tickers_.push_back(slot.source->ticker);
    slots_.push_back(std::move(slot));
  }
  step_chosen_.assign(step_tickers_.size(), nullptr);
  pending_count_ = 0;
}

inline bool Run::collect_ready() {
  for (SourceSlot& slot : slots_) {
    if (slot.pending != nullptr || slot.exhausted) continue;
    if (const quant::OHLC* candle = slot.source->source.take_candle(slot.held)) {
      slot.pending = candle;
      ++pending_count_;
      continue;
    }
    if (!pacing_) return false;
  }
  return true;
}

boost::asio::awaitable<Status<RunnerError>> Run::collect_candles() {
  for (SourceSlot& slot : slots_) {
    if (slot.pending != nullptr || slot.exhausted) continue;
    auto& source = slot.source->source;
    for (;;) {
      if (const quant::OHLC* candle = source.take_candle(slot.held)) {
        slot.pending = candle;
        ++pending_count_;
        break;
      }
      // A live run takes what has arrived and never waits for a source.
      if (pacing_) break;
      auto more = co_await source.next();
      if (!more) co_return std::unexpected(RunnerError::data_adapter(more.error().message()));
      if (!*more) {
        kExec.info("{}: Data source {} has no more data.", prefix_, slot.id.to_string());
        slot.exhausted = true;
        break;
      }
    }
  }
  co_return Status<RunnerError>{};
}

inline Status<RunnerError> Run::consume_candles(std::optional<Instant> step_open) {
  std::fill(step_chosen_.begin(), step_chosen_.end(), nullptr);
  for (SourceSlot& slot : slots_) {
    slot.taken = nullptr;
    if (slot.pending == nullptr) continue;
    if (!pacing_ && slot.pending->open_time != step_open) continue;
    const Uuid& id = slot.id;
    if (slot.latest != nullptr) {
      *slot.latest = *slot.pending;
    } else {
      slot.latest = &ctx_.latest_candles.insert_or_assign(id, *slot.pending).first->second;
    }
    slot.pending = nullptr;
    --pending_count_;
    slot.taken = slot.latest;
    const quant::OHLC& candle = *slot.taken;
    if (pacing_) {
      auto feed = recorders_.feeds.find(id);
      if (feed == recorders_.feeds.end()) {
        feed = opened(recorders_.feeds, id, prefix_,
                      journal::feed_file_path(services_.storage, ctx_.runner_id, ctx_.run_id, id));
      }
      feed->second.record(candle);
    }
    // Two sources of one ticker: the finer candle (it closes first) wins.
    choose(step_chosen_[slot.ticker], candle);
  }
  refill(step_candles_, ticker_nodes_, std::span<const market::TickerId>(step_tickers_),
         std::span<const quant::OHLC* const>(step_chosen_), step_places_);
  return {};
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
    results_of(trip.algorithm).record_round_trip(runner::ClosedTrip::of(trip));
  }
  trips_.clear();
  broker_->drain_order_events(order_events_);
  for (broker::OrderEvent& event : order_events_) {
    results_of(event.algorithm).record_order_event(event);
    if (step_event_) {
      snapshot_of(event.algorithm).orders.push_back(order_event_json(event));
      if (services_.live_history) live_orders_.push_back(event);
    }
    journal_of(event.algorithm).orders.record(std::move(event));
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
    journal_of(event.algorithm).account.record(std::move(event));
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
    std::stable_sort(waiting.fills.begin(), waiting.fills.end(), [](const auto& a, const auto& b) {
      if (a.order_id != b.order_id) return a.order_id < b.order_id;
      return a.timestamp < b.timestamp;
    });
  }
}

void Run::plan_instances() {
  plans_.clear();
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
      auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const SourceSlot& s) { return s.id == source_id; });
      if (slot == slots_.end()) continue;
      auto known = std::find(plan.tickers.begin(), plan.tickers.end(), source->second.ticker);
      plan.sources.emplace_back(static_cast<std::size_t>(slot - slots_.begin()),
                                static_cast<std::size_t>(known - plan.tickers.begin()));
      if (known == plan.tickers.end()) plan.tickers.push_back(source->second.ticker);
    }
    plan.chosen.assign(plan.tickers.size(), nullptr);
    plan.account = broker_->account_of(id);
    // Every source of the run in the run's order: the instance's candles are the broker's.
    plan.every_source = !plan.missing && plan.sources.size() == slots_.size();
    for (std::size_t k = 0; plan.every_source && k < plan.sources.size(); ++k) {
      plan.every_source = plan.sources[k].first == k;
    }
    plan.own_tickers = !plan.missing;
    for (std::size_t k = 0; plan.own_tickers && k < slots_.size(); ++k) {
      const market::TickerId& ticker = step_tickers_[slots_[k].ticker];
      const bool its_ticker = std::find(plan.tickers.begin(), plan.tickers.end(), ticker) != plan.tickers.end();
      const bool read = std::any_of(plan.sources.begin(), plan.sources.end(), [k](const auto& s) { return s.first == k; });
      plan.own_tickers = !its_ticker || read;
    }
    plans_.push_back(std::move(plan));
  }
}

Run::StateSink& Run::sink_of(std::size_t place, const broker::SimulatedBrokerState& state) {
  if (place >= state_sinks_.size()) state_sinks_.resize(place + 1);
  StateSink& sink = state_sinks_[place];
  if (sink.timeline != nullptr && sink.account == state.initiator) return sink;
  sink = StateSink{state.initiator, &timeline_of(state.initiator), &results_of(state.initiator)};
  return sink;
}

journal::BrokerTimeline& Run::timeline_of(const AlgorithmInstanceId& account) {
  auto timeline = recorders_.timelines.find(account);
  if (timeline == recorders_.timelines.end()) {
    timeline = opened(recorders_.timelines, account, ctx_.runner_id, account, ctx_.run_id, services_.storage,
                      saved_baseline_of(account));
  }
  return timeline->second;
}

journal::IndicatorTimeline& Run::indicators_of(const AlgorithmInstanceId& id, AlgorithmInstance& instance) {
  auto timeline = recorders_.indicators.find(id);
  if (timeline == recorders_.indicators.end()) {
    timeline = opened(recorders_.indicators, id, prefix_,
                      journal::algorithm_file_path(services_.storage, ctx_.runner_id, ctx_.run_id, id),
                      instance.algorithm->indicator_names());
  }
  return timeline->second;
}

Result<bool, RunnerError> Run::decide(broker::StepStates states) {
  // Every account is sampled, bankrupt or not.
  for (std::size_t place = 0; place < states.size(); ++place) {
    const broker::SimulatedBrokerState& state = states[place];
    StateSink& sink = sink_of(place, state);
    sink.timeline->record(state);
    runner::StateSample sample{state.net_worth, state.total_liabilities, state.margin_account, std::nullopt};
    if (state.bankruptcy) sample.bankruptcy = runner::Bankruptcy{state.bankruptcy->shortfall, state.bankruptcy->at};
    sink.results->record_state_sample(sample);
    if (step_event_) {
      const double free = state.net_worth.free_collateral;
      const double frozen = state.net_worth.frozen_collateral;
      const double liabilities = state.total_liabilities;
      // The percent is measured against the saved baseline, else the first sample's holdings.
      auto base = percent_bases_.find(state.initiator);
      if (base == percent_bases_.end()) {
        std::optional<double> saved;
        if (auto back = saved_.find(state.initiator); back != saved_.end()) saved = back->second.baseline;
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
  }
  const bool all_bankrupt = !states.empty() && std::all_of(states.begin(), states.end(), [](const auto& s) {
    return s.bankruptcy.has_value();
  });
  if (all_bankrupt) {
    kExec.warn("{}: Every account is bankrupt. Stopping the run.", prefix_);
    publish(RunEvent::Update{"Every account is bankrupt; the run ends here."});
    return false;
  }

  std::vector<quant::Action> step_actions;
  if (plans_.size() != ctx_.algorithms.size()) plan_instances();
  for (InstancePlan& plan : plans_) {
    const AlgorithmInstanceId& id = *plan.id;
    AlgorithmInstance& instance = *plan.instance;
    std::size_t at = plan.state;
    if (at >= states.size() || states[at].initiator != id) {
      at = 0;
      while (at < states.size() && states[at].initiator != id) ++at;
      plan.state = at;
    }
    if (at == states.size()) {
      return std::unexpected(
          RunnerError::validation(fmt::format("No broker state found for algorithm {}.", id.to_string())));
    }
    const broker::SimulatedBrokerState* state = &states[at];
    if (state->bankruptcy) continue;
    if (plan.missing) {
      return std::unexpected(
          RunnerError::validation(fmt::format("Data source with id {} not found.", plan.missing->to_string())));
    }
    // An instance sees the candles of its own sources only: one reading daily candles is not
    // handed the hourly candle the broker works with. Of two own sources of one ticker the
    // finer candle wins, as for the broker.
    const quant::algorithm::Candles* own_candles = &step_candles_.map;
    if (!plan.every_source) {
      std::fill(plan.chosen.begin(), plan.chosen.end(), nullptr);
      for (const auto& [slot, ticker] : plan.sources) {
        if (const quant::OHLC* taken = slots_[slot].taken) choose(plan.chosen[ticker], *taken);
      }
      refill(instance_candles_, ticker_nodes_, std::span<const market::TickerId>(plan.tickers),
             std::span<const quant::OHLC* const>(plan.chosen), plan.places);
      own_candles = &instance_candles_.map;
    }
    const quant::algorithm::Candles& candles = *own_candles;
    // The instance's orders and figures are asked of its account directly.
    broker::Simulator* account = plan.account;
    const std::vector<quant::Order>& open_orders =
        account != nullptr ? account->live_orders(id) : broker_->live_orders(id);
    if (fills_waiting_ != 0) {
      FillList& own = fill_list_of(id);
      if (!own.fills.empty()) {
        instance.algorithm->fills(own.fills);
        own.fills.clear();
        --fills_waiting_;
      }
    }
    const quant::AccountView& view =
        account != nullptr ? account->current_account_view(id) : broker_->current_account_view(id);
    quant::algorithm::Actions actions = instance.algorithm->run(state->balances, open_orders, candles, view);
    if (plan.journal == nullptr) plan.journal = &journal_of(id);
    journal::AlgorithmJournal& journal = *plan.journal;
    for (quant::Action& action : actions) {
      std::visit([&](auto& a) { a.initiator = id; }, action.value);
      journal.decisions.record(journal::DecisionRecord::from_action(action, state->timestamp));
      if (step_event_) {
        snapshot_of(id).decisions.push_back(decision_json(journal::DecisionRecord::from_action(action, state->timestamp)));
      }
    }
    if (step_event_) {
      const std::vector<double> values = instance.algorithm->indicator_outputs();
      if (!values.empty()) {
        const std::vector<std::string> names = instance.algorithm->indicator_names();
        std::map<std::string, double>& shown = snapshot_of(id).indicators;
        shown.clear();
        for (std::size_t i = 0; i < std::min(names.size(), values.size()); ++i) shown.insert_or_assign(names[i], values[i]);
      }
    }
    if (plan.results == nullptr) plan.results = &results_of(id);
    plan.results->record_decisions(actions.size());
    std::vector<double>& outputs = indicator_outputs_;
    instance.algorithm->indicator_outputs_into(outputs);
    if (!outputs.empty()) {
      if (plan.indicators == nullptr) plan.indicators = &indicators_of(id, instance);
      plan.indicators->record(state->timestamp, outputs);
    }
    // The first instance with actions hands its list over whole; the others' are moved in after.
    if (actions.empty()) continue;
    if (step_actions.empty()) {
      step_actions = std::move(actions);
    } else {
      step_actions.insert(step_actions.end(), std::make_move_iterator(actions.begin()),
                          std::make_move_iterator(actions.end()));
    }
  }
  if (!step_actions.empty()) broker_->handle_actions(std::move(step_actions));
  return true;
}

void Run::note_progress() {
  if (--steps_to_clock_ != 0) return;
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

std::size_t Run::lane_count() {
  // A backtest only (a live run publishes every step as it goes), of instances that each have
  // an account of their own and read every source of the run, or every source of their own
  // tickers (as in an instrument sweep).
  if (pacing_ || services_.live_history || !broker_ || ctx_.algorithms.size() < 2) return 1;
  std::size_t most = services_.step_lanes;
  if (most == 0) most = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  if (most < 2) return 1;
  if (plans_.size() != ctx_.algorithms.size()) plan_instances();
  std::set<const broker::Simulator*> accounts;
  for (const InstancePlan& plan : plans_) {
    if (plan.missing || !(plan.every_source || plan.own_tickers) || plan.account == nullptr) return 1;
    if (!accounts.insert(plan.account).second) return 1;
    // Built-in strategies only, each on its own: a plug-in or a group's children may share
    // what they hold between instances.
    const quant::algorithm::Algorithm* algorithm = plan.instance->algorithm.get();
    if (dynamic_cast<const quant::algorithm::BuiltinAlgorithm*>(algorithm) == nullptr ||
        dynamic_cast<const quant::algorithm::GroupAlgorithm*>(algorithm) != nullptr) {
      return 1;
    }
  }
  const std::size_t per = (plans_.size() + most - 1) / std::min(most, plans_.size());
  return (plans_.size() + per - 1) / per;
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

runner::AlgorithmResults& Run::lane_results(InstancePlan& plan, const AlgorithmInstanceId& id) {
  return lane_own(plan.results, id == *plan.id, [&]() -> runner::AlgorithmResults& { return results_of(id); });
}

journal::AlgorithmJournal& Run::lane_journal(InstancePlan& plan, const AlgorithmInstanceId& id) {
  return lane_own(plan.journal, id == *plan.id, [&]() -> journal::AlgorithmJournal& { return journal_of(id); });
}

bool Run::lane_step(Lane& lane, const broker::CandleMap& candles, std::size_t step, bool sample_only) {
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    if (auto stepped = plans_[k].account->step(candles); !stepped) {
      kExec.error("{}: Broker update failed: {}", prefix_, stepped.error().debug());
      lane.failed.emplace(step, RunnerError::broker_adapter(stepped.error().message()));
      return false;
    }
  }
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    InstancePlan& plan = plans_[k];
    broker::Simulator& account = *plan.account;
    std::vector<quant::algorithm::OrderFill>& fills = lane.fills[k - lane.first];
    fills.clear();
    if (!account.has_records()) continue;
    account.drain_round_trips(lane.trips);
    for (const broker::RoundTrip& trip : lane.trips) {
      lane_results(plan, trip.algorithm).record_round_trip(runner::ClosedTrip::of(trip));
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
  // Every account is sampled, bankrupt or not.
  bool all_bankrupt = true;
  for (std::size_t k = lane.first; k < lane.end; ++k) {
    InstancePlan& plan = plans_[k];
    const broker::SimulatedBrokerState& state = plan.account->state();
    journal::BrokerTimeline*& timeline = lane.timelines[k - lane.first];
    if (timeline == nullptr) {
      std::lock_guard lock(opening_);
      timeline = &timeline_of(state.initiator);
    }
    timeline->record(state);
    runner::StateSample sample{state.net_worth, state.total_liabilities, state.margin_account, std::nullopt};
    if (state.bankruptcy) sample.bankruptcy = runner::Bankruptcy{state.bankruptcy->shortfall, state.bankruptcy->at};
    lane_results(plan, state.initiator).record_state_sample(sample);
    if (!state.bankruptcy) all_bankrupt = false;
  }
  if (all_bankrupt && !lane.dead) {
    lane.dead = true;
    lane.died_at = step;
    return false;
  }
  if (sample_only || lane.dead) return true;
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
      refill(own, lane.nodes, std::span<const market::TickerId>(plan.tickers),
             std::span<const quant::OHLC* const>(lane.chosen), lane.places[k - lane.first]);
      own_candles = &own.map;
    }
    const std::vector<quant::Order>& open_orders = account.live_orders(id);
    const quant::AccountView& view = account.current_account_view(id);
    quant::algorithm::Actions actions = instance.algorithm->run(state.balances, open_orders, *own_candles, view);
    journal::AlgorithmJournal& journal = lane_journal(plan, id);
    for (quant::Action& action : actions) {
      std::visit([&](auto& a) { a.initiator = id; }, action.value);
      journal.decisions.record(journal::DecisionRecord::from_action(action, state.timestamp));
    }
    lane_results(plan, id).record_decisions(actions.size());
    instance.algorithm->indicator_outputs_into(lane.outputs);
    if (!lane.outputs.empty()) {
      if (plan.indicators == nullptr) {
        std::lock_guard lock(opening_);
        plan.indicators = &indicators_of(id, instance);
      }
      plan.indicators->record(state.timestamp, lane.outputs);
    }
    if (!actions.empty()) account.handle_actions(std::move(actions));
  }
  return true;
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

boost::asio::awaitable<Status<RunnerError>> Run::gather(Chunk& chunk, bool& cancelled, bool& paused,
                                                        bool& publishing) {
  chunk.steps.resize(chunk_steps_);
  chunk.gathered = 0;
  chunk.last = false;
  chunk.before = ctx_.steps_completed;
  while (chunk.gathered < chunk_steps_) {
    if (publishing) note_progress();
    publishing = true;
    if (!control_.unchanged_running() && stop_asked(cancelled, paused)) {
      chunk.last = true;
      break;
    }
    if (!collect_ready()) {
      if (auto collected = co_await collect_candles(); !collected) co_return std::unexpected(collected.error());
    }
    if (pending_count_ == 0) {
      kExec.info("{}: Every data source is exhausted. Stopping the run.", prefix_);
      chunk.last = true;
      break;
    }
    std::optional<Instant> first;
    for (const SourceSlot& slot : slots_) {
      if (slot.pending != nullptr && (!first || slot.pending->open_time < *first)) first = slot.pending->open_time;
    }
    ++ctx_.steps_completed;
    if (auto taken = consume_candles(first); !taken) co_return std::unexpected(taken.error());
    chunk.steps[chunk.gathered++] = step_candles_.map;
  }
  co_return Status<RunnerError>{};
}

void Run::plan_lanes(std::size_t count) {
  chunk_steps_ = services_.lane_chunk_steps != 0
                     ? services_.lane_chunk_steps
                     : std::clamp(kChunkCandles / std::max<std::size_t>(1, step_tickers_.size()), kFewestChunkSteps,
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

boost::asio::awaitable<Status<RunnerError>> Run::step_in_lanes(LaneCrew& crew, bool& cancelled, bool& paused) {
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
    crew.start(work);
    Chunk& next = chunks_[1 - at];
    next.gathered = 0;
    Status<RunnerError> gathered{};
    if (!current.last) gathered = co_await gather(next, cancelled, paused, publishing);
    crew.wait();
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
      crew.start(work);
      crew.wait();
    }
    // The first failure, in step order and then in the lanes' order, ends the run.
    const Lane* failed = nullptr;
    for (const Lane& lane : lanes_) {
      if (lane.failed && (failed == nullptr || lane.failed->first < failed->failed->first)) failed = &lane;
    }
    if (failed != nullptr) co_return std::unexpected(failed->failed->second);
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

std::map<Uuid, market::TickerId> Run::source_tickers() const {
  std::map<Uuid, market::TickerId> tickers;
  for (const auto& [id, source] : ctx_.data_sources) tickers.emplace(id, source.ticker);
  return tickers;
}

// A run that follows a live feed starts with its indicators fed from the store; a run that
// replays history has no warm-up and leaves the statuses as they were.
boost::asio::awaitable<void> Run::warm_up_indicators() {
  std::vector<WarmUpSeries> series;
  for (auto& [id, source] : ctx_.data_sources) {
    if (source.source.live()) series.push_back(WarmUpSeries{id, source.ticker, source.interval});
  }
  if (series.empty()) co_return;
  const Instant end = ctx_.history_end.value_or(Instant(services_.clock->now_utc()));
  const quant::data::DataServices data = services_.sources.data;
  const std::optional<std::string> credentials = ctx_.caller_credentials;
  WarmUpReader read = [data, credentials](const WarmUpSeries& s, std::int64_t count,
                                          Instant until) -> boost::asio::awaitable<Result<std::vector<quant::OHLC>, std::string>> {
    auto reading = quant::data::DataSet::prepare_for_warm_up(data, credentials, std::nullopt, s.ticker, s.interval, count,
                                                              until);
    co_return co_await std::move(reading);
  };
  auto warming = warm_up(ctx_.algorithms, series, source_tickers(), end, read, prefix_,
                         [this](std::string message) { publish(RunEvent::Update{std::move(message)}); });
  std::map<AlgorithmInstanceId, WarmUpStatus> statuses = co_await std::move(warming);
  ctx_.warm_up = statuses;
  if (services_.live_history) {
    auto guard = services_.live_history->write();
    if (!guard->poisoned) guard->warm_up = std::move(statuses);
  }
}

boost::asio::awaitable<Status<RunnerError>> Run::wait_for_tick() {
  const std::int64_t now = services_.clock->now_utc().time_since_epoch().count();
  const std::int64_t tick = pacing_->next_start(pacing_->floor(now));
  const std::int64_t wait = std::max<std::int64_t>(0, tick + 2000 - now);
  async::Timers& timers = services_.timers != nullptr ? *services_.timers : async::SystemTimers::instance();
  if (control_open_) {
    auto sleeping = timers.sleep_for(std::chrono::milliseconds(wait));
    auto changing = control_.changed();
    auto selecting = async::select(*random_, std::move(sleeping), std::move(changing));
    auto outcome = co_await std::move(selecting);
    if (outcome.index() == 1) {
      const async::WaitStatus& changed = std::get<1>(outcome);
      // Without writers only the timer can end a wait.
      if (!changed && changed.error().is_closed()) control_open_ = false;
      if (!changed && !changed.error().is_closed()) co_return std::unexpected(RunnerError::cancelled());
      co_return Status<RunnerError>{};
    }
    if (!std::get<0>(outcome)) co_return std::unexpected(RunnerError::cancelled());
  } else {
    auto sleeping = timers.sleep_for(std::chrono::milliseconds(wait));
    if (auto slept = co_await std::move(sleeping); !slept) co_return std::unexpected(RunnerError::cancelled());
  }
  ticked_ = true;
  last_tick_ms_ = tick;
  co_return Status<RunnerError>{};
}

boost::asio::awaitable<void> Run::publish_step() {
  LiveStep step = std::move(*step_event_);
  step_event_.reset();
  if (services_.live_history) {
    // The history's copy is made before the lock: the lock is held for the push alone.
    LiveStep kept = step;
    auto guard = services_.live_history->write();
    // A history whose recording broke half-way is skipped.
    if (!guard->poisoned) guard->push(std::move(kept));
  }
  publish_body(RunEvent::Step{std::move(step)});
  co_return;
}

boost::asio::awaitable<void> Run::record_live_events() {
  if (!services_.live_history || (live_orders_.empty() && live_accounts_.empty())) co_return;
  {
    auto guard = services_.live_history->write();
    if (!guard->poisoned) {
      for (broker::OrderEvent& e : live_orders_) guard->order_events.push_back(std::move(e));
      for (broker::AccountEvent& e : live_accounts_) guard->account_events.push_back(std::move(e));
    }
  }
  live_orders_.clear();
  live_accounts_.clear();
}

boost::asio::awaitable<Status<RunnerError>> Run::finalize(bool cancelled) {
  // The recorders merge their parts at once (each on the blocking pool); their outcomes are
  // reported afterwards in the fixed order timelines, journals, indicator series.
  using PathDone = std::expected<std::filesystem::path, journal::RecordingError>;
  using JournalDone = std::expected<journal::AlgorithmJournal::Paths, journal::RecordingError>;
  std::vector<std::optional<PathDone>> timelines(recorders_.timelines.size());
  std::vector<std::optional<JournalDone>> journals(recorders_.journals.size());
  std::vector<std::optional<PathDone>> indicators(recorders_.indicators.size());
  std::vector<boost::asio::awaitable<void>> merges;
  std::size_t k = 0;
  for (auto& [id, timeline] : recorders_.timelines) merges.push_back(finish_into(timeline, timelines[k++]));
  k = 0;
  for (auto& [id, journal] : recorders_.journals) merges.push_back(finish_into(journal, journals[k++]));
  k = 0;
  for (auto& [id, timeline] : recorders_.indicators) merges.push_back(finish_into(timeline, indicators[k++]));
  co_await all_of(std::move(merges));

  std::optional<RunnerError> failure;
  auto hold = [&](const broker::ExecutionContextError& error) {
    if (!failure) failure = RunnerError::broker_adapter(error.message());
  };
  k = 0;
  for (auto& [id, timeline] : recorders_.timelines) {
    const PathDone& done = *timelines[k++];
    if (done) {
      kExec.info("{}: Broker timeline for algorithm {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize broker timeline for algorithm {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  recorders_.timelines.clear();
  k = 0;
  for (auto& [id, journal] : recorders_.journals) {
    const JournalDone& done = *journals[k++];
    if (done) {
      kExec.info("{}: Journal for algorithm {} written to {} and {}", prefix_, id.to_string(), done->decisions.string(),
                 done->orders.string());
    } else {
      kExec.error("{}: Failed to finalize journal for algorithm {}: {}", prefix_, id.to_string(), done.error().debug());
      hold(done.error());
    }
  }
  recorders_.journals.clear();
  k = 0;
  for (auto& [id, timeline] : recorders_.indicators) {
    const PathDone& done = *indicators[k++];
    if (done) {
      kExec.info("{}: Indicator series for algorithm {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize indicator series for algorithm {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  recorders_.indicators.clear();
  for (auto& [id, feed] : recorders_.feeds) {
    auto done = co_await feed.finish();
    if (done) {
      kExec.info("{}: Received feed of data source {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize the received feed of data source {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  recorders_.feeds.clear();
  if (failure) co_return std::unexpected(*failure);
  if (cancelled) co_return std::unexpected(RunnerError::cancelled());
  co_return Status<RunnerError>{};
}

// Writes what is buffered and leaves every part for the resumed run, then the instances' own
// states and state.json. Every recorder is parked before the first failure is reported.
boost::asio::awaitable<Status<RunnerError>> Run::pause() {
  broker::Snapshots snapshots = broker_->save_state();
  std::optional<RunnerError> failure;
  auto hold = [&](const journal::RecordingError& error) {
    if (!failure) failure = RunnerError::broker_adapter(error.message());
  };
  std::map<AlgorithmInstanceId, std::optional<double>> baselines;
  for (auto& [id, timeline] : recorders_.timelines) {
    auto parked = co_await timeline.park();
    if (parked) {
      baselines.emplace(id, stored_baseline(*parked));
    } else {
      hold(parked.error());
    }
  }
  recorders_.timelines.clear();
  std::map<AlgorithmInstanceId, journal::JournalSequences> sequences;
  for (auto& [id, journal] : recorders_.journals) {
    auto parked = co_await journal.park();
    if (parked) {
      sequences.emplace(id, *parked);
    } else {
      hold(parked.error());
    }
  }
  recorders_.journals.clear();
  for (auto& [id, timeline] : recorders_.indicators) {
    if (auto parked = co_await timeline.park(); !parked) hold(parked.error());
  }
  recorders_.indicators.clear();
  for (auto& [id, feed] : recorders_.feeds) {
    if (auto parked = co_await feed.park(); !parked) hold(parked.error());
  }
  recorders_.feeds.clear();
  if (failure) co_return std::unexpected(*failure);

  RunState state;
  state.id = ctx_.run_id;
  state.runner = ctx_.runner_id;
  state.paused_at = Instant(services_.clock->now_utc());
  state.steps_completed = ctx_.steps_completed;
  state.steps_total = ctx_.steps_total;
  for (const auto& [id, candle] : ctx_.latest_candles) state.cursors.emplace(id, candle.close_time);
  state.seed = ctx_.seed;
  if (auto saved = save_instances(std::move(snapshots), baselines, sequences, state.algorithms); !saved) {
    co_return std::unexpected(saved.error());
  }
  if (auto written = write_run_state(*services_.file_system, services_.storage, state); !written) {
    co_return std::unexpected(written.error());
  }
  kExec.info("{}: Paused after {}/{} steps; state written to {}", prefix_, ctx_.steps_completed,
             format_step_total(ctx_.steps_total), run_state_path(services_.storage, ctx_.runner_id, ctx_.run_id).string());
  publish(RunEvent::Update{});
  broker_.reset();
  co_return std::unexpected(RunnerError::paused());
}

Status<RunnerError> Run::save_instances(broker::Snapshots snapshots,
                                        const std::map<AlgorithmInstanceId, std::optional<double>>& baselines,
                                        const std::map<AlgorithmInstanceId, journal::JournalSequences>& sequences,
                                        std::map<AlgorithmInstanceId, AlgorithmState>& algorithms) {
  files::FileSystem& fs = *services_.file_system;
  for (auto& [id, instance] : ctx_.algorithms) {
    auto snapshot = snapshots.find(id);
    if (snapshot == snapshots.end()) {
      kExec.error("{}: Broker has no state to save for algorithm {}", prefix_, id.to_string());
      return std::unexpected(RunnerError::validation(
          fmt::format("Cannot pause: the broker reported no state for algorithm instance {}.", id.to_string())));
    }
    const auto path = runner::algorithm_state_path(services_.storage, ctx_.runner_id, id, ctx_.run_id);
    if (auto made = fs.create_directories(path.parent_path()); !made) {
      return std::unexpected(RunnerError::io(fmt::format("Failed to create run directory: {}", made.error().reason())));
    }
    const std::optional<json::Value> captured = instance.algorithm->capture();
    const std::string text = captured ? json::dump(*captured, json::Layout::pretty) : std::string("null");
    if (auto written = files::write_atomic(fs, path, text); !written) {
      return std::unexpected(RunnerError::io(fmt::format("Failed to write {}: {}", path.string(), written.error().message())));
    }
    AlgorithmState& state = algorithms[id];
    state.broker = std::move(snapshot->second);
    snapshots.erase(snapshot);
    if (auto results = ctx_.results.find(id); results != ctx_.results.end()) state.results = results->second;
    // An instance whose recorders this stretch of the run never opened keeps what it came
    // back with.
    auto seq = sequences.find(id);
    state.journal_sequences = seq != sequences.end() ? seq->second : saved_sequences_of(id);
    if (auto base = baselines.find(id); base != baselines.end()) {
      state.timeline_baseline = base->second;
    } else if (auto back = saved_.find(id); back != saved_.end()) {
      state.timeline_baseline = back->second.baseline;
    }
  }
  return {};
}

boost::asio::awaitable<Status<RunnerError>> Run::execute() {
  kExec.info("{}: Starting execution context", prefix_);
  publish(RunEvent::Update{"Starting execution context..."});
  if (services_.blocking == nullptr || services_.clock == nullptr) {
    co_return std::unexpected(RunnerError::validation("The run has no blocking pool or clock."));
  }
  // What the paused run had gathered comes back first: a resumed run that pauses again while
  // it comes up still reports its results up to the first pause.
  if (ctx_.run_state) {
    for (const auto& [id, state] : ctx_.run_state->algorithms) {
      saved_.emplace(id, SavedSequences{state.timeline_baseline, state.journal_sequences});
      ctx_.results.try_emplace(id, state.results);
    }
  }
  if (auto ready = co_await initialize(); !ready) {
    // A fresh run paused while it comes up has nothing to keep and is cancelled; a resumed one
    // stays paused, its saved state untouched.
    if (ready.error().kind() == RunnerError::Kind::Paused && !ctx_.run_state) {
      co_return std::unexpected(RunnerError::cancelled());
    }
    co_return std::unexpected(ready.error());
  }
  remove_saved_states();
  // A resumed run opens the journal and indicator series of every instance at once: one that
  // records nothing more (its account went bankrupt while paused) still merges the parts it
  // wrote before the pause.
  if (ctx_.run_state) {
    for (auto& [id, instance] : ctx_.algorithms) {
      journal_of(id);
      if (!instance.algorithm->indicator_names().empty()) indicators_of(id, instance);
    }
  }
  if (auto counted = count_steps(); !counted) co_return std::unexpected(counted.error());
  place_sources();
  publish_progress(false);
  progress_at_ = services_.clock->now_steady();
  clock_read_at_ = progress_at_;
  publish(RunEvent::Update{});

  // A run that reads a live source is paced by its finest live interval.
  for (const Uuid& id : source_ids_) {
    RunDataSource& source = ctx_.data_sources.at(id);
    if (!source.source.live()) continue;
    // The first of the shortest wins.
    if (!pacing_ || source.interval.seconds() < pacing_seconds_) {
      pacing_ = source.interval.bucketing();
      pacing_seconds_ = source.interval.seconds();
    }
  }
  random_ = services_.random ? services_.random
                             : std::make_shared<SeededRandom>(quant::derive_seed(ctx_.seed, "run/pacing"));

  bool cancelled = false;
  bool paused = false;
  bool publishing = false;  // the first step publishes nothing before its control check
  std::unique_ptr<LaneCrew> crew;
  if (const std::size_t count = lane_count(); count > 1) {
    plan_lanes(count);
    crew = LaneCrew::hire(lanes_.size());
    if (!crew) {
      kExec.warn("{}: The threads to step the instances side by side could not be started; they are stepped one "
                 "after another.",
                 prefix_);
    }
  }
  const bool in_lanes = crew != nullptr;
  if (in_lanes) {
    if (auto stepped = co_await step_in_lanes(*crew, cancelled, paused); !stepped) {
      co_return std::unexpected(stepped.error());
    }
  }
  crew.reset();  // the lanes' threads are not needed for the end
  while (!in_lanes) {
    if (publishing) {
      if (step_event_) co_await publish_step();
      note_progress();
    }
    publishing = true;
    if (!control_.unchanged_running() && stop_asked(cancelled, paused)) break;
    if (!collect_ready()) {
      if (auto collected = co_await collect_candles(); !collected) co_return std::unexpected(collected.error());
    }
    std::optional<Instant> step_open;
    std::int64_t step_time_ms = 0;
    if (pending_count_ == 0) {
      if (!pacing_) {
        kExec.info("{}: Every data source is exhausted. Stopping the run.", prefix_);
        break;
      }
      if (!ticked_) {
        // Nothing arrived: sleep to 2 s past the next bucket start, then look again.
        if (auto waited = co_await wait_for_tick(); !waited) co_return std::unexpected(waited.error());
        publishing = false;
        continue;
      }
      // Nothing arrived by the bucket either: a step without candles, stamped with its start.
      step_time_ms = last_tick_ms_;
    } else {
      std::optional<Instant> first;
      for (const SourceSlot& slot : slots_) {
        if (slot.pending != nullptr && (!first || slot.pending->open_time < *first)) first = slot.pending->open_time;
      }
      step_open = first;
      step_time_ms = unix_ms(*first);
    }
    ticked_ = false;
    ++ctx_.steps_completed;
    if (pacing_) step_event_ = LiveStep{ctx_.run_id, step_time_ms, {}, {}};

    if (auto taken = consume_candles(step_open); !taken) {
      co_return std::unexpected(taken.error());
    }
    const broker::CandleMap& step_candles = step_candles_.map;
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

  if (paused) {
    publish_progress(false);
    publish(RunEvent::Update{"Pausing the runner..."});
  } else {
    if (cancelled) {
      publish_progress(false);
    } else {
      publish_progress(true);
    }
    publish(RunEvent::Update{"Finalizing the runner..."});
  }
  for (const broker::RoundTrip& trip : broker_->take_round_trips()) {
    results_of(trip.algorithm).record_round_trip(runner::ClosedTrip::of(trip));
  }
  if (paused) co_return co_await pause();
  co_return co_await finalize(cancelled);
}

}  // namespace

std::string format_step_total(std::optional<std::uint64_t> total) {
  return total ? std::to_string(*total) : std::string("indefinite");
}

boost::asio::awaitable<Status<runner::RunnerError>> run_execution(ExecutionContext& context, RunServices services,
                                                                RunControl control) {
  Run run(context, std::move(services), control);
  co_return co_await run.execute();
}

}  // namespace qv::engine::run
