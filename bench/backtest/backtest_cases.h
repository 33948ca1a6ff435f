// The end-to-end backtest cases: generated month files of one-minute candles, and runs of the
// engine over them through the runner controller (runner records, start, the end announced
// after results.json), timed and measured. The benchmark program and the golden digest test
// share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::bench::backtest {

using std::chrono::year_month_day;

// The k-th generated ticker: 0 is BTCUSDT, the others T01USDT, T02USDT, ... all quoted in USDT.
sdk::market::Ticker series_ticker(std::size_t k);

// One-minute candles of a geometric random walk from `first` for `count` minutes: each close is
// the open times exp(sigma z) with z standard normal, highs and lows spread around the body,
// volumes log-normal around a typical size. The same seed and ticker give the same candles.
struct Walk {
  Walk(std::uint64_t seed, std::size_t ticker);
  sdk::quant::OHLC next(sdk::quant::Instant open_time);

 private:
  double normal();
  double uniform();
  std::uint64_t state_;
  double price_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// Writes `months` monthly files (starting at `first`) of the ticker's walk into the repository
// layout under `root`; answers the number of candles written.
Result<std::uint64_t> write_series(const std::filesystem::path& root, std::size_t ticker, std::uint64_t seed,
                                   year_month_day first, int months);

// One case: its tickers (by index), the strategy instances per run (sma_crossover fast/slow
// pairs), one account each through the multi-account broker when `multi`, and the span.
struct CaseSetup {
  std::string name;
  std::vector<std::size_t> tickers;  // one run per ticker, all run at once
  std::vector<std::pair<int, int>> crossovers;
  bool multi = false;
  year_month_day first;
  int months = 12;
  // One instrument sweep instead of a run per ticker: a runner with a source per ticker and,
  // on each, one instance of the first crossover with an account of its own.
  bool sweep = false;
  // The cores the case may use: the worker pool's size (and, in the benchmark, the process's
  // threads and affinity); 0 is every core of the machine.
  unsigned cores = 0;
  // The compute arena the case runs on; none: an arena of `cores` threads of the case's own.
  std::shared_ptr<compute::ComputeArena> arena = nullptr;
  // Told the kind of every event the runner controller publishes during the case, on the
  // thread that publishes it ("state_change", "progress", ...).
  std::function<void(std::string_view kind)> on_event = nullptr;
  // The file system the runs write through (records, recordings, candle reads); none: the
  // operating system's.
  files::FileSystem* file_system = nullptr;
};

struct CaseResult {
  std::uint64_t candles = 0;           // candles stepped, summed over the runs
  std::uint64_t instance_candles = 0;  // candles times the instances that saw them
  double seconds = 0.0;
  double cpu_seconds = 0.0;         // of every thread of the process during the case
  double peak_mb = 0.0;             // resident high-water mark during the case
  std::uint64_t bytes_written = 0;  // everything under the runs' directories
  // From the start of the case to a run's first step (the mean over the runs, and the latest),
  // and from a run's last step to its results.json and info.json written (the mean); of the
  // latter, the part after its recordings were finished, spent on those two records.
  double first_step_ms = 0.0;
  double last_first_step_ms = 0.0;
  double finish_ms = 0.0;
  // The processor time of the runs' own threads (the pool workers that hold them), summed over
  // the runs: from the start of each run to its end, and from its first step to its last.
  double run_thread_seconds = 0.0;
  double steps_thread_seconds = 0.0;
  double records_ms = 0.0;
  // From the start of the case to the last step of the run that stepped last, and from there
  // to the end of the case (the finish of the runs still finishing then).
  double steps_end_ms = 0.0;
  double tail_ms = 0.0;
  std::vector<std::filesystem::path> run_directories;
};

// Runs the case on `runtime` against the repository at `data_root`, writing under `storage`:
// a runner controller over `storage` with the run loop as its executor; one runner per ticker,
// saved and registered, every one started at once; the case ends when the controller has
// announced the last runner's status (after its results.json and info.json).
Result<CaseResult> run_case(async::Runtime& runtime, const CaseSetup& setup, const std::filesystem::path& data_root,
                            const std::filesystem::path& storage, std::uint64_t seed);

// A digest of what one run recorded, blind to ids and wall-clock times: its results.json and
// every merged recording (the Parquet files beside it that are not parts), each value written
// in a canonical text with every identifier text masked. 16 hexadecimal digits.
Result<std::string> run_digest(const std::filesystem::path& run_directory);

// The process's resident high-water mark in MB, and its reset (to the current size).
double peak_resident_mb();
void reset_peak_resident();

}  // namespace qv::bench::backtest
