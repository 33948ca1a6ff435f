#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/broker/broker.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "candle_feed.h"
#include "lanes.h"
#include "run_recorders.h"
#include "step_maps.h"

namespace qv::engine::core::runner::run {

inline constexpr log::Target kExec{"EXEC"};

// The steps a backtest takes between two offers of its pool worker, unless its services say.
inline constexpr std::size_t kTurnSteps = 4096;

// The list of actions an instance's step returns, held so that an empty one without a buffer
// (what most steps return, or what is left once the list was moved on) is let go without a call
// of its destructor, which would have nothing to free.
class StepActions {
 public:
  template <class Make>
  explicit StepActions(Make&& make) : list_(std::forward<Make>(make)()) {}
  StepActions(const StepActions&) = delete;
  StepActions& operator=(const StepActions&) = delete;
  ~StepActions() {
    if (list_.capacity() != 0) [[unlikely]] std::destroy_at(&list_);
  }
  quant::algorithm::Actions& operator*() { return list_; }

 private:
  union {
    quant::algorithm::Actions list_;
  };
};

// One run from its start to its end. It owns what the run needs besides its context: the
// candle feed, the broker, the recorders, what each instance is handed per step, the lanes a
// backtest of independent accounts steps in, and the pacing of a live run. Its parts live in
// files of their own: the start and the end (run.cpp), the step loop and the instances'
// decisions (run_loop.cpp), the lanes (lanes.cpp), live pacing and warm-up (live_pacing.cpp),
// and the pause and the finalisation (run_pause.cpp).
class Run {
 public:
  Run(ExecutionContext& context, RunServices services, const RunControl& control)
      : ctx_(context), services_(std::move(services)), control_(control.subscribe()),
        prefix_(fmt::format("{}/{}", ctx_.runner_id.to_string(), ctx_.run_id.to_string())),
        recorders_(ctx_, services_, prefix_) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  boost::asio::awaitable<Status<records::RunnerError>> execute();

 private:
  // ---- Start and end (run.cpp) ----
  void publish(RunEvent::Update update) { publish_body(std::move(update)); }
  template <class Body>
  void publish_body(Body body) {
    if (services_.events) services_.events->publish(ctx_.runner_id, RunEvent{ctx_.run_id, std::move(body)});
  }
  void publish_progress(bool finished);
  // Where the downloads made for this run publish their progress: under the runner's topic,
  // each message also as the run's own update, so a client following the runner sees the run
  // wait for its data.
  quant::data::DataEventSink progress_sink() const {
    return quant::data::DataEventSink{ctx_.runner_id, services_.sources.data.bus, ctx_.run_id, true};
  }
  // Everything before the first step: the instances, sources and broker come up, a resumed
  // run's saved states go, the steps are counted and the sources placed.
  boost::asio::awaitable<Status<records::RunnerError>> start();
  // After the last step: the final progress, the last round trips, then the pause or the
  // finalisation.
  boost::asio::awaitable<Status<records::RunnerError>> end(bool cancelled, bool paused);
  boost::asio::awaitable<Status<records::RunnerError>> initialize();
  Result<sdk::market::Ticker, records::RunnerError> ticker_of(const Uuid& source_id) const;
  Status<records::RunnerError> prepare_algorithms();
  // The sources once per reference (`references`, in the instances' order).
  boost::asio::awaitable<Status<records::RunnerError>> initialize_sources(const std::vector<Uuid>& references);
  Status<records::RunnerError> initialize_broker(const std::vector<sdk::market::Ticker>& run_tickers);
  Status<records::RunnerError> restore_instance(const AlgorithmInstanceId& id, AlgorithmInstance& instance);
  void remove_saved_states();
  Status<records::RunnerError> count_steps();
  // The finest live interval's bucketing of a run that reads a live source.
  void choose_pacing();

