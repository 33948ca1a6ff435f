// Streams one year of one-minute candles (twelve month files in the repository layout)
// through the historical data source: initialize plans the range, then the run's loop takes
// every candle with pop_candle and refills with next while the following chunk is read on
// the blocking pool, its columns decoded side by side on a compute arena. Reference in the
// same run: the same candles copied out of one in-memory vector by a plain loop.
//
//   qv_bench_candle_stream [folder] [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/engine/quant/data/dataset.h"

namespace {

using namespace qv;
using namespace qv::sdk::quant;
using namespace qv::engine::quant::data;

class OneTicker final : public TickerCatalog {
 public:
  explicit OneTicker(sdk::market::Ticker t) : ticker_(std::move(t)) {}
  std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const override {
    if (id == ticker_.id) return ticker_;
    return std::nullopt;
  }

 private:
  sdk::market::Ticker ticker_;
};

// Makes one candle for each minute from start_ms up to but not including end_ms, writes them as
// one file and appends the same candles to `all`. Months must be written in calendar order, so
// that `all` holds the candles in the order of the stream it is compared with. A failed write ends
// the process.
void write_month(const std::filesystem::path& path, std::int64_t start_ms, std::int64_t end_ms,
                 std::vector<OHLC>& all) {
  std::vector<OHLC> month;
  for (std::int64_t t = start_ms; t < end_ms; t += 60'000) {
    // The price depends on the minute number alone and cycles through 40,000 to 44,999. The first
    // minute of 2024 is number 28,401,120, and its remainder 1,120 gives 41,120.
    const double base = 40'000.0 + static_cast<double>((t / 60'000) % 5'000);
    OHLC c;
    c.open_time = Instant(std::chrono::milliseconds(t));
    c.close_time = Instant(std::chrono::milliseconds(t + 59'999));
    c.open = base;
    c.high = base + 12.5;
    c.low = base - 10.25;
    c.close = base + 1.5;
    c.volume = base / 1000.0;
    c.quote_asset_volume = base * 3.0;
    c.number_of_trades = static_cast<std::uint64_t>((t / 60'000) % 997);
    c.taker_buy_base_asset_volume = base / 2000.0;
    c.taker_buy_quote_asset_volume = base * 1.5;
    month.push_back(c);
  }
  all.insert(all.end(), month.begin(), month.end());
  std::filesystem::create_directories(path.parent_path());
  auto written = write_candle_file(path, month, qv::columnar::WriterOptions::through(qv::files::real_file_system()));
  if (!written) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), written.error().message().c_str());
    std::exit(1);
  }
}

// Closes are multiples of 0.5 and trade counts are whole numbers, so a year's sum stays exact in a
// double and can be compared with ==.
double checksum(const OHLC& c) { return c.close + static_cast<double>(c.number_of_trades); }

// Processor time of the whole process (every thread), in seconds.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // The fixed subfolder is appended even to a folder given by the caller, because the whole path
  // is deleted before and after the run.
  const std::filesystem::path folder =
      std::filesystem::path(argc > 1 ? argv[1] : "/tmp") / "qv-bench-candle-stream";
  // At least one pass, since the median and the maximum below read an element of the results. Text
  // that is not a number gives 0 from atoi and so becomes 1.
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  log::install(std::make_shared<log::CapturingSink>(), log::Level::error);

