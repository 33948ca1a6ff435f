// Writes one year of one-minute candles (525,600 rows, the 11 candle columns) with our writer
// and reads them back with our reader, once on one thread and once on all cores, and has
// pyarrow read (and write) the same file with the same thread count in the same run.
//
// usage: qv_bench_columnar [folder] [repeats]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/columnar/writer.h"

namespace {

using qv::columnar::ColumnRequest;
using qv::columnar::ColumnType;
using qv::columnar::ColumnValues;
using qv::columnar::ReadAs;

// 365 days of 1,440 minutes.
constexpr std::size_t kRows = 525'600;
// The file's column order. The schema and the requests are built from this list, while the columns
// in main are pushed by hand and must follow it.
constexpr std::array<const char*, 11> kNames = {"open_time", "open", "high", "low", "close", "volume", "close_time",
                                                "quote_asset_volume", "number_of_trades",
                                                "taker_buy_base_asset_volume", "taker_buy_quote_asset_volume"};

struct Candles {
  std::vector<std::int64_t> open_time, close_time, trades;
  std::array<std::vector<double>, 8> prices;  // open, high, low, close, volume, quote, taker base, taker quote
};

// A deterministic random walk, so every run writes the same bytes.
Candles make_candles() {
  Candles c;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // Adds a constant to the state and scrambles a copy of it. The shift by 11 leaves 53 bits, as
  // many as a double holds exactly, and dividing by 2^53 puts the result in the range from 0 up to
  // but not including 1.
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  for (auto& v : c.prices) v.resize(kRows);
  c.open_time.resize(kRows);
  c.close_time.resize(kRows);
  c.trades.resize(kRows);
  double price = 42'000.0;
  const std::int64_t start = 1'704'067'200'000;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Opens at the unrounded price the previous minute ended on, and both are rounded alike when
    // stored, so a stored open equals the stored close before it. The five calls of next() in a
    // row must keep their order, or the file's contents change.
    const double open = price;
    price = std::max(1.0, price + (next() - 0.5) * 40.0);
    const double close = std::round(price * 100.0) / 100.0;
    // Rounding never reverses an order, so high ends up at or above the stored open and close, and
    // low at or below them.
    const double high = std::round((std::max(open, close) + next() * 15.0) * 100.0) / 100.0;
    const double low = std::round((std::min(open, close) - next() * 15.0) * 100.0) / 100.0;
    const double volume = std::round(next() * 50'000.0) / 1'000.0;
    c.open_time[i] = start + static_cast<std::int64_t>(i) * 60'000;
    c.close_time[i] = c.open_time[i] + 59'999;
    c.trades[i] = static_cast<std::int64_t>(next() * 5'000.0);
    c.prices[0][i] = std::round(open * 100.0) / 100.0;
    c.prices[1][i] = high;
    c.prices[2][i] = low;
    c.prices[3][i] = close;
    c.prices[4][i] = volume;
    c.prices[5][i] = volume * close;
    c.prices[6][i] = volume * 0.5;
    c.prices[7][i] = volume * 0.5 * close;
  }
  return c;
}

// Types follow from the names: a name ending in _time is a timestamp, number_of_trades an integer,
// and the rest are doubles. main picks the read types by the same rule, so the two have to change
// together.
qv::columnar::Schema candle_schema() {
  qv::columnar::Schema schema;
  for (const char* name : kNames) {
    const std::string n = name;
    const ColumnType type = n.ends_with("_time") ? ColumnType::timestamp_ms
                            : n == "number_of_trades" ? ColumnType::int64
                                                      : ColumnType::float64;
    schema.columns.push_back({n, type, false});
  }
  return schema;
}

// In seconds. A median of zero stands for a measurement that could not be read, which main takes
// as a failure of pyarrow.
struct Times {
  double best = 0;
  double median = 0;
};

// Runs at least once, so there is a first element to return. With 7 repeats the median is the
// fourth fastest; with an even number it is the upper of the two middle ones.
template <class F>
Times timed(int repeats, F&& action) {
  std::vector<double> runs(static_cast<std::size_t>(std::max(1, repeats)), 0.0);
  for (auto& seconds : runs) {
    const auto start = std::chrono::steady_clock::now();
    action();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(runs.begin(), runs.end());
  return {*runs.begin(), *(runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2))};
}

// Pulls "<key>": {"best": x, "median": y} out of the script's one-line JSON answer.
Times field(const std::string& json, const std::string& key) {
  Times t;
  const auto at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return t;
  const auto best = json.find("\"best\": ", at);
  const auto median = json.find("\"median\": ", at);
  if (best == std::string::npos || median == std::string::npos) return t;
  // The offsets 8 and 10 are the lengths of the searched labels with their quotes, colon and
  // space, so the script must print exactly that spacing.
  t.best = std::strtod(json.c_str() + best + 8, nullptr);
  t.median = std::strtod(json.c_str() + median + 10, nullptr);
  return t;
}

// Returns what the command wrote to its standard output, or an empty string if the pipe could not
// be opened. An empty answer makes field return zero times, which main then reports as a failure.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  // The process id keeps runs that share a folder from overwriting each other's file.
  const auto file = folder / fmt::format("qv_bench_candles_{}.parquet", ::getpid());
  const int cores = static_cast<int>(qv::usable_cores());
  const Candles candles = make_candles();
  std::vector<ColumnValues> columns;
  // The spans point into candles, which must stay unchanged until the last write is done.
  columns.push_back({std::span<const std::int64_t>(candles.open_time)});
  for (std::size_t p = 0; p < 5; ++p) columns.push_back({std::span<const double>(candles.prices[p])});
  columns.push_back({std::span<const std::int64_t>(candles.close_time)});
  columns.push_back({std::span<const double>(candles.prices[5])});
  columns.push_back({std::span<const std::int64_t>(candles.trades)});
  columns.push_back({std::span<const double>(candles.prices[6])});
  columns.push_back({std::span<const double>(candles.prices[7])});
  std::vector<ColumnRequest> requests;
  for (const char* name : kNames) {
    const std::string n = name;
    requests.push_back({n, n.ends_with("_time") ? ReadAs::timestamp_ms
                           : n == "number_of_trades" ? ReadAs::int64
                                                     : ReadAs::float64,
                        false});
  }

  fmt::print("columnar benchmark: {} rows x {} columns, {} repeats, median (best) of each\n", kRows, kNames.size(),
             repeats);
  fmt::print("{:<7} {:>7} {:>16} {:>16} {:>12} {:>12} {:>8}\n", "", "threads", "ours rows/s", "pyarrow rows/s",
             "ours ms", "pyarrow ms", "ratio");
  for (const int threads : {1, cores}) {
    // Reads decode their columns on a compute arena of that many threads; writes encode them
    // on the writing thread.
    const auto arena = threads > 1 ? qv::compute::ComputeArena::create(static_cast<std::size_t>(threads)) : nullptr;
    qv::columnar::WriterOptions options;
    options.file_system = &qv::files::real_file_system();
    // Gathers the result of every repeat. In the write below the call stands left of &&, so it is
    // still made after an earlier failure.
    bool ok = true;
    const Times write = timed(repeats, [&] {
      ok = qv::columnar::write_file(file, candle_schema(), columns, options).has_value() && ok;
    });
    // Counts the reads whose last open_time matches the one written, so it must equal repeats at
    // the end.
    std::uint64_t checksum = 0;
    const Times read = timed(repeats, [&] {
      auto opened = qv::columnar::ParquetFile::open(qv::files::real_file_system(), file);
      if (!opened) {
        ok = false;
        return;
      }
      auto data = opened->read_all(requests, arena.get());
      if (!data) {
        ok = false;
        return;
      }
      checksum += std::get<std::vector<std::int64_t>>((*data)[0].values).back() == candles.open_time.back() ? 1U : 0U;
    });
    // Declared outside the timed action so that the second and later repeats decode into vectors
    // that already exist.
    std::vector<qv::columnar::ColumnData> reused;
    const Times read_reused = timed(repeats, [&] {
      auto opened = qv::columnar::ParquetFile::open(qv::files::real_file_system(), file);
      ok = opened && opened->read_into({0, opened->row_count()}, requests, reused, arena.get()) && ok;
    });
    if (!ok || checksum != static_cast<std::uint64_t>(repeats)) {
      fmt::print(stderr, "the benchmark's own write or read failed\n");
      return 1;
    }
    // Runs after our own writes, as the script reads the file they left. The single quotes keep
    // paths with spaces in one piece for the shell.
    const std::string py = run(fmt::format("'{}' '{}' '{}' {} {}", QV_PYTHON, QV_BENCH_SCRIPT, file.string(), threads,
                                           repeats));
    const Times py_read = field(py, "read");
    const Times py_write = field(py, "write");
    if (py_read.median <= 0) {
      fmt::print(stderr, "pyarrow failed: {}\n", py);
      return 1;
    }
    // Rates come from the median. A ratio below 1 means that we were faster: 10 ms against 20 ms
    // prints 0.50.
    auto line = [&](const char* what, Times ours, Times theirs) {
      fmt::print("{:<7} {:>7} {:>16.0f} {:>16.0f} {:>5.1f} ({:>4.1f}) {:>5.1f} ({:>4.1f}) {:>8.2f}\n", what, threads,
                 static_cast<double>(kRows) / ours.median, static_cast<double>(kRows) / theirs.median,
                 ours.median * 1e3, ours.best * 1e3, theirs.median * 1e3, theirs.best * 1e3,
                 ours.median / theirs.median);
    };
    line("read", read, py_read);
    line("read*", read_reused, py_read);
    line("write", write, py_write);
  }
  fmt::print("ratio = our time / pyarrow's time (median). read: open and decode into fresh vectors; read*: into the\n"
             "vectors of the previous read (as a reader of consecutive chunks does); pyarrow: pq.read_table.\n"
             "write: ZSTD at the default level, statistics, row groups of 262,144 rows (pyarrow: the same settings).\n");
  // The size has to be read before the file is removed.
  fmt::print("file size: {} bytes\n", std::filesystem::file_size(file));
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".pyarrow.parquet");
  return 0;
}
