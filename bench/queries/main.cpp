// The run queries over generated recordings: the data window of 5,000 one-hour buckets folded
// from one-minute candles, a 5,000-point performance page of a one-million-step timeline, and
// the actions of a run with 100,000 orders. The files are generated first (not timed); each
// query then runs `repeats` times and the median is reported. The last line is
// `run_data_ms=… performance_ms=… actions_ms=…`.
//
//   qv_bench_queries [folder] [repeats]      (default: a fresh folder under /tmp, 7)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/queries/performance_query.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"

namespace {

using namespace qv;
using namespace qv::engine::queries;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z

Uuid make_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return Uuid(bytes);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench_queries: %s\n", what.c_str());
  std::exit(1);
}

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// The processor time the process used, in milliseconds: on a busy machine the wall time of a
// query includes the time it waited for a core, this does not.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median processor time of the last median_ms call.
double last_cpu_ms = 0.0;

double median_ms(int repeats, const std::function<void()>& body) {
  std::vector<double> times;
  std::vector<double> cpu;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    body();
    cpu.push_back(cpu_ms() - c0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::ranges::sort(times);
  std::ranges::sort(cpu);
  last_cpu_ms = cpu[cpu.size() / 2];
  return times[times.size() / 2];
}

// 5,000 hours of one-minute candles in month files, and a finished run reading them.
void write_candles(const std::filesystem::path& repository, const market::Ticker& ticker) {
  std::map<std::string, std::vector<quant::OHLC>> months;
  for (std::int64_t i = 0; i < 5000 * 60; ++i) {
    quant::OHLC c;
    const std::int64_t t = kStart + i * kMinute;
    c.open_time = at(t);
    c.close_time = at(t + kMinute - 1);
    const double base = 100.0 + static_cast<double>(i % 997) * 0.01;
    c.open = base;
    c.high = base + 0.5;
    c.low = base - 0.5;
    c.close = base + 0.1;
    c.volume = 3.0;
    c.quote_asset_volume = 300.0;
    c.number_of_trades = 12;
    months[data::month_file_path(repository, ticker, quant::Interval::OneMinute,
                                 data::first_day_of_month(data::date_of(c.open_time)))
               .string()]
        .push_back(c);
  }
  for (const auto& [path, candles] : months) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (auto w = quant::data::write_candle_file(path, candles); !w) die(w.error().message());
  }
}

void write_run(const std::filesystem::path& storage, const RunRef& run, const Uuid& algo, const Uuid& ticker,
               std::int64_t end_ms) {
  runner::ExecutionInfo info;
  info.id = run.run;
  info.runner.id = run.runner;
  info.runner.name = "bench";
  quant::data::DataSetDescription source;
  source.ticker = ticker;
  source.interval = quant::Interval::OneMinute;
  source.start = at(kStart);
  source.end = at(end_ms);
  info.runner.data[make_id(0x10)] = runner::DataSourceDescription(source);
  runner::AlgorithmDescription description;
  description.data_sources.push_back(make_id(0x10));
  info.runner.algorithms[algo] = description;
  if (auto saved = runner::save_execution_info(info, runner::run_directory(storage, run.runner, run.run)); !saved) {
    die(saved.error().fmt());
  }
}

