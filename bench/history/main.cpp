// The history routes of a recorded run, called through the router as the API serves them
// (handler, JSON reply and all; no socket): the data window of 5,000 one-hour candles folded
// from one-minute candles, a 5,000-point performance page of a one-million-step timeline, and
// the actions of a run with 100,000 orders. The files are generated first (not timed); each
// request then runs `repeats` times and the median is reported. The last line is
// `window_ms=… performance_ms=… actions_ms=…`.
//
//   qv_bench_history [folder] [repeats]      (default: a fresh folder under /tmp, 7)
// Asio's io_context and type-erased executors trip a false null-dereference warning in g++ 12.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"

namespace {

using namespace qv;
using namespace qv::engine::queries;
using qv::engine::queries::RunRef;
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
  std::fprintf(stderr, "qv_bench_history: %s\n", what.c_str());
  std::exit(1);
}

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

double median_ms(int repeats, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::ranges::sort(times);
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
  std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) / fmt::format("qv_bench_history.{}", getpid())
                                          : std::filesystem::temp_directory_path() / fmt::format("qv_bench_history.{}", getpid());
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) die(catalog.error().message());
  const market::Ticker& ticker = catalog->tickers().front();
  const Uuid algo = make_id(0x33);
  const Uuid runner_id = make_id(0x01);
  const auto storage = folder / "storage";
  const auto repository = folder / "repository";

  std::printf("generating the recordings in %s ...\n", folder.c_str());
  const RunRef data_run{storage, runner_id, make_id(0x02)};
  write_candles(repository, ticker);
  write_run(storage, data_run, algo, ticker.id, kStart + 5000 * 60 * kMinute);
  const RunRef timeline_run{storage, runner_id, make_id(0x04)};
  write_run(storage, timeline_run, algo, ticker.id, kStart + 1'000'000 * kMinute);
  write_timeline(engine::journal::algorithm_file_path(storage, runner_id, timeline_run.run, algo), 1'000'000);
  const RunRef actions_run{storage, runner_id, make_id(0x03)};
  write_run(storage, actions_run, algo, ticker.id, kStart + 200'000 * kMinute);
  write_orders(engine::journal::journal_path(
                   engine::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"),
               algo, ticker.id, 100'000);
  // The runner itself, registered with the controller.
  runner::Runner bench_runner;
  bench_runner.id = runner_id;
  bench_runner.name = "bench";
  if (auto saved = runner::save_runner(bench_runner, runner::runner_file_path(storage, runner_id)); !saved) {
    die(saved.error().fmt());
  }

  auto runtime = async::Runtime::create({4, 4});
  if (!runtime) die(runtime.error().message());
  engine::controller::ControllerServices services;
  services.storage = storage;
  services.runtime = runtime->get();
  services.pool = engine::controller::WorkerPool::create(1);
  services.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  services.timers = std::shared_ptr<async::Timers>(std::shared_ptr<void>(), &async::SystemTimers::instance());
  services.random = std::make_shared<SeededRandom>(1);
  services.execute = [](engine::run::ExecutionContext&, engine::run::RunControl, std::shared_ptr<engine::run::RunEventSink>,
                        std::optional<engine::run::LiveHistory>) -> boost::asio::awaitable<Status<runner::RunnerError>> {
    co_return Status<runner::RunnerError>{};
  };
  auto controller = engine::controller::RunnerController::load(std::move(services));
  if (!controller) die(controller.error().message());

  engine::api::Router router;
  engine::api::runners::RunRouteServices routes;
  routes.controller = *controller;
  routes.blocking = &(*runtime)->blocking();
  routes.clock = std::shared_ptr<const qv::Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  routes.catalog = &*catalog;
  routes.repository = repository;
  routes.factory =
      async::RwLock<quant::algorithm::AlgorithmFactory>(quant::algorithm::AlgorithmFactory::with_builtins());
  if (auto added = engine::api::runners::add_run_routes(router, std::move(routes)); !added) die(added.error().message());

  // One GET through the router: the handler's reply, which must be 200.
  const auto get = [&](const std::string& target) -> std::string {
    const std::string path = target.substr(0, target.find('?'));
    auto match = router.match("GET", path);
    if (match.kind != engine::api::Router::Match::Kind::found) die("no route for " + target);
    engine::api::ApiRequest request;
    request.head.method = "GET";
    request.head.target = target;
    request.ids = match.ids;
    auto reply = (*runtime)->block_on((*match.handler)(std::move(request)));
    if (!reply) die("the handler did not complete: " + reply.error().message());
    auto* response = std::get_if<net::ServerResponse>(&*reply);
    if (response == nullptr) die("no response");
    if (response->status != 200) die(fmt::format("{} answered {}: {}", target, response->status, response->body));
    return std::move(response->body);
  };
  const auto run_path = [&](const RunRef& run, std::string_view route) {
    return fmt::format("/v1/runner/{}/run/{}/{}?algorithm={}", runner_id.to_string(), run.run.to_string(), route,
                       algo.to_string());
  };

  std::size_t bytes = 0;
  const std::string window_target = run_path(data_run, "data") + "&ticker=" + ticker.id.to_string() + "&interval=1h";
  const double window_ms = median_ms(repeats, [&] { bytes = get(window_target).size(); });
  std::printf("data window: 5000 one-hour candles from %d one-minute candles (%zu bytes), median %.2f ms\n",
              5000 * 60, bytes, window_ms);

  const std::string page = run_path(timeline_run, "performance") + "&resolution=1m&limit=5000&type=both";
  const double last_page_ms = median_ms(repeats, [&] { bytes = get(page + "&direction=backward").size(); });
  const double middle_page_ms = median_ms(repeats, [&] {
    get(page + "&direction=forward&from=" +
        time_text::format_rfc3339(at(kStart + 500'000 * kMinute), time_text::Fraction::millis));
  });
  const double first_page_ms = median_ms(repeats, [&] { get(page); });
  std::printf("performance: 5000-point pages of 1,000,000 steps (%zu bytes): last (backward) %.2f ms, middle "
              "(forward) %.2f ms, first %.2f ms\n",
              bytes, last_page_ms, middle_page_ms, first_page_ms);
  const double performance_ms = std::max({last_page_ms, middle_page_ms, first_page_ms});

  const std::string actions_target = run_path(actions_run, "actions") + "&ticker=" + ticker.id.to_string();
  const double actions_ms = median_ms(repeats, [&] { bytes = get(actions_target).size(); });
  std::printf("actions: 100000 orders of one ticker (%zu bytes), median %.2f ms\n", bytes, actions_ms);

  (*runtime)->shutdown();
  std::filesystem::remove_all(folder);
  std::printf("window_ms=%.1f performance_ms=%.1f actions_ms=%.1f\n", window_ms, performance_ms, actions_ms);
  return 0;
}
