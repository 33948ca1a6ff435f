// The run queries over generated recordings: the data window of 5,000 one-hour buckets folded
// from one-minute candles, a 5,000-point performance page of a one-million-step timeline, and
// the actions of a run with 100,000 orders. The files are generated first (not timed); each
// query then runs `repeats` times and the median is reported. The last line is
// `run_data_ms=… performance_ms=… actions_ms=…`.
//
//   qv_bench_queries [folder] [repeats]      (default: a fresh folder under /tmp, 7)
#include <thread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/queries/performance_query.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"
#include "run_fixture.h"

namespace {

using namespace qv;
using namespace qv::engine::core::runner::queries;
using namespace qv::bench::run_fixture;

// Usable inside the timed lambdas as well, because it ends the process instead of returning an
// error. std::exit does not unwind main, so the remove_all at its end is not reached and the
// generated files stay in the folder.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qv_bench_queries: %s\n", what.c_str());
  std::exit(1);
}

// For calls that yield only success or failure. Where a value comes back, the caller tests the
// result itself and calls die, since it still needs the value afterwards.
void check(const Status<>& done) {
  if (!done) die(done.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  auto setup = bench_setup("qv_bench_queries", argc, argv);
  if (!setup) die(setup.error().message());
  const std::filesystem::path& folder = setup->folder;
  const int repeats = setup->repeats;
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) die(catalog.error().message());
  const sdk::market::Ticker& ticker = catalog->tickers().front();
  // The recordings are written under this id and the queries ask for the same one, so both sides
  // must keep using it.
  const Uuid algo = make_id(0x33);
  // The engine's compute pool, one thread per core, where the queries run their slices.
  const auto arena = compute::ComputeArena::create(qv::usable_cores());
  const auto storage = folder / "storage";
  const auto repository = folder / "repository";

  std::printf("generating the recordings in %s ...\n", folder.c_str());
  // This run and actions_run share the storage folder and the first id and differ only in the
  // second, 0x02 against 0x03, which keeps the recordings of the two apart.
  const RunRef data_run{storage, make_id(0x01), make_id(0x02), qv::files::real_file_system()};
  check(write_candles(repository, ticker));
  check(write_run(storage, data_run, algo, ticker.id, kStart + kCandleMinutes * kMinute));
  const auto timeline = folder / "timeline.parquet";
  check(write_timeline(timeline, 1'000'000));
  const RunRef actions_run{storage, make_id(0x01), make_id(0x03), qv::files::real_file_system()};
  // The ActionWindow of the separate fold timings ends at this same minute, 200,000 after kStart;
  // change the two together.
  check(write_run(storage, actions_run, algo, ticker.id, kStart + 200'000 * kMinute));
  check(write_orders(engine::core::journal::journal_path(
                         engine::core::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"),
                     algo, ticker.id, 100'000));

  RunDataServices services{&*catalog, repository, {}};
  const RunDataQuery data_query{algo, ticker.id, sdk::quant::Interval::OneHour, {}, {}, Direction::forward, {}};
  std::size_t candles = 0;
  const Timing run_data_time = median_ms(repeats, [&] {
    auto window = run_data(data_run, data_query, services);
    if (!window) die(window.error().fmt());
    // Each repeat overwrites the count, so the line printed below shows the last window's size.
    candles = window->candles.size();
  });
  std::printf("run_data: %zu one-hour candles from %lld one-minute candles, median %.2f ms (cpu %.2f ms)\n", candles,
              static_cast<long long>(kCandleMinutes), run_data_time.wall_ms, run_data_time.cpu_ms);

  // The three page timings share this query and vary only the cursor and the direction, so their
  // figures differ by where in the timeline the page lies.
  const auto page_of = [&](std::optional<std::int64_t> cursor, Direction direction) {
    PerformanceQuery q{&qv::files::real_file_system(), timeline, algo, make_id(0x55), {PerformanceType::both, PerformanceType::liabilities},
                       sdk::quant::Interval::OneMinute, kMinute, cursor, direction, 5000};
    auto page = performance_series(q);
    if (!page) die(page.error().fmt());
    // A shorter page would mean less work and a flattering time, so any count other than the 5000
    // asked for ends the benchmark.
    if (page->points.size() != 5000) die(fmt::format("a page of {} points", page->points.size()));
  };
  // Without a cursor the direction picks the end to start from: backward gives the last page,
  // forward the first. The middle page starts 500,000 one-minute steps after kStart, halfway
  // through the million.
  const Timing last_page = median_ms(repeats, [&] { page_of(std::nullopt, Direction::backward); });
  const Timing middle_page = median_ms(repeats, [&] { page_of(kStart + 500'000 * kMinute, Direction::forward); });
  const Timing first_page = median_ms(repeats, [&] { page_of(std::nullopt, Direction::forward); });
  std::printf("performance: 5000-point pages of 1,000,000 steps: last (backward) %.2f ms (cpu %.2f), middle (forward) "
              "%.2f ms (cpu %.2f), first %.2f ms (cpu %.2f)\n",
              last_page.wall_ms, last_page.cpu_ms, middle_page.wall_ms, middle_page.cpu_ms, first_page.wall_ms,
              first_page.cpu_ms);
  // The summary reports the slowest of the three medians: pages of 3, 5 and 4 ms would give 5.
  const double performance_ms = std::max({last_page.wall_ms, middle_page.wall_ms, first_page.wall_ms});

  std::size_t actions = 0;
  std::size_t trips = 0;
  const Timing actions_time = median_ms(repeats, [&] {
    auto page = run_actions(actions_run, {algo, ticker.id, {}, {}}, *catalog, arena.get());
    if (!page) die(page.error().fmt());
    actions = page->actions.size();
    trips = page->round_trips.size();
  });
  std::printf("actions: %zu orders, %zu round trips, median %.2f ms (cpu %.2f ms)\n", actions, trips,
              actions_time.wall_ms, actions_time.cpu_ms);
  {
    // The reply the actions route writes of that page.
    auto page = run_actions(actions_run, {algo, ticker.id, {}, {}}, *catalog, arena.get());
    if (!page) die(page.error().fmt());
    std::size_t bytes = 0;
    // The page is fetched once, outside the timed lambda, so this median covers the JSON writing
    // alone. It is printed here but not added to actions_ms.
    const Timing written = median_ms(repeats, [&] { bytes = to_json(*page, arena.get()).size(); });
    std::printf("actions: the page's JSON reply of %zu bytes written in %.2f ms (cpu %.2f)\n", bytes, written.wall_ms,
                written.cpu_ms);
  }
  {
    // Where the time goes: the projected journal read, then each fold over the table, on the
    // arena the query itself runs them on.
    const auto files = engine::core::journal::recording_files(qv::files::real_file_system(), engine::core::journal::journal_path(
        engine::core::journal::algorithm_file_path(storage, actions_run.runner, actions_run.run, algo), "orders"));
    // Declared outside the lambda because the table of the last repeat is the input of both folds
    // timed below.
    std::optional<engine::core::journal::Table> table;
    const Timing read = median_ms(repeats, [&] {
      auto got = engine::core::journal::read_journal(qv::files::real_file_system(), files.paths, files.merged,
                                                     order_journal_columns(), arena.get());
      // Two layers are tested: the read may fail, or succeed without a table. Only after both
      // tests may the double dereference below take the table out.
      if (!got || !*got) die("journal read");
      table = std::move(**got);
    });
    const ActionWindow all{at(kStart), at(kStart + 200'000 * kMinute)};
    // Only success is tested and the built actions are dropped. The table is read, not consumed,
    // so each repeat folds the same rows.
    const Timing fold = median_ms(repeats, [&] {
      if (!build_order_actions(*table, algo, ticker.id, all, arena.get())) die("actions fold");
    });
    // Unlike the order fold, the pairing is handed the catalogue and no arena.
    const Timing pairing = median_ms(repeats, [&] {
      if (!pair_round_trips(*table, algo, ticker.id, all, *catalog)) die("pairing");
    });
    std::printf("actions: journal read %.2f ms (cpu %.2f), order fold %.2f ms (cpu %.2f), pairing %.2f ms (cpu %.2f)\n",
                read.wall_ms, read.cpu_ms, fold.wall_ms, fold.cpu_ms, pairing.wall_ms, pairing.cpu_ms);
  }

  // Deletes the folder with everything in it, so it must hold nothing worth keeping. All queries
  // have finished by now.
  std::filesystem::remove_all(folder);
  // Wall-clock medians only; the CPU times appear in the detail lines above. actions_ms is the
  // whole query, not the sum of the separately timed read, fold and pairing.
  std::printf("run_data_ms=%.1f performance_ms=%.1f actions_ms=%.1f\n", run_data_time.wall_ms, performance_ms,
              actions_time.wall_ms);
  return 0;
}
