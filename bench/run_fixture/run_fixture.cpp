/*
 * Generates deterministic benchmark input on disk and times code run against it. bench_setup
 * prepares the folder first; the write functions then fill paths the caller chooses, each building
 * its rows in memory from a loop index, so equal arguments give equal data. Times in them count
 * from kStart in kMinute steps, which is what lets candles, timeline, orders and run description
 * line up. The two columnar writers pair a schema with column spans by position and pass the
 * outcome through written(). Failures come back as a Status or Result, while median_ms stands
 * apart and only measures the callable it is given.
 */
#include "run_fixture.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"

namespace qv::bench::run_fixture {

namespace {

// Joins the two clock fields into milliseconds: 2 s and 500,000,000 ns give 2500.0. Only the
// difference between two readings is used.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Turns the columnar library's error type into the base one this file returns. Only the message
// survives; the path and the system code are dropped.
Status<> written(const columnar::Status& w) {
  if (!w) return fail(Error(w.error().message()));
  return {};
}

}  // namespace

Result<BenchSetup> bench_setup(std::string_view program, int argc, char** argv) {
  BenchSetup setup;
  // The process id keeps two benchmarks of the same program running at once from clearing each
  // other's folder.
  const std::string name = fmt::format("{}.{}", program, getpid());
  std::error_code ec;
  setup.folder = argc > 1 ? std::filesystem::path(argv[1]) / name : std::filesystem::temp_directory_path(ec) / name;
  // Only the temporary folder lookup can have set ec here, and it has to be checked before the
  // calls below reuse it.
  if (ec) return fail("No temporary folder: {}", ec.message());
  // atoi gives 0 for text that is no number, so "abc" and "-3" both end up as 1 repeat.
  if (argc > 2) setup.repeats = std::max(1, std::atoi(argv[2]));
  std::filesystem::remove_all(setup.folder, ec);
  std::filesystem::create_directories(setup.folder, ec);
  if (ec) return fail("Cannot make {}: {}", setup.folder.string(), ec.message());
  return setup;
}

Uuid make_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  // Bytes 6 and 8 carry the version and variant bits of a UUID, so they are overwritten after the
  // fill. The other fourteen still hold n, which keeps ids of different n distinct.
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return Uuid(bytes);
}

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

Status<> write_candles(const std::filesystem::path& repository, const sdk::market::Ticker& ticker) {
  // Candles are grouped by the path of their month file, so each file is written once, with its
  // candles in ascending time. All 300,000 are held in memory until then.
  std::map<std::string, std::vector<sdk::quant::OHLC>> months;
  for (std::int64_t i = 0; i < kCandleMinutes; ++i) {
    sdk::quant::OHLC c;
    const std::int64_t t = kStart + i * kMinute;
    c.open_time = at(t);
    // The close is the last millisecond inside the minute: a candle opening at 1704067200000
    // closes at 1704067259999, and the next opens one millisecond later.
    c.close_time = at(t + kMinute - 1);
    // Prices climb from 100.00 to 109.96 and start over at i = 997. The offsets below keep low
    // under open and close, and high above them: 99.5, 100.0, 100.1 and 100.5 for the first
    // candle.
    const double base = 100.0 + static_cast<double>(i % 997) * 0.01;
    c.open = base;
    c.high = base + 0.5;
    c.low = base - 0.5;
    c.close = base + 0.1;
    c.volume = 3.0;
    c.quote_asset_volume = 300.0;
    c.number_of_trades = 12;
    months[qv::engine::data::repository::month_file_path(repository, ticker, sdk::quant::Interval::OneMinute,
                                         qv::engine::data::repository::first_day_of_month(qv::engine::data::repository::date_of(c.open_time)))
               .string()]
        .push_back(c);
  }
  // The first failure ends the loop, leaving the month files already written in place.
  for (const auto& [path, candles] : months) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return fail("Cannot make the folder of {}: {}", path, ec.message());
    if (auto w = qv::engine::quant::data::write_candle_file(path, candles, qv::columnar::WriterOptions::through(qv::files::real_file_system())); !w) return fail(Error(w.error().message()));
  }
  return {};
}

