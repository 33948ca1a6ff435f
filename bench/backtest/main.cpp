// End-to-end backtest throughput: generated month files of one-minute candles run through the
// runner controller as the API runs them (runner records, start, supervision to results.json
// and info.json; sources, strategies, simulated broker, journals, timelines).
//
//   A:   sma_crossover 9/21 on BTCUSDT, one year, one account with maker and taker fees.
//   B:   ten sma_crossover instances (other periods) on the same year, one account each.
//   C:   the set-up of A over 16 tickers at once (one runner per ticker on the worker pool).
//   A2y: case A over two years.
//   A1c: case A on one core (the process pinned to one processor, one thread of each kind and
//        one pool worker), the rate that C's sixteen runs are also set against.
//   A1m: case A over January 2023, what a short run costs.
//   P:   a hundred sma_crossover instances of different periods in one runner over the year, one
//        account each (a parameter sweep).
// pyarrow reads the twelve month files of A on one thread in the same run, as the reference.
//
// usage: qv_bench_backtest [folder] [repeats] [cases]
//   repeats: of A, of A1c, of A1m and of pyarrow's read (median; default 3); cases: a subset such
//   as "A,C" (default all seven; a case left out reports 0). B1m (B over January 2023) is for
//   profiling, and S (C's tickers as one instrument sweep runner) for comparison; these two run
//   only when named and stay out of the summary.
// With QV_BENCH_KEEP_DATA set, the month files are kept in <folder>/qv_bench_backtest_data and
// reused by the next run (for profiling the cases alone).
// The last line is `A_cps=... B_icps=... C_cps=... A_peak_mb=... A2y_cps=... A2y_peak_mb=...
// pyarrow_1t_rps=... cores=... A1c_cps=... A1m_cps=... P_icps=... P_peak_mb=... C_busy=... B_cpu_ns=...
// P_cpu_ns=...` (cores: the processors the process may run on; C_busy: C's processor time over its wall
// time; B_cpu_ns, P_cpu_ns: the process's processor time over the instance-candles of B and of P).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backtest_cases.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"

#include <spdlog/sinks/stdout_sinks.h>
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace {

using namespace qv::bench::backtest;
namespace fs = std::filesystem;
using std::chrono::year;

constexpr std::uint64_t kSeed = 20240101;
constexpr std::size_t kSweepTickers = 16;

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

double json_number(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0.0;
  return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qv_bench_backtest: %s\n", what.c_str());
  std::exit(1);
}

void report(const char* name, const CaseResult& r, std::uint64_t per_second_of) {
  std::printf(
      "%-4s candles=%llu instance_candles=%llu seconds=%.3f cpu_seconds=%.3f rate=%.0f/s peak_mb=%.1f "
      "bytes_written=%llu first_step_ms=%.1f last_first_step_ms=%.1f finish_ms=%.1f records_ms=%.1f steps_end_ms=%.1f "
      "tail_ms=%.1f run_thread_ns=%.1f steps_thread_ns=%.1f\n",
      name, static_cast<unsigned long long>(r.candles), static_cast<unsigned long long>(r.instance_candles), r.seconds,
      r.cpu_seconds, static_cast<double>(per_second_of) / r.seconds, r.peak_mb,
      static_cast<unsigned long long>(r.bytes_written), r.first_step_ms, r.last_first_step_ms, r.finish_ms, r.records_ms,
      r.steps_end_ms, r.tail_ms, r.run_thread_seconds * 1e9 / static_cast<double>(r.candles),
      r.steps_thread_seconds * 1e9 / static_cast<double>(r.candles));
  std::fflush(stdout);
}

double key_number(const std::string& text, const std::string& key) {
  const auto at = text.find(" " + key + "=");
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + key.size() + 2, nullptr);
}

const auto kFirst2y = year{2022} / std::chrono::January / std::chrono::day{1};
const auto kFirst1y = year{2023} / std::chrono::January / std::chrono::day{1};