  sdk::market::Ticker ticker;
  ticker.id = *Uuid::parse("3f0f4c52-8d1e-4b7a-9c6d-1a2b3c4d5e6f");
  ticker.symbol = "BTCUSDT";
  ticker.market = "binance";
  std::filesystem::remove_all(folder);
  std::vector<OHLC> all;
  for (unsigned m = 1; m <= 12; ++m) {
    const auto month = std::chrono::year{2024} / std::chrono::month{m} / std::chrono::day{1};
    // Each file ends where the next begins; for December this is 2025-01-01, the end of the range
    // streamed below.
    const auto next = month + std::chrono::months{1};
    const auto ms = [](std::chrono::year_month_day d) {
      return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::sys_days(d)).time_since_epoch().count();
    };
    write_month(qv::engine::data::repository::month_file_path(folder, ticker, Interval::OneMinute, month), ms(month), ms(next), all);
  }

  auto runtime = async::Runtime::create({4, 4});
  if (!runtime) return 1;
  // The columns of each chunk are decoded on a compute arena of one thread per core, as the
  // engine's data sources decode them.
  const auto arena = compute::ComputeArena::create(usable_cores());
  // The clock pointer shares no ownership, so it never deletes the static clock. The blocking pool
  // and the arena are passed as plain pointers; `runtime` and `arena` are declared outside the
  // loop and outlive every data set that uses them.
  DataServices services{std::make_shared<OneTicker>(ticker), folder, nullptr, nullptr,
                        std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{}, &SystemClock::instance()),
                        &(*runtime)->blocking(), arena.get(), &qv::files::real_file_system()};
  const auto start = *time_text::parse_rfc3339("2024-01-01T00:00:00Z");
  const auto end = *time_text::parse_rfc3339("2025-01-01T00:00:00Z");

  std::vector<double> stream_rates, plain_rates, stream_cpu_ms;
  for (int r = 0; r < repeats; ++r) {
    // A new data set for each pass, so that every timing includes initialize as well as the
    // candles.
    DataSet dataset(DataSetDescription{ticker.id, Interval::OneMinute, start, end});
    const double c0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    // The coroutine reaches its locals through the closure's references. The closure is a
    // temporary that lives until the end of this whole statement, so block_on must finish the
    // coroutine before it returns.
    auto outcome = (*runtime)->block_on([&]() -> boost::asio::awaitable<std::pair<std::uint64_t, double>> {
      auto initializing = dataset.initialize(std::nullopt, std::nullopt, services);
      auto initialized = co_await std::move(initializing);
      if (!initialized) {
        std::fprintf(stderr, "%s\n", initialized.error().message().c_str());
        // A failed start reports zero candles, which the count check after the run turns into an
        // exit code of 1.
        co_return std::pair<std::uint64_t, double>{0, 0.0};
      }
      std::uint64_t count = 0;
      double sum = 0.0;
      // Empties what is loaded before asking for more. An error from next and the end of the data
      // both leave the loop; an error that cuts the stream short then shows as a count below
      // all.size().
      while (true) {
        while (auto candle = dataset.pop_candle()) {
          ++count;
          sum += checksum(*candle);
        }
        auto more = co_await dataset.next();
        if (!more || !*more) break;
      }
      co_return std::pair<std::uint64_t, double>{count, sum};
    }());
    const auto t1 = std::chrono::steady_clock::now();
    stream_cpu_ms.push_back((process_cpu_s() - c0) * 1e3);
    if (!outcome || outcome->first != all.size()) {
      std::fprintf(stderr, "stream yielded %llu of %zu candles\n",
                   static_cast<unsigned long long>(outcome ? outcome->first : 0), all.size());
      return 1;
    }
    stream_rates.push_back(static_cast<double>(all.size()) / std::chrono::duration<double>(t1 - t0).count());

    // Reference: a plain loop copying the same candles out of memory.
    const auto p0 = std::chrono::steady_clock::now();
    double sum = 0.0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      OHLC c = all[i];
      sum += checksum(c);
    }
    const auto p1 = std::chrono::steady_clock::now();
    // Both loops add the same values in the same order, so any difference means that the stream
    // changed or reordered candles. Reading the sum here also keeps the compiler from dropping the
    // reference loop.
    if (sum != outcome->second) {
      std::fprintf(stderr, "checksums differ\n");
      return 1;
    }
    plain_rates.push_back(static_cast<double>(all.size()) / std::chrono::duration<double>(p1 - p0).count());
  }
  // Takes its own copy, so sorting leaves the caller's order alone. With an even number of passes
  // it picks the upper of the two middle values: index 2 of 4.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double stream = median(stream_rates);
  const double plain = median(plain_rates);
  fmt::print("candles: {} in 12 month files, {} repeats\n", all.size(), repeats);
  fmt::print("historical stream (initialize + every candle): median {:.2f} M candles/s, best {:.2f} M candles/s\n",
             stream / 1e6, *std::max_element(stream_rates.begin(), stream_rates.end()) / 1e6);
  fmt::print("historical stream processor time (all threads): median {:.1f} ms a pass\n", median(stream_cpu_ms));
  fmt::print("plain in-memory loop (reference):              median {:.2f} M candles/s\n", plain / 1e6);
  // Below 1 the stream is slower than the plain copy: 20 M against 200 M candles/s prints 0.100.
  fmt::print("ratio stream / plain loop: {:.3f}\n", stream / plain);
  std::filesystem::remove_all(folder);
  return 0;
}