Status<> write_run(const std::filesystem::path& storage, const engine::core::runner::queries::RunRef& run, const Uuid& algorithm,
                   const Uuid& ticker, std::int64_t end_ms) {
  qv::engine::core::runner::records::ExecutionInfo info;
  info.id = run.run;
  info.runner.id = run.runner;
  info.runner.name = "bench";
  qv::engine::quant::data::DataSetDescription source;
  source.ticker = ticker;
  source.interval = sdk::quant::Interval::OneMinute;
  source.start = at(kStart);
  source.end = at(end_ms);
  // The source is stored under this id, and the algorithm's data_sources below refers to it by the
  // same id; change both together.
  info.runner.data[make_id(0x10)] = qv::engine::core::runner::records::DataSourceDescription(source);
  qv::engine::core::runner::records::AlgorithmDescription description;
  description.data_sources.push_back(make_id(0x10));
  info.runner.algorithms[algorithm] = description;
  if (auto saved = qv::engine::core::runner::records::save_execution_info(qv::files::real_file_system(), info,
                                                   qv::engine::core::runner::records::run_directory(storage, run.runner, run.run));
      !saved) {
    return fail(Error(saved.error().fmt()));
  }
  return {};
}

Status<> write_timeline(const std::filesystem::path& path, std::size_t rows) {
  std::vector<std::int64_t> ts(rows);
  // These vectors own the values; the spans handed to the writer only borrow them, so they must
  // stay alive and unresized until write_file returns.
  std::vector<double> zero(rows, 0.0), total(rows), percent(rows), liabilities(rows, 0.0), margin(rows, 1e300);
  for (std::size_t i = 0; i < rows; ++i) {
    ts[i] = kStart + static_cast<std::int64_t>(i) * kMinute;
    total[i] = 1000.0 + static_cast<double>(i % 1000);
    // Gain over a starting total of 1000, in percent: 1000 gives 0 and 1250 gives 25.
    percent[i] = total[i] / 10.0 - 100.0;
  }
  using columnar::ColumnType;
  columnar::Schema schema{{{"timestamp", ColumnType::timestamp_ms, false},
                           {"free", ColumnType::float64, false},
                           {"frozen", ColumnType::float64, false},
                           {"total", ColumnType::float64, false},
                           {"percent", ColumnType::float64, false},
                           {"liabilities", ColumnType::float64, false},
                           {"margin_level", ColumnType::float64, false}}};
  // Same order as the schema's columns. The zero vector serves both "free" and "frozen".
  std::vector<columnar::ColumnValues> values = {{std::span<const std::int64_t>(ts)},    {std::span<const double>(zero)},
                                                {std::span<const double>(zero)},        {std::span<const double>(total)},
                                                {std::span<const double>(percent)},     {std::span<const double>(liabilities)},
                                                {std::span<const double>(margin)}};
  return written(columnar::write_file(path, schema, values, columnar::WriterOptions::through(files::real_file_system())));
}

