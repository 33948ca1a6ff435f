// End-to-end backtest throughput: generated month files of one-minute candles run through the
// engine (sources, strategies, simulated broker, journals, timelines, results.json).
//
//   A:   sma_crossover 9/21 on BTCUSDT, one year, one account with maker and taker fees.
//   B:   ten sma_crossover instances (other periods) on the same year, one account each.
//   C:   the set-up of A over 16 tickers at once (one run per ticker, all cores).
//   A2y: case A over two years.
// pyarrow reads the twelve month files of A on one thread in the same run, as the reference.
//
// usage: qv_bench_backtest [folder] [repeats]   (repeats of A and of pyarrow's read, median)
// The last line is `A_cps=... B_icps=... C_cps=... A_peak_mb=... A2y_cps=... A2y_peak_mb=...
// pyarrow_1t_rps=... cores=...`.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backtest_cases.h"
#include "quarvelline/base/log.h"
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
  std::printf("%-4s candles=%llu instance_candles=%llu seconds=%.3f rate=%.0f/s peak_mb=%.1f bytes_written=%llu\n",
              name, static_cast<unsigned long long>(r.candles), static_cast<unsigned long long>(r.instance_candles),
              r.seconds, static_cast<double>(per_second_of) / r.seconds, r.peak_mb,
              static_cast<unsigned long long>(r.bytes_written));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qv::log::install(nullptr, qv::log::Level::warn);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path folder = base / fmt::format("qv_bench_backtest_{}", ::getpid());
  const fs::path data = folder / "data";
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());

  // The series (not timed): BTCUSDT over 2022 and 2023, the sweep's other tickers over 2023.
  const auto first_2y = year{2022} / std::chrono::January / std::chrono::day{1};
  const auto first_1y = year{2023} / std::chrono::January / std::chrono::day{1};
  {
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
  }

  // pyarrow's one-thread read of A's twelve files.
  std::string files;
  for (int m = 0; m < 12; ++m) {
    const auto month = qv::data::Month(first_1y.year() / (first_1y.month() + std::chrono::months{m}) / std::chrono::day{1});
    files += " '" + qv::data::month_file_path(data, series_ticker(0), qv::quant::Interval::OneMinute, month).string() + "'";
  }
  const std::string py = run_command(fmt::format("'{}' '{}' {}{}", QV_PYTHON, QV_BENCH_SCRIPT, repeats, files));
  const double py_rows = json_number(py, "rows");
  const double py_seconds = json_number(py, "median");
  if (!(py_rows > 0) || !(py_seconds > 0)) fail("pyarrow's read gave no figures: " + py);
  const double pyarrow_rps = py_rows / py_seconds;
  std::printf("pyarrow one-thread read of the 12 files: rows=%.0f median_seconds=%.4f rate=%.0f/s\n", py_rows,
              py_seconds, pyarrow_rps);

  auto runtime = qv::async::Runtime::create({cores, cores});
  if (!runtime) fail("no runtime: " + runtime.error().message());
  int storage_count = 0;
  const auto run = [&](const CaseSpec& spec) {
    auto r = run_case(**runtime, spec, data, folder / fmt::format("storage{}", storage_count++), kSeed);
    if (!r) fail(spec.name + ": " + r.error().message());
    return *r;
  };

  const CaseSpec a{"A", {0}, {{9, 21}}, false, first_1y, 12};
  std::vector<CaseResult> as;
  for (int i = 0; i < repeats; ++i) as.push_back(run(a));
  std::sort(as.begin(), as.end(), [](const auto& x, const auto& y) { return x.seconds < y.seconds; });
  const CaseResult a_median = as[as.size() / 2];
  report("A", a_median, a_median.candles);

  CaseSpec b{"B", {0}, {}, true, first_1y, 12};
  for (int k = 0; k < 10; ++k) b.crossovers.emplace_back(5 + k, 20 + 3 * k);
  const CaseResult b_result = run(b);
  report("B", b_result, b_result.instance_candles);

  CaseSpec c{"C", {}, {{9, 21}}, false, first_1y, 12};
  for (std::size_t k = 0; k < kSweepTickers; ++k) c.tickers.push_back(k);
  const CaseResult c_result = run(c);
  report("C", c_result, c_result.candles);

  const CaseSpec a2y{"A2y", {0}, {{9, 21}}, false, first_2y, 24};
  const CaseResult a2y_result = run(a2y);
  report("A2y", a2y_result, a2y_result.candles);

  const double a_cps = static_cast<double>(a_median.candles) / a_median.seconds;
  const double b_icps = static_cast<double>(b_result.instance_candles) / b_result.seconds;
  const double c_cps = static_cast<double>(c_result.candles) / c_result.seconds;
  const double a2y_cps = static_cast<double>(a2y_result.candles) / a2y_result.seconds;
  std::printf("A / pyarrow_1t = %.3f (target >= 0.4); C / (cores x A) = %.3f (target >= 0.7); A2y / A = %.3f\n",
              a_cps / pyarrow_rps, c_cps / (cores * a_cps), a2y_cps / a_cps);

  std::error_code ec;
  fs::remove_all(folder, ec);
  std::printf("A_cps=%.0f B_icps=%.0f C_cps=%.0f A_peak_mb=%.1f A2y_cps=%.0f A2y_peak_mb=%.1f pyarrow_1t_rps=%.0f cores=%u\n",
              a_cps, b_icps, c_cps, a_median.peak_mb, a2y_cps, a2y_result.peak_mb, pyarrow_rps, cores);
  return 0;
}