  // ---- The step loop (run_loop.cpp) ----
  // Steps one step after another on the run's thread until the sources are exhausted, every
  // account is bankrupt, or the run is asked to stop (`cancelled`) or pause (`paused`).
  boost::asio::awaitable<Status<records::RunnerError>> step_one_by_one(bool& cancelled, bool& paused);
  // A backtest's steps on the candles its sources have ready, one after another on the run's
  // thread without suspending, until its pool worker is to be offered (`turn`), a source has
  // to be refilled (`refill`) or the run ends here (`ended`: every source exhausted, every
  // account bankrupt, or a stop or pause asked). A call resumes `from` where the last one
  // left off: the run's first step (no progress before it), after the offer (the control
  // check next), or after the refill (the step itself next).
  enum class Ready : std::uint8_t { turn, refill, ended };
  enum class Resume : std::uint8_t { first, next, turned, refilled };
  Result<Ready, records::RunnerError> step_ready(Resume from, bool& cancelled, bool& paused);
  // A live run's steps (a backtest's are step_ready's).
  boost::asio::awaitable<Status<records::RunnerError>> step_live(bool& cancelled, bool& paused);
  // The step's round trips, order and account events into the results and journals, its fills
  // into fill_lists_.
  void drain_broker_records();
  // false: every account is bankrupt and the run ends here. Both are taken into the step
  // loops (run_loop.cpp), the only callers.
  [[gnu::always_inline]] inline Result<bool, records::RunnerError> decide(broker::StepStates states);
  // Every account's state sample into its timeline and results (and the live step); true when
  // every account is bankrupt.
  [[gnu::always_inline]] inline bool sample_states(broker::StepStates states);
  // The log line and the event of a run whose every account is bankrupt.
  [[gnu::cold, gnu::noinline]] void note_all_bankrupt();
  // A live step's account figures of one account.
  [[gnu::cold, gnu::noinline]] void show_account(const broker::SimulatedBrokerState& state);
  struct InstancePlan;
  // One instance's decision of the step, its actions appended to `step_actions`; taken into
  // the step loops too.
  [[gnu::always_inline]] inline Status<records::RunnerError> decide_instance(InstancePlan& plan, broker::StepStates states,
                                              std::vector<sdk::quant::Action>& step_actions);
  // The instance's actions of the step, stamped with it, into its decisions journal (and the
  // live step's snapshot).
  [[gnu::noinline]] void record_actions(const AlgorithmInstanceId& id, quant::algorithm::Actions& actions, Instant at,
                                        journal::AlgorithmJournal& journal);
  // A live step's snapshot of the instance's indicator values.
  [[gnu::cold, gnu::noinline]] void show_indicators(const AlgorithmInstanceId& id, AlgorithmInstance& instance);
  // What decide needs of each instance, in ctx_.algorithms order; made at its first call.
  void plan_instances();
  // Where the plan's instance's indicator outputs are read from, asked of its algorithm now.
  [[gnu::cold, gnu::noinline]] void plan_outputs(InstancePlan& plan);
  // The same, and whether the instance takes the step's candles at the places of the run's
  // tickers (Algorithm::bind_step_tickers); whether the step's map is still read by anyone.
  [[gnu::cold, gnu::noinline]] void plan_step(InstancePlan& plan);
  // Between two steps: the clock read now and then, and progress published every 300 ms. Most
  // steps only count down to the next reading.
  void note_progress() {
    if (--steps_to_clock_ != 0) return;
    read_clock();
  }
  // The reading itself.
  void read_clock();
  // Whether the run was asked to pause or to stop: sets `paused` or `cancelled`, as asked.
  bool stop_asked(bool& cancelled, bool& paused);
  // Between two steps of a backtest: every `turn_steps_`-th time, offers the run's pool worker
  // (compute::offer_turn) and lets the run's executor go on to its next handler, where a pool
  // that runs backtests in turns may hand the worker over.
  bool turn_due() {
    if (--steps_to_turn_ != 0) return false;
    steps_to_turn_ = turn_steps_;
    return true;
  }
  boost::asio::awaitable<void> offer_turn();

  // ---- Live pacing and warm-up (live_pacing.cpp) ----
  // Live pacing: sleeps until 2 s after the next bucket start of the finest live interval, or
  // until the control changes. Fails only when the run's task is cancelled.
  boost::asio::awaitable<Status<records::RunnerError>> wait_for_tick();
  // Live runs, before a wait: the recorders' rows are written as parts once the run has stepped
  // since its last such write and that write is an hour of the run's clock old (or there was
  // none yet), so that a run the engine does not live to end loses no more than its last hour.
  boost::asio::awaitable<void> write_parts_if_due();
  // Live runs: the step event of the last step into the history and out to the subscribers,
  // and the step's order and account events into the history.
  boost::asio::awaitable<void> publish_step();
  boost::asio::awaitable<void> record_live_events();
  // Live runs: the candles each source delivered this step into its feed record.
  void record_feeds();
  AlgorithmSnapshot& snapshot_of(const AlgorithmInstanceId& id) { return step_event_->algorithms[id]; }
  std::map<Uuid, sdk::market::TickerId> source_tickers() const;
  boost::asio::awaitable<void> warm_up_indicators();