Status<> write_orders(const std::filesystem::path& path, const Uuid& algorithm, const Uuid& ticker,
                      std::size_t orders) {
  const std::size_t rows = orders * 2;
  std::vector<std::uint64_t> seq(rows);
  std::vector<std::int64_t> ts(rows), none_ts(rows, 0);
  std::vector<std::string> algorithms(rows, algorithm.to_string()), order(rows), status(rows), cause(rows),
      tickers(rows, ticker.to_string()), side(rows), type(rows, "market"), tif(rows, "gtc"), fee_asset(rows), empty(rows);
  std::vector<double> quantity(rows, 1.0), fill_price(rows), fill_quantity(rows), fee(rows), filled(rows), leverage(rows, 1.0),
      margin(rows, std::numeric_limits<double>::infinity()), zero(rows, 0.0);
  // Validity masks, one byte per row with 0 for missing: fill_valid marks the fill rows, never
  // leaves a whole column missing.
  std::vector<std::uint8_t> fill_valid(rows), never(rows, 0);
  for (std::size_t o = 0; o < orders; ++o) {
    std::array<std::uint8_t, 16> bytes{};
    // Spreads the order number over the first eight bytes, lowest first: order 258 starts with 2,
    // 1. Byte 6 is then overwritten, so ids stay distinct for order numbers below 2^48.
    for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(o >> (8 * b));
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    // Without this byte, order 0 would get the same id as make_id(0).
    bytes[15] = 0x77;
    const std::string id = Uuid(bytes).to_string();
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t r = o * 2 + k;
      seq[r] = r;
      // The fill comes one millisecond after its order opens, so time rises along with seq. Order
      // 3 takes rows 6 and 7, at 180,000 and 180,001 ms after kStart.
      ts[r] = kStart + static_cast<std::int64_t>(o) * kMinute + static_cast<std::int64_t>(k);
      order[r] = id;
      side[r] = o % 2 == 0 ? "buy" : "sell";
      status[r] = k == 0 ? "open" : "filled";
      cause[r] = k == 0 ? "submitted" : "traded";
      // The fill columns below receive a value on both rows, but this mask makes them missing on
      // the open row.
      fill_valid[r] = k == 1 ? 1 : 0;
      fill_price[r] = 100.0 + static_cast<double>(o % 50);
      fill_quantity[r] = 1.0;
      fee[r] = 0.1;
      fee_asset[r] = make_id(0x55).to_string();
      // This column is not nullable, so the open row states 0.0 instead of a missing value.
      filled[r] = k == 1 ? 1.0 : 0.0;
    }
  }
  using columnar::ColumnType;
  const auto text_column = [](const char* name, bool nullable) { return columnar::Column{name, ColumnType::utf8, nullable}; };
  const auto f64_column = [](const char* name, bool nullable) { return columnar::Column{name, ColumnType::float64, nullable}; };
  columnar::Schema schema{{{"seq", ColumnType::uint64, false}, {"timestamp", ColumnType::timestamp_ms, false},
                           {"deadline", ColumnType::timestamp_ms, true}, text_column("algorithm", false),
                           text_column("order_id", false), text_column("parent_id", true), text_column("oco_group", true),
                           text_column("status", false), text_column("cause", false), text_column("ticker", false),
                           text_column("side", false), text_column("order_type", false), f64_column("quantity", false),
                           f64_column("limit_price", true), f64_column("trigger_price", true),
                           text_column("time_in_force", false), f64_column("fill_price", true),
                           f64_column("fill_quantity", true), f64_column("fee", true), text_column("fee_asset", true),
                           f64_column("filled_quantity", false), f64_column("leverage", false),
                           f64_column("margin_level", false)}};
  using S = std::span<const std::string>;
  using F = std::span<const double>;
  // Entries follow the schema's order, and the columns declared nullable there are the ones given
  // a mask here. A column added to one list needs its counterpart at the same place in the other.
  std::vector<columnar::ColumnValues> values = {
      {std::span<const std::uint64_t>(seq)}, {std::span<const std::int64_t>(ts)}, {std::span<const std::int64_t>(none_ts), never},
      {S(algorithms)}, {S(order)}, {S(empty), never}, {S(empty), never}, {S(status)}, {S(cause)}, {S(tickers)}, {S(side)},
      {S(type)}, {F(quantity)}, {F(zero), never}, {F(zero), never}, {S(tif)}, {F(fill_price), fill_valid},
      {F(fill_quantity), fill_valid}, {F(fee), fill_valid}, {S(fee_asset), fill_valid}, {F(filled)}, {F(leverage)},
      {F(margin)}};
  return written(columnar::write_file(path, schema, values, columnar::WriterOptions::through(files::real_file_system())));
}

Timing median_ms(int repeats, const std::function<void()>& body) {
  std::vector<double> wall;
  std::vector<double> cpu;
  // At least one call is made even for zero or negative repeats, so the vectors are never empty
  // when indexed below.
  for (int i = 0; i < std::max(1, repeats); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_ms();
    body();
    cpu.push_back(process_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Both lists are sorted on their own, so the two medians may come from different calls.
  std::ranges::sort(wall);
  std::ranges::sort(cpu);
  // For an even count this takes the upper of the two middle values: with 4 calls index 2, the
  // third smallest; with 7 calls index 3, the exact middle.
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace qv::bench::run_fixture
