// engine/core/runner/run/src/lanes.h
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quarvelline/engine/core/broker/broker.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "step_maps.h"

namespace qv::engine::run {

// A backtest of several instances with an account each steps them in lanes: each lane steps
// its instances over a chunk of steps on a thread of its own while the run's thread gathers
// the candles. Every record still goes where stepping them one after another puts it, in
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
  std::vector<const quant::OHLC*> chosen;
  NodeReuse<broker::CandleMap> nodes;
  std::vector<LaneMargin> margins;  // of the chunk, published once it is worked
  bool dead = false;                // every account of it is bankrupt
  std::size_t worked = 0;           // steps of the chunk worked
  std::optional<std::size_t> died_at;  // the step of the chunk at which it became so
  std::optional<std::pair<std::size_t, runner::RunnerError>> failed;
};

// A chunk of steps: the broker's candle map of each, while the lanes work the one before.
struct Chunk {
  std::vector<broker::CandleMap> steps;
  std::size_t gathered = 0;
  std::uint64_t before = 0;  // steps completed before its first
  bool last = false;         // the run stops after it (sources exhausted, or a stop or pause)
};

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

}  // namespace qv::engine::run