  // ---- Lanes (lanes.cpp) ----
  // The number of lanes this run's instances would step in; 1: none.
  std::size_t lane_count();
  // Shares the instances out among `count` lanes (lanes_).
  void plan_lanes(std::size_t count);
  boost::asio::awaitable<Status<records::RunnerError>> step_in_lanes(bool& cancelled, bool& paused);
  boost::asio::awaitable<Status<records::RunnerError>> gather(Chunk& chunk, bool& cancelled, bool& paused,
                                                             bool& publishing);
  // One step of one lane: its accounts step, their records go to their results and journals,
  // their states are sampled, and unless `sample_only` its instances decide. false: the lane
  // stops there (it failed, or every account of it has just gone bankrupt).
  bool lane_step(Lane& lane, const broker::CandleMap& candles, std::size_t step, bool sample_only);
  // The records of the lane's accounts of the step into results and journals, their fills
  // into the lane's lists.
  void lane_drain(Lane& lane, std::size_t step);
  // Samples the lane's accounts; true when every one of them is bankrupt.
  bool lane_sample(Lane& lane);
  void lane_decide(Lane& lane, const broker::CandleMap& candles);
  // Publishes the margin events of the chunk's lanes up to step `until`, in step order.
  void publish_lane_margins(std::size_t until);
  template <class T, class Open>
  T& lane_own(T*& kept, bool own, Open open);
  records::AlgorithmResults& lane_results(InstancePlan& plan, const AlgorithmInstanceId& id);
  journal::AlgorithmJournal& lane_journal(InstancePlan& plan, const AlgorithmInstanceId& id);

  // ---- Checkpoints (run_pause.cpp) ----
  // The run's checkpoint record at `steps` steps: its identity, steps and results (the
  // recordings' rows are the recorders').
  records::RunCheckpoint checkpoint_at(std::uint64_t steps) const;
  // A backtest at the step its next checkpoint is due (next_checkpoint_): the recorders seal
  // what they hold, and the next one is due a checkpoint's steps later; or, while the last
  // one's record is still being written, a little later. Within the checkpoint interval of the
  // last one, the next is due a checkpoint's steps later instead.
  void checkpoint_due(std::uint64_t steps);
  // The first checkpoint (a fresh run's, at no steps) or the paused run's rows taken up
  // (a resumed run's), before the first step.
  boost::asio::awaitable<Status<records::RunnerError>> start_checkpoints();

  // ---- Pause and finalisation (run_pause.cpp) ----
  boost::asio::awaitable<Status<records::RunnerError>> finalize(bool cancelled);
  boost::asio::awaitable<Status<records::RunnerError>> pause();
  Status<records::RunnerError> save_instances(broker::Snapshots snapshots, const RunRecorders::Parked& parked,
                                             std::map<AlgorithmInstanceId, AlgorithmState>& algorithms);

  records::AlgorithmResults& results_of(const AlgorithmInstanceId& id) { return ctx_.results[id]; }

  ExecutionContext& ctx_;
  RunServices services_;
  RunControlReceiver control_;
  std::string prefix_;
  RunRecorders recorders_;
  std::vector<std::filesystem::path> restored_files_;  // removed once initialisation succeeded
  // Per instance, where its orders take their ids: a sequence derived from the run's seed and
  // the instance, so that ids depend neither on the lanes nor on other runs.
  std::map<AlgorithmInstanceId, std::shared_ptr<SeededRandom>> order_ids_;

  std::vector<Uuid> source_ids_;  // sorted, distinct
  std::optional<broker::BrokerAdapter> broker_;
  CandleFeed feed_;
  // The broker's accounts trade the feed's tickers: it takes the step's candles at their places
  // (CandleFeed::chosen) instead of the map.
  bool broker_places_ = false;

  // Live runs: the bucketing of the finest live interval; none for a backtest.
  std::optional<sdk::quant::Bucketing> pacing_;
  std::uint32_t pacing_seconds_ = 0;
  bool ticked_ = false;            // the last wait ended at a bucket start
  std::int64_t last_tick_ms_ = 0;  // that bucket start
  bool control_open_ = true;
  // When the recorders' rows were last written as parts along the run (none yet), and the
  // steps completed then.
  std::optional<std::int64_t> parts_written_ms_;
  std::uint64_t steps_at_parts_ = 0;
  // Backtests: the steps between two checkpoints, the steps at the first (the run's start, from
  // which they are counted), and the step at which the next one is due (never, for a live run:
  // its recorders' rows are checkpointed with their parts, Run::write_parts_if_due).
  std::uint64_t checkpoint_every_ = 0;
  std::uint64_t checkpoint_from_ = 0;
  std::uint64_t next_checkpoint_ = std::numeric_limits<std::uint64_t>::max();
  std::chrono::steady_clock::time_point checkpointed_at_{};  // when the last one was sealed
  std::shared_ptr<RandomSource> random_;
  std::optional<LiveStep> step_event_;
  std::vector<broker::OrderEvent> live_orders_;  // the step's copies for the live history
  std::vector<broker::AccountEvent> live_accounts_;
  std::map<AlgorithmInstanceId, std::optional<double>> percent_bases_;

