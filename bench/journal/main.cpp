// Write and merge rates of the journals, timelines and feed record, and what recording one
// backtest step costs the run's own thread (part files are built and compressed on the
// blocking pool), and how long the end of a short run waits for its orders journal's last
// part. The last line is `recorders_ns_per_step=… last_part_ms=… last_part_one_thread_ms=…
// encode_pieces_ms=… encode_one_thread_ms=…`.
//
//   qv_bench_journal [steps]      (default 1,000,000)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

// Asio through the async layer first (see asio.h).
#include "quarvelline/base/async/asio.h"

#include <boost/asio/co_spawn.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"
#include "quarvelline/engine/core/journal/feed_record.h"
#include "quarvelline/engine/core/journal/indicator_timeline.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/columnar/writer.h"

namespace {

using namespace qv;
using namespace qv::engine::core::journal;
using Clock = std::chrono::steady_clock;

Uuid make_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(n);
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return Uuid(bytes);
}

const Uuid kRunner = make_id(1);
const Uuid kRun = make_id(2);
const Uuid kAlgo = make_id(3);
const Uuid kTicker = make_id(4);
const Uuid kSource = make_id(5);

sdk::quant::Instant at(std::int64_t step) { return sdk::quant::Instant(std::chrono::milliseconds(1'704'067'200'000 + step * 60'000)); }

OrderEvent order_event(std::int64_t step) {
  OrderEvent e;
  e.timestamp = at(step);
  e.algorithm = kAlgo;
  e.order_id = make_id(static_cast<std::uint8_t>(step));
  e.ticker = kTicker;
  e.cause = step % 2 == 0 ? Cause::submitted : Cause::traded;
  e.quantity = 1.0;
  e.remaining_quantity = 1.0;
  if (e.cause == Cause::traded) {
    e.fill_price = 100.0 + static_cast<double>(step % 50);
    e.fill_quantity = 1.0;
    e.fee = 0.1;
    e.fee_asset = kTicker;
    e.liquidity = Liquidity::taker;
  }
  e.margin_level = std::numeric_limits<double>::infinity();
  return e;
}

DecisionRecord decision(std::int64_t step) {
  DecisionRecord d;
  d.timestamp = at(step);
  d.algorithm = kAlgo;
  d.action = DecisionRecord::ActionKind::cancel_order;
  d.order_id = make_id(static_cast<std::uint8_t>(step));
  return d;
}

AccountEvent account_event(std::int64_t step) {
  AccountEvent a;
  a.timestamp = at(step);
  a.algorithm = kAlgo;
  a.kind = AccountEventKind::interest_charged;
  a.asset = kTicker;
  a.amount = 0.01;
  a.assets = 1000;
  a.liabilities = 100;
  a.equity = 900;
  a.margin_level = 10;
  return a;
}

sdk::quant::OHLC candle(std::int64_t step) {
  sdk::quant::OHLC c;
  c.open_time = at(step);
  c.close_time = at(step) + std::chrono::milliseconds(59'999);
  c.open = 100.0 + static_cast<double>(step % 97);
  c.high = c.open + 1;
  c.low = c.open - 1;
  c.close = c.open + 0.25;
  c.volume = 12.5;
  c.quote_asset_volume = 1250;
  c.number_of_trades = 77;
  c.taker_buy_base_asset_volume = 6;
  c.taker_buy_quote_asset_volume = 600;
  return c;
}

TimelineSample sample(std::int64_t step) {
  return TimelineSample{at(step), 1000.0 + static_cast<double>(step % 1000), 25.0, step % 3 == 0 ? 0.0 : 50.0};
}

// Involuntary context switches of this thread so far: a block of steps during which the
// scheduler took the thread away measures the machine's load, not the recorders.
long preemptions() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T wait(async::Runtime& runtime, boost::asio::awaitable<T> body) {
  auto outcome = runtime.block_on(std::move(body));
  if (!outcome) {
    std::fprintf(stderr, "task failed: %s\n", outcome.error().message().c_str());
    std::exit(1);
  }
  return std::move(*outcome);
}

template <class E>
void check(const E& outcome) {
  if (!outcome) {
    std::fprintf(stderr, "recording failed: %s\n", outcome.error().message().c_str());
    std::exit(1);
  }
}

// Runs `body` as the end of a backtest runs: on the thread of a job of the compute arena,
// which runs the run's coroutines.
template <class T>
T wait_in_arena(compute::ComputeArena& arena, boost::asio::awaitable<T> body) {
  std::optional<T> out;
  std::promise<void> done;
  arena.enqueue([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr thrown, T value) {
      if (!thrown) out.emplace(std::move(value));
    });
    io.run();
    done.set_value();
  });
  done.get_future().wait();
  if (!out) {
    std::fprintf(stderr, "task failed in the arena\n");
    std::exit(1);
  }
  return std::move(*out);
}

// The orders journal's columns of `rows` as its part writes encode them (the order ids with a
// dictionary here, which the journal leaves out): the schema and the values.
struct OrderColumns {
  columnar::Schema schema;
  Table table;
  std::vector<std::vector<std::string_view>> texts;
  std::vector<columnar::ColumnValues> columns;

  explicit OrderColumns(std::span<const OrderEvent> rows) : table(orders_table(rows)) {
    texts.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const columnar::ColumnInfo& info = table.columns[c];
      const columnar::ColumnData& data = table.data[c];
      columnar::ColumnType type = columnar::ColumnType::utf8;
      if (info.physical_type == "DOUBLE") type = columnar::ColumnType::float64;
      if (info.physical_type == "INT64") {
        type = info.logical_type.starts_with("Timestamp") ? columnar::ColumnType::timestamp_ms
               : info.logical_type.starts_with("Int")     ? columnar::ColumnType::uint64
                                                          : columnar::ColumnType::int64;
      }
      schema.columns.push_back(columnar::Column{info.name, type, info.nullable});
      columnar::ColumnValues values;
      values.valid = data.valid;
      std::visit(
          [&](const auto& held) {
            using V = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<V, columnar::StringColumn>) {
              auto& views = texts.emplace_back();
              for (std::size_t i = 0; i < held.size(); ++i) views.push_back(held.at(i));
              values.values = std::span<const std::string_view>(views);
            } else {
              values.values = std::span<const typename V::value_type>(held);
            }
          },
          data.values);
      columns.push_back(values);
    }
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Writes `rows` rows with `record` into a recorder made by `make`, parks it (every part written)
// and finishes a fresh one (the merge alone); prints both rates.
template <class Make, class Record>
void rates(async::Runtime& runtime, const char* layout, std::int64_t rows, Make make, Record record) {
  auto start = Clock::now();
  {
    auto recorder = make();
    for (std::int64_t i = 0; i < rows; ++i) record(recorder, i);
    check(wait(runtime, recorder.park()));
  }
  const double write_s = seconds_since(start);
  start = Clock::now();
  {
    auto recorder = make();
    check(wait(runtime, recorder.finish()));
  }
  const double merge_s = seconds_since(start);
  fmt::print("{:<12} rows={} write_rows_per_s={:.0f} merge_rows_per_s={:.0f}\n", layout, rows,
             static_cast<double>(rows) / write_s, static_cast<double>(rows) / merge_s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t steps = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  log::install(std::make_shared<log::CapturingSink>(), log::Level::off);
  auto created = async::Runtime::create(async::RuntimeOptions{2, 4});
  if (!created) return 1;
  auto& runtime = **created;
  auto& pool = runtime.blocking();
  files::FileSystem& fs = files::real_file_system();
  const auto root = std::filesystem::temp_directory_path() / fmt::format("qv_bench_journal_{}", ::getpid());
  std::filesystem::remove_all(root);
  const auto algorithm_file = algorithm_file_path(root, kRunner, kRun, kAlgo);
  const std::string label = fmt::format("{}/{}/{}", kRunner.to_string(), kRun.to_string(), kAlgo.to_string());
  const std::string prefix = fmt::format("{}/{}", kRunner.to_string(), kRun.to_string());
  const std::vector<std::string> series{"sma_fast", "sma_slow", "rsi"};
  const std::int64_t rows = 500'000;

  rates(runtime, "orders", rows, [&] { return JournalWriter<OrderEvent>(label, algorithm_file, 0, pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& w, std::int64_t i) { w.record(order_event(i)); });
  rates(runtime, "decisions", rows, [&] { return JournalWriter<DecisionRecord>(label, algorithm_file, 0, pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& w, std::int64_t i) { w.record(decision(i)); });
  rates(runtime, "account", rows, [&] { return JournalWriter<AccountEvent>(label, algorithm_file, 0, pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& w, std::int64_t i) { w.record(account_event(i)); });
  rates(runtime, "timeline", rows,
        [&] { return BrokerTimeline(kRunner, kAlgo, kRun, root, std::nullopt, pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& t, std::int64_t i) { t.record(sample(i)); });
  rates(runtime, "indicators", rows, [&] { return IndicatorTimeline(prefix, algorithm_file, series, pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& t, std::int64_t i) {
          const double v[] = {static_cast<double>(i), 2.0, 50.0};
          t.record(at(i), v);
        });
  rates(runtime, "feed", rows, [&] { return FeedRecord(prefix, feed_file_path(root, kRunner, kRun, kSource), pool, PartWrites::kDefaultInFlight, fs); },
        [](auto& f, std::int64_t i) { f.record(candle(i)); });
  std::filesystem::remove_all(root);

  // One backtest step: a broker timeline sample, a row of three indicator values, a candle of
  // the feed, and every 50th step a decision with its order event. Measured on this thread in
  // blocks of 1,000 steps; between blocks the thread does 1 µs per step of other work, as the
  // broker and strategy of a real step do. Unpaced: the same steps back to back, so the
  // thread also waits for the disk whenever two parts of a recorder are still being written.
  auto run_steps = [&](bool paced, const std::filesystem::path& dir, std::size_t in_flight = PartWrites::kDefaultInFlight) {
    const auto file = algorithm_file_path(dir, kRunner, kRun, kAlgo);
    auto journal = AlgorithmJournal::open(dir, kRunner, kRun, kAlgo, {}, pool, fs);
    BrokerTimeline timeline(kRunner, kAlgo, kRun, dir, std::nullopt, pool, in_flight, fs);
    IndicatorTimeline indicators(prefix, file, series, pool, in_flight, fs);
    FeedRecord feed(prefix, feed_file_path(dir, kRunner, kRun, kSource), pool, in_flight, fs);
    // Rows built before the clock starts: the producers (broker, strategy) make them.
    std::vector<TimelineSample> samples;
    std::vector<sdk::quant::OHLC> candles;
    samples.reserve(1000);
    candles.reserve(1000);
    Clock::duration recording{};
    std::int64_t counted = 0;
    std::int64_t preempted = 0;
    for (std::int64_t block = 0; block < steps; block += 1000) {
      samples.clear();
      candles.clear();
      for (std::int64_t i = block; i < block + 1000; ++i) {
        samples.push_back(sample(i));
        candles.push_back(candle(i));
      }
      const OrderEvent event = order_event(block);
      const DecisionRecord choice = decision(block);
      const long switches = preemptions();
      const auto t0 = Clock::now();
      for (std::int64_t k = 0; k < 1000; ++k) {
        const std::int64_t i = block + k;
        timeline.record(samples[static_cast<std::size_t>(k)]);
        const double v[] = {static_cast<double>(i), 2.0, 50.0};
        indicators.record(samples[static_cast<std::size_t>(k)].timestamp, v);
        feed.record(candles[static_cast<std::size_t>(k)]);
        if (i % 50 == 0) {
          journal.decisions.record(choice);
          journal.orders.record(event);
        }
      }
      const auto took = Clock::now() - t0;
      if (preemptions() == switches) {
        recording += took;
        counted += 1000;
      } else {
        ++preempted;
      }
      if (paced) {
        const auto until = Clock::now() + std::chrono::microseconds(1000);
        while (Clock::now() < until) {
        }
      }
    }
    const auto t0 = Clock::now();
    check(wait(runtime, timeline.finish()));
    check(wait(runtime, journal.finish()));
    check(wait(runtime, indicators.finish()));
    check(wait(runtime, feed.finish()));
    const double finish_s = seconds_since(t0);
    if (preempted != 0) fmt::print("{} of {} blocks of 1,000 steps left out: the thread was preempted\n", preempted, steps / 1000);
    return std::pair{static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(recording).count()) /
                         static_cast<double>(counted == 0 ? 1 : counted),
                     finish_s};
  };
  const auto [unpaced_ns, unpaced_finish] = run_steps(false, root / "unpaced");
  const auto [paced_ns, paced_finish] = run_steps(true, root / "paced");
  if (std::getenv("QV_BENCH_UNBOUNDED") != nullptr) {
    const auto [free_ns, free_finish] = run_steps(true, root / "free", 1000);
    fmt::print("unbounded_paced_ns_per_step={:.1f}\n", free_ns);
  }

  // The end of a short run: an orders journal whose only part is its last (4,808 rows, as a
  // month of case A gives), finished from a job of a compute arena of four workers, which
  // encodes the part in pieces of its columns beside the job, and, the reference, from the
  // runtime's thread, one encoding on the part's own thread. Medians of 21 of each, alternated.
  constexpr std::int64_t kLastRows = 4'808;
  auto arena = compute::ComputeArena::create(4);
  std::vector<double> pieces_ms;
  std::vector<double> one_thread_ms;
  for (int round = 0; round < 21; ++round) {
    for (const bool in_arena : {true, false}) {
      const auto dir = root / fmt::format("last-{}-{}", round, in_arena ? "arena" : "one");
      auto journal = AlgorithmJournal::open(dir, kRunner, kRun, kAlgo, {}, pool, fs);
      for (std::int64_t i = 0; i < kLastRows; ++i) journal.orders.record(order_event(i));
      const auto t0 = Clock::now();
      if (in_arena) {
        check(wait_in_arena(*arena, journal.orders.finish()));
      } else {
        check(wait(runtime, journal.orders.finish()));
      }
      (in_arena ? pieces_ms : one_thread_ms).push_back(seconds_since(t0) * 1e3);
    }
  }
  // The encoding alone, of the same rows: four pieces side by side on the arena, against one
  // encoding on one thread.
  std::vector<OrderEvent> last_rows;
  for (std::int64_t i = 0; i < kLastRows; ++i) last_rows.push_back(order_event(i));
  const OrderColumns order_columns(last_rows);
  std::vector<double> split_encode_ms;
  std::vector<double> encode_ms;
  columnar::WriterOptions final_options;
  final_options.max_row_group_rows = kFinalRowGroupRows;
  for (int round = 0; round < 21; ++round) {
    auto t0 = Clock::now();
    check(columnar::encode_file("orders", order_columns.schema, order_columns.columns, final_options));
    encode_ms.push_back(seconds_since(t0) * 1e3);
    t0 = Clock::now();
    // From this thread, as a part write on the blocking pool joins the arena.
    auto split = columnar::SplitEncoding::plan("orders", order_columns.schema, order_columns.columns, final_options, 4);
    check(split);
    (void)arena->for_each_index(split->pieces(), [&](std::size_t p) { (void)split->encode(p); });
    check(split->join());
    split_encode_ms.push_back(seconds_since(t0) * 1e3);
  }
  // The least of each beside the medians: on a machine whose other work takes the processors
  // away, each piece's thread is one more that may lose its processor for milliseconds.
  fmt::print("encoding alone: pieces_ms={:.2f} one_thread_ms={:.2f} ratio={:.2f} least_pieces_ms={:.2f} "
             "least_one_thread_ms={:.2f}\n",
             median(split_encode_ms), median(encode_ms), median(encode_ms) / median(split_encode_ms),
             least(split_encode_ms), least(encode_ms));
  const double last_part_ms = median(pieces_ms);
  const double last_part_one_thread_ms = median(one_thread_ms);
  fmt::print("last part of {} orders: pieces_ms={:.2f} one_thread_ms={:.2f} ratio={:.2f} least_pieces_ms={:.2f} "
             "least_one_thread_ms={:.2f}\n",
             kLastRows, last_part_ms, last_part_one_thread_ms, last_part_one_thread_ms / last_part_ms, least(pieces_ms),
             least(one_thread_ms));

  std::filesystem::remove_all(root);
  fmt::print("steps={} unpaced_ns_per_step={:.1f} finish_s={:.3f} paced_finish_s={:.3f}\n", steps, unpaced_ns,
             unpaced_finish, paced_finish);
  fmt::print("recorders_ns_per_step={:.1f} last_part_ms={:.2f} last_part_one_thread_ms={:.2f} encode_pieces_ms={:.2f} "
             "encode_one_thread_ms={:.2f}\n",
             paced_ns, last_part_ms, last_part_one_thread_ms, median(split_encode_ms), median(encode_ms));
  return 0;
}