std::optional<CaseSetup> setup_of(const std::string& name) {
  if (name == "A") return CaseSetup{"A", {0}, {{9, 21}}, false, kFirst1y, 12};
  if (name == "A1m") return CaseSetup{"A1m", {0}, {{9, 21}}, false, kFirst1y, 1};
  if (name == "A2y") return CaseSetup{"A2y", {0}, {{9, 21}}, false, kFirst2y, 24};
  if (name == "A1c") {
    CaseSetup a{"A1c", {0}, {{9, 21}}, false, kFirst1y, 12};
    a.cores = 1;
    return a;
  }
  if (name == "B" || name == "B1m") {
    CaseSetup b{name, {0}, {}, true, kFirst1y, name == "B" ? 12 : 1};
    for (int k = 0; k < 10; ++k) b.crossovers.emplace_back(5 + k, 20 + 3 * k);
    return b;
  }
  if (name == "P") {
    // A hundred different pairs: fast 3, 5, ... 21 against slow periods 10 to 46 above it.
    CaseSetup p{"P", {0}, {}, true, kFirst1y, 12};
    for (int k = 0; k < 100; ++k) {
      const int fast = 3 + 2 * (k % 10);
      p.crossovers.emplace_back(fast, fast + 10 + 4 * (k / 10));
    }
    return p;
  }
  if (name == "C" || name == "S") {
    CaseSetup c{name, {}, {{9, 21}}, name == "S", kFirst1y, 12, name == "S"};
    for (std::size_t k = 0; k < kSweepTickers; ++k) c.tickers.push_back(k);
    return c;
  }
  return std::nullopt;
}

// Starts every thread the blocking pool's bounds let run, each having run a job, and fails after
// a bound if they do not all come. An engine process starts these threads as its first runs need
// them and keeps them; a case measures runs, not the process's start, so its process starts them
// before the clock, as it writes the runner records before it.
void start_blocking_threads(qv::async::Runtime& runtime, std::size_t blocking_threads) {
  qv::async::BlockingPool& pool = runtime.blocking();
  const std::size_t first = qv::ThreadBudget::first_for(blocking_threads);
  const std::size_t waiting = qv::ThreadBudget::waiting_for(blocking_threads);
  const std::size_t all = blocking_threads + first + waiting;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  bool release = false;
  const auto hold = [&] {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  // Each job holds its thread until all run, so each took a thread of its own. The jobs for every
  // thread run before those spawned first are queued (a thread for every job takes those too), so
  // that these find them taken and start the threads kept for them.
  std::vector<qv::async::BlockingJob<void>> jobs;
  bool came = true;
  const auto until_running = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    came = came && changed.wait_for(lock, std::chrono::seconds(60), [&] { return running == count; });
  };
  for (std::size_t k = 0; k < blocking_threads; ++k) jobs.push_back(pool.spawn(hold));
  until_running(blocking_threads);
  for (std::size_t k = 0; k < first; ++k) jobs.push_back(pool.spawn_first(hold));
  for (std::size_t k = 0; k < waiting; ++k) jobs.push_back(pool.spawn_waiting(hold));
  until_running(all);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  for (auto& job : jobs) (void)runtime.block_on(job.join());
  if (!came) fail(fmt::format("only {} of the blocking pool's {} threads started", running, all));
}

