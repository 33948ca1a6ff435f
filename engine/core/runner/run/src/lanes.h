#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarvelline/engine/core/broker/broker.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "step_maps.h"

namespace qv::engine::core::runner::run {

// A backtest of several instances with an account each steps them in lanes: each lane steps
// its instances over a chunk of steps as a task of the run's compute arena while the run's thread
// gathers the candles. Every record still goes where stepping them one after another puts it, in
// the same order for each instance and account.
//
// The lanes and the run's thread meet once a chunk, and the round waits for the slowest lane:
// on a machine whose cores the recorders' pool shares, a lane put aside for a moment holds up
// the others, less so the longer the chunk. A chunk holds a map of the step's candles per
// step, so a step of many candles makes it shorter.
inline constexpr std::size_t kChunkSteps = 4096;
inline constexpr std::size_t kChunkCandles = 65536;
inline constexpr std::size_t kFewestChunkSteps = 256;

// A margin event of a lane's account, published once its chunk is worked.
struct LaneMargin {
  std::size_t step;  // in the chunk
  broker::AccountEvent event;
};

// One lane: the instances it steps (a range of the run's plans), the room its steps reuse,
// and how far it got in the current chunk.
struct Lane {
  std::size_t first = 0;  // its plans: plans[first, end)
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
  std::vector<const sdk::quant::OHLC*> chosen;
  NodeReuse<broker::CandleMap> nodes;
  std::vector<LaneMargin> margins;  // of the chunk, published once it is worked
  bool dead = false;                // every account of it is bankrupt
  std::size_t worked = 0;           // steps of the chunk worked
  std::optional<std::size_t> died_at;  // the step of the chunk at which it became so
  std::optional<std::pair<std::size_t, records::RunnerError>> failed;
};

// A chunk of steps: the broker's candle map of each, while the lanes work the one before.
struct Chunk {
  std::vector<broker::CandleMap> steps;
  std::size_t gathered = 0;
  std::uint64_t before = 0;  // steps completed before its first
  bool last = false;         // the run stops after it (sources exhausted, or a stop or pause)
};

// The lanes of one round (a chunk of steps) as tasks of the compute arena the run is in: start()
// enqueues a task per lane and returns at once, so that idle threads of the arena take lanes up
// while the caller gathers the next chunk; finish() works every lane nobody has taken yet on
// the caller's thread, then waits for those others are working. Nothing waits for a task still
// in the arena's queue: when every thread of the arena is busy (a sweep as large as the
// machine), the run's own thread works all its lanes, and no thread is started for them.
// A task that comes up after its round finished finds no lane left and returns.
class LaneRounds {
 public:
  LaneRounds() = default;
  LaneRounds(const LaneRounds&) = delete;
  LaneRounds& operator=(const LaneRounds&) = delete;
  // A round still going (its run was dropped half-way) gives no lane out any more and waits
  // for the lanes being worked.
  ~LaneRounds() {
    if (!round_) return;
    Round& round = *round_;
    const std::size_t given = round.next.exchange(round.count, std::memory_order_relaxed);
    if (given < round.count) round.left.fetch_sub(round.count - given, std::memory_order_acq_rel);
    wait_for(round);
  }

  // `work(k)` for k in [0, lanes) must not throw and must outlive the round; one round at a
  // time.
  template <class Work>
  void start(Work& work, std::size_t lanes) {
    auto round = std::make_shared<Round>();
    round->work = [](void* w, std::size_t lane) { (*static_cast<Work*>(w))(lane); };
    round->target = &work;
    round->count = lanes;
    round->left.store(lanes, std::memory_order_relaxed);
    round_ = round;
    for (std::size_t k = 0; k < lanes; ++k) enqueue(round);
  }
  void finish() {
    if (!round_) return;
    Round& round = *round_;
    while (round.take()) {
    }
    wait_for(round);
    round_.reset();
  }

 private:
  struct Round {
    void (*work)(void*, std::size_t) = nullptr;
    void* target = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> left{0};
    // Works the next lane nobody has taken: false when none is left.
    bool take();
  };
  static void enqueue(const std::shared_ptr<Round>& round);
  static void wait_for(Round& round) {
    for (std::size_t left = round.left.load(std::memory_order_acquire); left != 0;
         left = round.left.load(std::memory_order_acquire)) {
      round.left.wait(left, std::memory_order_acquire);
    }
  }

  std::shared_ptr<Round> round_;
};

}  // namespace qv::engine::core::runner::run
