// The recorded run the history benchmarks read: 5,000 hours of one-minute candles in month
// files, finished runs' info.json, a broker timeline of one-minute steps and an orders journal
// of market orders, all generated; and the median timer both benchmarks report with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/sdk/market/ticker.h"

namespace qv::bench::run_fixture {

inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
// The candles written by write_candles: 5,000 hours of minutes.
inline constexpr std::int64_t kCandleMinutes = 5000 * 60;

// What a run benchmark's command line `[folder] [repeats]` asks for: a fresh, empty folder
// `<program>.<pid>` below `folder` (the temporary folder when none is given) and the number of
// repeats (at least 1; 7 when none is given).
struct BenchSetup {
  std::filesystem::path folder;
  int repeats = 7;
};
Result<BenchSetup> bench_setup(std::string_view program, int argc, char** argv);

// A fixed version-4 id of sixteen bytes `n`.
Uuid make_id(std::uint8_t n);
Instant at(std::int64_t ms);

// kCandleMinutes one-minute candles of `ticker` from kStart, in the repository's month files.
Status<> write_candles(const std::filesystem::path& repository, const sdk::market::Ticker& ticker);

// info.json of a finished run: one historical one-minute source of `ticker` over [kStart,
// end_ms) read by the instance `algorithm`.
Status<> write_run(const std::filesystem::path& storage, const engine::core::runner::queries::RunRef& run, const Uuid& algorithm,
                   const Uuid& ticker, std::int64_t end_ms);

// A broker timeline of `rows` one-minute steps from kStart.
Status<> write_timeline(const std::filesystem::path& path, std::size_t rows);

// An orders journal of `orders` market orders of `ticker`, one a minute from kStart, each an
// open row and a fill row, buys and sells alternating.
Status<> write_orders(const std::filesystem::path& path, const Uuid& algorithm, const Uuid& ticker,
                      std::size_t orders);

// The median wall time of `repeats` calls of `body`, and the median processor time of the
// process over the same calls (all threads): on a busy machine the wall time includes waiting
// for a core, the processor time does not.
struct Timing {
  double wall_ms = 0.0;
  double cpu_ms = 0.0;
};
Timing median_ms(int repeats, const std::function<void()>& body);

}  // namespace qv::bench::run_fixture