// A broker timeline of `rows` one-minute steps.
void write_timeline(const std::filesystem::path& path, std::size_t rows) {
  std::vector<std::int64_t> ts(rows);
  std::vector<double> zero(rows, 0.0), total(rows), percent(rows), liabilities(rows, 0.0), margin(rows, 1e300);
  for (std::size_t i = 0; i < rows; ++i) {
    ts[i] = kStart + static_cast<std::int64_t>(i) * kMinute;
    total[i] = 1000.0 + static_cast<double>(i % 1000);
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
  std::vector<columnar::ColumnValues> values = {{std::span<const std::int64_t>(ts)},    {std::span<const double>(zero)},
                                                {std::span<const double>(zero)},        {std::span<const double>(total)},
                                                {std::span<const double>(percent)},     {std::span<const double>(liabilities)},
                                                {std::span<const double>(margin)}};
  if (auto w = columnar::write_file(path, schema, values); !w) die(w.error().message());
}

// An orders journal of `orders` market orders, each an open row and a fill row, buys and
// sells alternating.
void write_orders(const std::filesystem::path& path, const Uuid& algo, const Uuid& ticker, std::size_t orders) {
  const std::size_t rows = orders * 2;
  std::vector<std::uint64_t> seq(rows);
  std::vector<std::int64_t> ts(rows), none_ts(rows, 0);
  std::vector<std::string> algorithm(rows, algo.to_string()), order(rows), status(rows), cause(rows),
      tickers(rows, ticker.to_string()), side(rows), type(rows, "market"), tif(rows, "gtc"), fee_asset(rows), empty(rows);
  std::vector<double> quantity(rows, 1.0), fill_price(rows), fill_quantity(rows), fee(rows), filled(rows), leverage(rows, 1.0),
      margin(rows, std::numeric_limits<double>::infinity()), zero(rows, 0.0);
  std::vector<std::uint8_t> fill_valid(rows), never(rows, 0);
  for (std::size_t o = 0; o < orders; ++o) {
    std::array<std::uint8_t, 16> bytes{};
    for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(o >> (8 * b));
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[15] = 0x77;
    const std::string id = Uuid(bytes).to_string();
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t r = o * 2 + k;
      seq[r] = r;
      ts[r] = kStart + static_cast<std::int64_t>(o) * kMinute + static_cast<std::int64_t>(k);
      order[r] = id;
      side[r] = o % 2 == 0 ? "buy" : "sell";
      status[r] = k == 0 ? "open" : "filled";
      cause[r] = k == 0 ? "submitted" : "traded";
      fill_valid[r] = k == 1 ? 1 : 0;
      fill_price[r] = 100.0 + static_cast<double>(o % 50);
      fill_quantity[r] = 1.0;
      fee[r] = 0.1;
      fee_asset[r] = make_id(0x55).to_string();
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
  std::vector<columnar::ColumnValues> values = {
      {std::span<const std::uint64_t>(seq)}, {std::span<const std::int64_t>(ts)}, {std::span<const std::int64_t>(none_ts), never},
      {S(algorithm)}, {S(order)}, {S(empty), never}, {S(empty), never}, {S(status)}, {S(cause)}, {S(tickers)}, {S(side)},
      {S(type)}, {F(quantity)}, {F(zero), never}, {F(zero), never}, {S(tif)}, {F(fill_price), fill_valid},
      {F(fill_quantity), fill_valid}, {F(fee), fill_valid}, {S(fee_asset), fill_valid}, {F(filled)}, {F(leverage)},
      {F(margin)}};
  if (auto w = columnar::write_file(path, schema, values); !w) die(w.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) / fmt::format("qv_bench_queries.{}", getpid())
                                          : std::filesystem::temp_directory_path() / fmt::format("qv_bench_queries.{}", getpid());
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) die(catalog.error().message());
  const market::Ticker& ticker = catalog->tickers().front();
  const Uuid algo = make_id(0x33);
  const auto storage = folder / "storage";
  const auto repository = folder / "repository";

  std::printf("generating the recordings in %s ...\n", folder.c_str());
  const RunRef data_run{storage, make_id(0x01), make_id(0x02)};
  write_candles(repository, ticker);
  write_run(storage, data_run, algo, ticker.id, kStart + 5000 * 60 * kMinute);
  const auto timeline = folder / "timeline.parquet";
  write_timeline(timeline, 1'000'000);
  const RunRef actions_run{storage, make_id(0x01), make_id(0x03)};
  write_run(storage, actions_run, algo, ticker.id, kStart + 200'000 * kMinute);
  write_orders(engine::journal::journal_path(
                   engine::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"),
               algo, ticker.id, 100'000);

  RunDataServices services{&*catalog, repository, {}};
  const RunDataQuery data_query{algo, ticker.id, quant::Interval::OneHour, {}, {}, Direction::forward, {}};
  std::size_t candles = 0;
  const double run_data_ms = median_ms(repeats, [&] {
    auto window = run_data(data_run, data_query, services);
    if (!window) die(window.error().fmt());
    candles = window->candles.size();
  });
  std::printf("run_data: %zu one-hour candles from %d one-minute candles, median %.2f ms (cpu %.2f ms)\n", candles,
              5000 * 60, run_data_ms, last_cpu_ms);

  const auto page_of = [&](std::optional<std::int64_t> cursor, Direction direction) {
    PerformanceQuery q{timeline, algo, make_id(0x55), {PerformanceType::both, PerformanceType::liabilities},
                       quant::Interval::OneMinute, kMinute, cursor, direction, 5000};
    auto page = performance_series(q);
    if (!page) die(page.error().fmt());
    if (page->points.size() != 5000) die(fmt::format("a page of {} points", page->points.size()));
  };
  const double last_page_ms = median_ms(repeats, [&] { page_of(std::nullopt, Direction::backward); });
  const double last_page_cpu = last_cpu_ms;
  const double middle_page_ms = median_ms(repeats, [&] { page_of(kStart + 500'000 * kMinute, Direction::forward); });
  const double middle_page_cpu = last_cpu_ms;
  const double first_page_ms = median_ms(repeats, [&] { page_of(std::nullopt, Direction::forward); });
  std::printf("performance: 5000-point pages of 1,000,000 steps: last (backward) %.2f ms (cpu %.2f), middle (forward) "
              "%.2f ms (cpu %.2f), first %.2f ms (cpu %.2f)\n",
              last_page_ms, last_page_cpu, middle_page_ms, middle_page_cpu, first_page_ms, last_cpu_ms);
  const double performance_ms = std::max({last_page_ms, middle_page_ms, first_page_ms});

  std::size_t actions = 0;
  std::size_t trips = 0;
  const double actions_ms = median_ms(repeats, [&] {
    auto page = run_actions(actions_run, {algo, ticker.id, {}, {}}, *catalog);
    if (!page) die(page.error().fmt());
    actions = page->actions.size();
    trips = page->round_trips.size();
  });
  std::printf("actions: %zu orders, %zu round trips, median %.2f ms (cpu %.2f ms)\n", actions, trips, actions_ms,
              last_cpu_ms);
  {
    // Where the time goes: the projected journal read, then each fold over the table.
    const auto files = engine::journal::recording_files(engine::journal::journal_path(
        engine::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"));
    std::optional<engine::journal::Table> table;
    const double read_ms = median_ms(repeats, [&] {
      auto read = engine::journal::read_journal(files.paths, files.merged, order_journal_columns());
      if (!read || !*read) die("journal read");
      table = std::move(**read);
    });
    const double read_cpu = last_cpu_ms;
    const ActionWindow all{at(kStart), at(kStart + 200'000 * kMinute)};
    const double fold_ms = median_ms(repeats, [&] {
      if (!build_order_actions(*table, algo, ticker.id, all)) die("actions fold");
    });
    const double fold_cpu = last_cpu_ms;
    const double pair_ms = median_ms(repeats, [&] {
      if (!pair_round_trips(*table, algo, ticker.id, all, *catalog)) die("pairing");
    });
    std::printf("actions: journal read %.2f ms (cpu %.2f), order fold %.2f ms (cpu %.2f), pairing %.2f ms (cpu %.2f)\n",
                read_ms, read_cpu, fold_ms, fold_cpu, pair_ms, last_cpu_ms);
  }

  std::filesystem::remove_all(folder);
  std::printf("run_data_ms=%.1f performance_ms=%.1f actions_ms=%.1f\n", run_data_ms, performance_ms, actions_ms);
  return 0;
}