// The child's side: one case, its figures on one line.
int run_one_case(const std::string& name, const fs::path& data, const fs::path& storage) {
  const auto setup = setup_of(name);
  if (!setup) fail("unknown case " + name);
  // One task thread and one blocking thread per core, as the engine's own settings give them.
  if (setup->cores == 1) {
    // Pinned to the processor it is on now, before any thread is started.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) fail(name + ": cannot pin the process to one processor");
  }
  const std::size_t cores = setup->cores != 0 ? setup->cores : qv::usable_cores();
  auto runtime = qv::async::Runtime::create({cores, cores});
  if (!runtime) fail("no runtime: " + runtime.error().message());
  start_blocking_threads(**runtime, cores);
  auto r = run_case(**runtime, *setup, data, storage, kSeed);
  if (!r) fail(name + ": " + r.error().message());
  std::printf(
      "result candles=%llu instance_candles=%llu seconds=%.6f cpu_seconds=%.6f peak_mb=%.3f bytes_written=%llu "
      "first_step_ms=%.3f last_first_step_ms=%.3f finish_ms=%.3f records_ms=%.3f steps_end_ms=%.3f tail_ms=%.3f "
      "run_thread_seconds=%.6f steps_thread_seconds=%.6f\n",
      static_cast<unsigned long long>(r->candles), static_cast<unsigned long long>(r->instance_candles), r->seconds,
      r->cpu_seconds, r->peak_mb, static_cast<unsigned long long>(r->bytes_written), r->first_step_ms,
      r->last_first_step_ms, r->finish_ms, r->records_ms, r->steps_end_ms, r->tail_ms, r->run_thread_seconds, r->steps_thread_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // QV_BENCH_LOG=info shows the engine's own lines (with their times) on stderr.
  const char* log_level = std::getenv("QV_BENCH_LOG");
  qv::log::install(log_level != nullptr ? std::make_shared<spdlog::sinks::stderr_sink_mt>() : nullptr,
                   log_level != nullptr && std::string(log_level) == "debug" ? qv::log::Level::debug
                   : log_level != nullptr                                      ? qv::log::Level::info
                                                                               : qv::log::Level::warn);
  if (argc == 5 && std::string(argv[1]) == "--case") return run_one_case(argv[2], argv[3], argv[4]);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string cases = argc > 3 ? std::string(argv[3]) : std::string("A,A1c,A1m,B,C,A2y,P");
  const auto wanted = [&](const std::string& name) { return ("," + cases + ",").find("," + name + ",") != std::string::npos; };
  const fs::path folder = base / fmt::format("qv_bench_backtest_{}", ::getpid());
  const bool keep_data = std::getenv("QV_BENCH_KEEP_DATA") != nullptr;
  const fs::path data = keep_data ? base / "qv_bench_backtest_data" : folder / "data";
  const fs::path marker = data / fmt::format("complete-{}", kSeed);
  const auto cores = static_cast<unsigned>(qv::usable_cores());

  // The series (not timed): BTCUSDT over 2022 and 2023, the sweep's other tickers over 2023.
  const auto first_2y = kFirst2y;
  const auto first_1y = kFirst1y;
  if (!keep_data || !fs::exists(marker)) {
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    for (unsigned w = 0; w < std::min<unsigned>(cores, kSweepTickers); ++w) {
      workers.emplace_back([&] {
        for (std::size_t k = next++; k < kSweepTickers; k = next++) {
          auto written = k == 0 ? write_series(data, 0, kSeed, first_2y, 24) : write_series(data, k, kSeed, first_1y, 12);
          if (!written) {
            std::fprintf(stderr, "%s\n", written.error().message().c_str());
            failed = true;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    if (failed) fail("generating the month files failed");
    if (keep_data) std::ofstream(marker) << "generated\n";
  }

  // pyarrow's one-thread read of A's twelve files.
  std::string files;
  for (int m = 0; m < 12; ++m) {
    const auto month = qv::engine::data::repository::Month(first_1y.year() / (first_1y.month() + std::chrono::months{m}) / std::chrono::day{1});
    files += " '" + qv::engine::data::repository::month_file_path(data, series_ticker(0), qv::sdk::quant::Interval::OneMinute, month).string() + "'";
  }
  const std::string py = run_command(fmt::format("'{}' '{}' {}{}", QV_PYTHON, QV_BENCH_SCRIPT, repeats, files));
  const double py_rows = json_number(py, "rows");
  const double py_seconds = json_number(py, "median");
  if (!(py_rows > 0) || !(py_seconds > 0)) fail("pyarrow's read gave no figures: " + py);
  const double pyarrow_rps = py_rows / py_seconds;
  std::printf("pyarrow one-thread read of the 12 files: rows=%.0f median_seconds=%.4f rate=%.0f/s\n", py_rows,
              py_seconds, pyarrow_rps);

  int storage_count = 0;
  const auto run = [&](const std::string& name) {
    // What the cases before wrote reaches the disk first (not timed): otherwise its writeback
    // lands in this case's syncs.
    ::sync();
    // Each case in a fresh process, so that its peak memory is its own.
    const std::string out = run_command(fmt::format("'{}' --case {} '{}' '{}'", argv[0], name, data.string(),
                                                    (folder / fmt::format("storage{}", storage_count++)).string()));
    CaseResult r;
    r.candles = static_cast<std::uint64_t>(key_number(out, "candles"));
    r.instance_candles = static_cast<std::uint64_t>(key_number(out, "instance_candles"));
    r.seconds = key_number(out, "seconds");
    r.cpu_seconds = key_number(out, "cpu_seconds");
    r.peak_mb = key_number(out, "peak_mb");
    r.bytes_written = static_cast<std::uint64_t>(key_number(out, "bytes_written"));
    r.first_step_ms = key_number(out, "first_step_ms");
    r.last_first_step_ms = key_number(out, "last_first_step_ms");
    r.finish_ms = key_number(out, "finish_ms");
    r.run_thread_seconds = key_number(out, "run_thread_seconds");
    r.steps_thread_seconds = key_number(out, "steps_thread_seconds");
    r.records_ms = key_number(out, "records_ms");
    r.steps_end_ms = key_number(out, "steps_end_ms");
    r.tail_ms = key_number(out, "tail_ms");
    if (r.candles == 0 || !(r.seconds > 0)) fail(name + " failed: " + out);
    return r;
  };

  // The run of the median time among `repeats` runs of a case, reported.
  const auto median_of = [&](const char* name) {
    std::vector<CaseResult> runs;
    for (int i = 0; i < repeats; ++i) runs.push_back(run(name));
    std::sort(runs.begin(), runs.end(), [](const auto& x, const auto& y) { return x.seconds < y.seconds; });
    CaseResult median = runs[runs.size() / 2];
    report(name, median, median.candles);
    return median;
  };
  const CaseResult a_median = wanted("A") ? median_of("A") : CaseResult{};
  // A on one core, the measure of C's use of the cores (not in the summary).
  const CaseResult a1c_median = wanted("A1c") ? median_of("A1c") : CaseResult{};

  // A over its first month: what a short run costs.
  const CaseResult a1m_median = wanted("A1m") ? median_of("A1m") : CaseResult{};
  if (wanted("B1m")) {
    const CaseResult b1m = run("B1m");
    report("B1m", b1m, b1m.instance_candles);
  }
  // C's sixteen tickers as one instrument sweep runner, for comparison (not in the summary).
  if (wanted("S")) {
    const CaseResult s = run("S");
    report("S", s, s.candles);
  }

  CaseResult b_result;
  if (wanted("B")) {
    b_result = run("B");
    report("B", b_result, b_result.instance_candles);
  }

  CaseResult c_result;
  if (wanted("C")) {
    c_result = run("C");
    report("C", c_result, c_result.candles);
  }

  CaseResult p_result;
  if (wanted("P")) {
    p_result = run("P");
    report("P", p_result, p_result.instance_candles);
  }

  CaseResult a2y_result;
  if (wanted("A2y")) {
    a2y_result = run("A2y");
    report("A2y", a2y_result, a2y_result.candles);
  }

  const auto rate = [](std::uint64_t n, double seconds) { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; };
  const double a_cps = rate(a_median.candles, a_median.seconds);
  const double b_icps = rate(b_result.instance_candles, b_result.seconds);
  const double c_cps = rate(c_result.candles, c_result.seconds);
  const double a2y_cps = rate(a2y_result.candles, a2y_result.seconds);
  const double a1c_cps = rate(a1c_median.candles, a1c_median.seconds);
  const double a1m_cps = rate(a1m_median.candles, a1m_median.seconds);
  const double p_icps = rate(p_result.instance_candles, p_result.seconds);
  const double c_busy = c_result.seconds > 0 ? c_result.cpu_seconds / c_result.seconds : 0.0;
  // Processor time (every thread, user and system) per instance-candle: it moves less with the
  // neighbours' load than the wall time does.
  const auto cpu_ns = [](const CaseResult& r) {
    return r.instance_candles > 0 ? r.cpu_seconds * 1e9 / static_cast<double>(r.instance_candles) : 0.0;
  };
  const auto ratio = [](double x, double of) { return of > 0 ? x / of : 0.0; };
  std::printf(
      "A / pyarrow_1t = %.3f (target >= 0.8); C / (cores x A1c) = %.3f (target >= 0.7); C_busy / cores = %.3f "
      "(target >= 0.8); A2y / A = %.3f, peak %.3f (within 0.1); A1m = %.2f M/s (target >= 2.5); P = %.2f M/s "
      "(target >= 10), peak %.0f MB (target under 1000 MB of 10^6 bytes); B = %.2f M/s (target >= 10); B_cpu_ns = %.0f, "
      "P_cpu_ns = %.0f (target <= 650)\n",
      ratio(a_cps, pyarrow_rps), ratio(c_cps, cores * a1c_cps), ratio(c_busy, cores), ratio(a2y_cps, a_cps),
      ratio(a2y_result.peak_mb, a_median.peak_mb), a1m_cps / 1e6, p_icps / 1e6, p_result.peak_mb * 1.048576,
      b_icps / 1e6, cpu_ns(b_result), cpu_ns(p_result));

  std::error_code ec;
  fs::remove_all(folder, ec);
  std::printf(
      "A_cps=%.0f B_icps=%.0f C_cps=%.0f A_peak_mb=%.1f A2y_cps=%.0f A2y_peak_mb=%.1f pyarrow_1t_rps=%.0f cores=%u "
      "A1c_cps=%.0f A1m_cps=%.0f P_icps=%.0f P_peak_mb=%.1f C_busy=%.2f B_cpu_ns=%.1f P_cpu_ns=%.1f\n",
      a_cps, b_icps, c_cps, a_median.peak_mb, a2y_cps, a2y_result.peak_mb, pyarrow_rps, cores, a1c_cps, a1m_cps, p_icps,
      p_result.peak_mb, c_busy, cpu_ns(b_result), cpu_ns(p_result));
  return 0;
}