  // One instance: its sources (slot, place of the ticker among its own tickers), and the
  // recorders it writes to once they are open.
  struct InstancePlan {
    // Its entry in ctx_.algorithms, whose nodes stay put during the run (the plans are made
    // again should the number of instances change).
    const AlgorithmInstanceId* id = nullptr;
    AlgorithmInstance* instance = nullptr;
    std::optional<Uuid> missing;  // a source the run does not have
    std::vector<std::pair<std::size_t, std::size_t>> sources;
    std::vector<sdk::market::TickerId> tickers;
    std::vector<const sdk::quant::OHLC*> chosen;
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
    // The set its indicator outputs are read from, when its algorithm keeps them in one
    // (Algorithm::outputs_set), asked of the algorithm the plan was made for.
    const quant::algorithm::Algorithm* algorithm = nullptr;
    const sdk::quant::indicators::IndicatorSet* outputs_set = nullptr;
    // It takes the step's candles at the places of the run's tickers (Algorithm::run_on).
    bool on_places = false;
    journal::AlgorithmJournal* journal = nullptr;
    journal::IndicatorTimeline* indicators = nullptr;
    records::AlgorithmResults* results = nullptr;
  };
  std::vector<InstancePlan> plans_;
  // Where the state sample at each place of the broker's list goes: its account's timeline and
  // results, found again only when another account comes to that place.
  struct StateSink {
    AlgorithmInstanceId account;
    journal::BrokerTimeline* timeline = nullptr;
    records::AlgorithmResults* results = nullptr;
    // The figures of the last sample taken into the results, bit for bit (none yet): a sample
    // equal to it would leave the results as they are, as it does on every step of an account
    // that holds only its quote asset.
    bool sampled = false;
    std::uint64_t figures[3] = {};
    bool margin_account = false;
    bool bankrupt = false;
  };
  std::vector<StateSink> state_sinks_;
  StateSink& sink_of(std::size_t place, const broker::SimulatedBrokerState& state) {
    if (place < state_sinks_.size()) {
      StateSink& sink = state_sinks_[place];
      if (sink.timeline != nullptr && sink.account == state.initiator) return sink;
    }
    return new_sink(place, state);
  }
  // The sink of an account that has just come to `place` of the list (or come for the first time).
  StateSink& new_sink(std::size_t place, const broker::SimulatedBrokerState& state);

  // The fills of the step by instance, the lists kept with their room from one step to the
  // next; `fills_waiting_` counts the lists holding fills not yet handed to their instance.
  struct FillList {
    AlgorithmInstanceId instance;
    std::vector<quant::algorithm::OrderFill> fills;
  };
  std::vector<FillList> fill_lists_;
  std::size_t fills_waiting_ = 0;
  FillList& fill_list_of(const AlgorithmInstanceId& instance);
  // The broker's records of a step, drained into lists that keep their room (emptied once
  // handed on).
  std::vector<broker::RoundTrip> trips_;
  std::vector<broker::OrderEvent> order_events_;
  std::vector<broker::AccountEvent> account_events_;
  std::vector<broker::TaggedFill> fills_;
  // An instance's own candles of the step, refilled in place or from the feed's kept nodes.
  StepMap<quant::algorithm::Candles> instance_candles_;
  std::vector<double> indicator_outputs_;  // an instance's values of the step, recorded at once
  std::vector<sdk::quant::Action> step_actions_;  // the instances' actions of the step being decided

  // The lanes of a backtest that steps its instances side by side, and the two chunks they and
  // the run's thread take turns on. Recorders are opened under `opening_` while lanes work.
  std::size_t chunk_steps_ = kChunkSteps;
  std::vector<Lane> lanes_;
  Chunk chunks_[2];
  std::mutex opening_;

  std::chrono::steady_clock::time_point progress_at_{};
  // The progress check's readings of the steady clock: the last one, the steps between two and
  // the steps left to the next.
  std::chrono::steady_clock::time_point clock_read_at_{};
  std::uint32_t clock_stride_ = 1;
  std::uint32_t steps_to_clock_ = 1;
  // The steps between two offers of the run's pool worker, and those left to the next.
  std::size_t turn_steps_ = services_.turn_steps != 0 ? services_.turn_steps : kTurnSteps;
  std::size_t steps_to_turn_ = turn_steps_;
};

}  // namespace qv::engine::core::runner::run
