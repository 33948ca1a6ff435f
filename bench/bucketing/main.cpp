// Per-candle cost of the bucketing rules, with a plain integer-division loop as reference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quarvelline/sdk/quant/bucketing.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace {

using qv::sdk::quant::Bucketing;
using qv::sdk::quant::Interval;

// One year of one-minute candle times starting 2024-01-01, with a few seconds of jitter.
const std::vector<std::int64_t>& instants() {
  // Built once, on the first call, which each benchmark makes before its timed loop. The offset
  // stays below 60,000 ms, so candle i stays inside minute i and the times ascend: i = 8 gives
  // 63,352 % 60,000 = 3,352 ms past its minute.
  static const std::vector<std::int64_t> times = [] {
    std::vector<std::int64_t> out;
    const std::int64_t start = 1'704'067'200'000;
    for (std::int64_t i = 0; i < 525'600; ++i) out.push_back(start + i * 60'000 + (i * 7919) % 60'000);
    return out;
  }();
  return times;
}

void BM_PlainDivision(benchmark::State& state) {
  const auto& times = instants();
  // One hour in milliseconds, the same bucket width as Arg(6) of the rules below. Dividing and
  // multiplying back rounds toward zero, which equals a floor only because every time here is
  // positive: 7,300,000 becomes 7,200,000.
  const std::int64_t width = 3'600'000;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t t : times) sum += t / width * width;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}

void BM_Floor(benchmark::State& state) {
  const Bucketing rule = Interval::from_ordinal(static_cast<std::size_t>(state.range(0)))->bucketing();
  const auto& times = instants();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t t : times) sum += rule.floor(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}

void BM_NextStartAndCount(benchmark::State& state) {
  const Bucketing rule = Interval::from_ordinal(static_cast<std::size_t>(state.range(0)))->bucketing();
  const auto& times = instants();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::int64_t t : times) {
      const std::int64_t start = rule.floor(t);
      // Three rule calls per candle, each fed by the one before. The end is one past the next
      // start, so the counted range reaches over that boundary.
      sum += rule.count_between(start, rule.next_start(start) + 1);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}

void BM_ScheduleIsDue(benchmark::State& state) {
  const auto& times = instants();
  for (auto _ : state) {
    // A new schedule for each pass: one carried over would meet times earlier than those it had
    // already been asked about.
    qv::sdk::quant::Schedule schedule(qv::sdk::quant::Period::month());
    std::int64_t due = 0;
    for (std::int64_t t : times) {
      due += schedule.is_due(qv::Instant(std::chrono::milliseconds(t))) ? 1 : 0;
    }
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(times.size()));
}

// 6: 1h (fixed), 14: 1w (weekly), 15: 1mo (monthly).
BENCHMARK(BM_PlainDivision);
BENCHMARK(BM_Floor)->Arg(6)->Arg(14)->Arg(15);
BENCHMARK(BM_NextStartAndCount)->Arg(6)->Arg(14)->Arg(15);
BENCHMARK(BM_ScheduleIsDue);

}  // namespace

BENCHMARK_MAIN();
