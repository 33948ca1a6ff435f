#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/broker_config.h"
#include "quarvelline/engine/core/journal/recordings_end.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/engine/core/runner/run/live_history.h"
#include "quarvelline/engine/core/runner/run/run_control.h"
#include "quarvelline/engine/core/runner/run/run_events.h"
#include "quarvelline/engine/core/runner/run/run_state.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/data/data_source.h"

namespace qv::engine::core::runner::run {

using sdk::quant::AlgorithmInstanceId;
using sdk::quant::Instant;

// One data source of a run with the ticker and interval it delivers.
struct RunDataSource {
  quant::data::DataSource source;
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
};

// One strategy instance of a run.
struct AlgorithmInstance {
  AlgorithmInstanceId id;
  std::string label;                     // the runner's label, else the strategy's name
  std::vector<Uuid> data_sources;        // in the runner's order
  std::optional<json::Value> parameters;
  quant::algorithm::AlgorithmBox algorithm;
};

// The state of one run: what it belongs to, the instances it steps, the sources it reads, the
// broker settings and seed, what a resumed run brings back from its pause, and the figures
// gathered while it steps. Owned by the run's task.
struct ExecutionContext {
  broker::BrokerConfig broker_config;
  std::optional<std::uint64_t> steps_total;
  // Present when the run resumes a paused one: its loaded state.json (load_run_state). The
  // run restores its sources, broker, journals, timelines and results from it.
  std::optional<RunState> run_state;
  std::optional<std::string> caller_credentials;
  std::map<Uuid, RunDataSource> data_sources;
  std::map<AlgorithmInstanceId, AlgorithmInstance> algorithms;
  std::map<AlgorithmInstanceId, records::AlgorithmResults> results;
  std::map<Uuid, sdk::quant::OHLC> latest_candles;
  // The warm-up outcome per instance of a run that reads a live source.
  std::map<AlgorithmInstanceId, WarmUpStatus> warm_up;
  Uuid run_id;
  Uuid runner_id;
  std::uint64_t steps_completed = 0;
  std::uint64_t seed = 0;
  // Where the warm-up history ends; none: the time the warm-up starts.
  std::optional<Instant> history_end;
  // Given by whoever ends the run and writes its records: the recordings' final files are then
  // moved into place without their folders' syncs and their parts left to it (RecordingsEnd),
  // so that one folder sync after its own records' renames serves them all. None: each
  // recording syncs its folder and removes its parts at its own end.
  std::shared_ptr<journal::RecordingsEnd> recordings_end;
  // Called once on the run's thread as its end begins (not at a pause), its figures final and
  // its recordings not yet finished: whoever writes the run's results may write them beside
  // the recordings' end.
  std::function<void(const ExecutionContext&)> results_final;
};

// What a run uses of the engine.
struct RunServices {
  std::filesystem::path storage;  // the storage folder: runs live under runners/<runner>/<run>
  quant::data::SourceServices sources;
  async::BlockingPool* blocking = nullptr;  // part writes and merges
  std::shared_ptr<RunEventSink> events;     // may be null
  std::shared_ptr<const Clock> clock;       // wall time: live pacing, pause time; steady: progress events
  // The sleeps of a live run's pacing. Required for a live run: one without them fails to start.
  async::Timers* timers = nullptr;
  // Draws the order in which a live run's pacing wait polls the timer and the control (one
  // seeded from the run's seed when none).
  std::shared_ptr<RandomSource> random;
  // Every read and durable write of the run's files: its recordings, its own records
  // (state.json, the instances' saved states). Required: a run without one fails to start.
  files::FileSystem* file_system = nullptr;
  // The shared history of a live run, read by the live views; none for a backtest.
  std::optional<LiveHistory> live_history;
  // The accounts' clock until their first candle.
  Instant start_time{};
  // In how many lanes a backtest's instances may step side by side when each has an account of
  // its own: 0 lets the run choose from the machine's cores, 1 steps them one after another on
  // the run's thread. The lanes are tasks of the TBB arena the run is in (its idle threads take
  // them up; the run's thread works those nobody took). The records are the same either way.
  std::size_t step_lanes = 0;
  // How many steps the lanes work between two meetings with the run's thread: 0 lets the run
  // choose (4,096, fewer when a step has many candles). The records are the same either way.
  std::size_t lane_chunk_steps = 0;
  // How many steps a backtest takes between two offers of its pool worker (besides the offer
  // between two chunks of candles): 0 lets the run choose (4,096, a few milliseconds). A pool
  // that runs more backtests than it has workers hands the worker over there to a backtest
  // waiting for one, so that the runs of a sweep start together.
  std::size_t turn_steps = 0;
  // How many steps a backtest takes between two checkpoints (RunCheckpoint): 0 lets the run
  // choose, the rows of its broker timelines' parts, so that the timelines have just handed a
  // part over when the other recordings seal what they hold. The records are the same either way.
  std::size_t checkpoint_steps = 0;
  // The least time (of the run's steady clock) between two checkpoints of a backtest: one that
  // steps through a checkpoint's steps in milliseconds takes one no more often than this, since
  // each makes the journals encode their rows once more (0: at every checkpoint's steps).
  std::chrono::milliseconds checkpoint_interval{1'000};
};

// Runs a run to its end: initialises the instances, sources and broker (resumed from
// `context.run_state` when present), steps once per distinct candle open time (a live run
// paced by its finest live interval), and on completion or stop merges every recording. The
// result is nothing for a completed run, Cancelled for a stopped one, Paused when paused (the
// recordings are then parked and state.json written), or the error that ended it. A fresh
// run paused while it initialises is cancelled; a resumed one stays paused with its saved
// state untouched.
boost::asio::awaitable<Status<records::RunnerError>> run_execution(ExecutionContext& context, RunServices services,
                                                                RunControl control);

// The seed of one instance of a run: derived from the run's seed and the instance's id, so that
// an instance draws the same numbers whenever its run does, whatever other instances it has.
std::uint64_t instance_seed(std::uint64_t run_seed, const AlgorithmInstanceId& instance);

// Whether the calling thread is stepping a lane of a backtest's instances right now.
bool stepping_a_lane();

// "42", or "indefinite" when the count is unknown.
std::string format_step_total(std::optional<std::uint64_t> total);

}  // namespace qv::engine::core::runner::run
