// The catalogue scan of the local data repository over a generated tree of month files: 50
// tickers, 4 intervals each, 50 months each (10,000 files of 24 rows), walked and their
// footers read side by side on a compute arena of one thread per core. References in the same
// run: the same scan with every footer read on the calling thread, and a plain listing of the
// same tree (std::filesystem, a status query per entry, no file opened).
//
//   qv_bench_repository_scan [folder] [repeats]
//
// The tree is written once under the folder (default /tmp), then each figure is the best of
// the repeats (default 5). Last line: files=… entries=… scan_s=… ref_serial_s=… ref_list_s=…
// serial_over_scan=… scan_over_list=… threads=…
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/data/repository/data_repository.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTickers = 50;
constexpr int kMonths = 50;
constexpr qv::sdk::quant::Interval kIntervals[] = {qv::sdk::quant::Interval::OneMinute, qv::sdk::quant::Interval::FiveMinutes,
                                              qv::sdk::quant::Interval::OneHour, qv::sdk::quant::Interval::OneDay};

qv::sdk::market::Ticker ticker_of(int n) {
  qv::sdk::market::Ticker t;
  t.id = *qv::Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012x}", n + 1, n + 1));
  t.symbol = fmt::format("SYM{}USDT", n);
  t.market = "binance";
  t.provider = qv::sdk::market::HistoricalDataProvider::binance;
  return t;
}

bool write_tree(const fs::path& root, std::size_t& files) {
  std::vector<std::int64_t> times(24);
  for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<std::int64_t>(i) * 3'600'000;
  const qv::columnar::Schema schema{{qv::columnar::Column{"open_time", qv::columnar::ColumnType::timestamp_ms}}};
  const qv::columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times)}};
  // Encoded once, written 10,000 times: only the footer is read back.
  auto encoded = qv::columnar::encode_file(root / "x.parquet", schema, columns);
  if (!encoded) {
    fmt::print(stderr, "cannot encode: {}\n", encoded.error().message());
    return false;
  }
  qv::columnar::WriterOptions options;
  options.sync = false;
  for (int n = 0; n < kTickers; ++n) {
    const qv::sdk::market::Ticker t = ticker_of(n);
    for (const auto interval : kIntervals) {
      for (int m = 0; m < kMonths; ++m) {
        const qv::engine::data::repository::Month month = std::chrono::year{2020 + m / 12} / std::chrono::month{static_cast<unsigned>(m % 12 + 1)} /
                                      std::chrono::day{1};
        const fs::path path = qv::engine::data::repository::month_file_path(root, t, interval, month);
        fs::create_directories(path.parent_path());
        if (auto w = qv::columnar::write_encoded(path, *encoded, options); !w) {
          fmt::print(stderr, "cannot write {}: {}\n", path.string(), w.error().message());
          return false;
        }
        ++files;
      }
    }
  }
  return true;
}

template <class F>
double best_seconds(int repeats, F&& run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = SteadyClock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  qv::log::install(std::make_shared<qv::log::CapturingSink>(), qv::log::Level::off);
  const fs::path root = base / fmt::format("qv-bench-repository-scan-{}", ::getpid());
  fs::remove_all(root);
  std::size_t files = 0;
  if (!write_tree(root, files)) return 1;

  std::map<qv::sdk::market::TickerId, qv::sdk::market::Ticker> tickers;
  for (int n = 0; n < kTickers; ++n) tickers[ticker_of(n).id] = ticker_of(n);
  const std::size_t threads = qv::usable_cores();
  auto arena = qv::compute::ComputeArena::create(threads);
  qv::async::BlockingPool blocking(1);
  const auto open = [&](qv::compute::ComputeArena* compute) {
    qv::engine::data::repository::RepositoryParts parts;
    parts.root = root;
    parts.file_system = &qv::files::real_file_system();
    parts.blocking = &blocking;
    parts.compute = compute;
    parts.tickers = [&tickers](const qv::sdk::market::TickerId& id) -> std::optional<qv::sdk::market::Ticker> {
      const auto found = tickers.find(id);
      if (found == tickers.end()) return std::nullopt;
      return found->second;
    };
    return *qv::engine::data::repository::DataRepository::open(std::move(parts));
  };
  const auto parallel = open(arena.get());
  const auto serial = open(nullptr);

  std::size_t entries = 0;
  bool failed = false;
  const double scan_s = best_seconds(repeats, [&] {
    auto scanned = parallel->scan_catalog_now();
    if (!scanned) failed = true;
    else entries = scanned->size();
  });
  const double serial_s = best_seconds(repeats, [&] {
    if (!serial->scan_catalog_now()) failed = true;
  });
  std::size_t listed = 0;
  const double list_s = best_seconds(repeats, [&] {
    listed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) ++listed;
    }
  });
  fs::remove_all(root);
  if (failed || listed != files) {
    fmt::print(stderr, "the scan failed or the listing found {} of {} files\n", listed, files);
    return 1;
  }
  fmt::print("month files {}, catalogue entries {}, best of {} runs, {} compute threads\n", files, entries, repeats,
             threads);
  fmt::print("scan (parallel footers)  {:.3f} s\n", scan_s);
  fmt::print("scan (one thread)        {:.3f} s\n", serial_s);
  fmt::print("plain listing            {:.3f} s\n", list_s);
  fmt::print("files={} entries={} scan_s={:.3f} ref_serial_s={:.3f} ref_list_s={:.3f} serial_over_scan={:.2f} "
             "scan_over_list={:.2f} threads={}\n",
             files, entries, scan_s, serial_s, list_s, serial_s / scan_s, scan_s / list_s, threads);
  return 0;
}
