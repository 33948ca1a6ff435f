// The engine's threads are bounded from one place: sixteen backtests started at once on a compute
// arena of two threads, with an orders query read and folded on the same arena while they run,
// never have the process hold more threads than the runtime's bound and the arena's beside the
// test's own, and no pool more than its share.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backtest_cases.h"
#include "quarvelline/testing/scratch.h"
#include "quarvelline/testing/thread_census.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/engine/core/journal/journal_reader.h"
#include "quarvelline/engine/core/runner/queries/run_actions.h"

namespace qv::bench::backtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::year;

constexpr std::uint64_t kSeed = 20240101;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The orders journal a finished run left, and the instance that wrote it.
struct OrdersJournal {
  fs::path file;
  Uuid algorithm;
};
std::optional<OrdersJournal> orders_journal(const fs::path& run_directory) {
  constexpr std::string_view kSuffix = ".orders.parquet";
  for (const auto& entry : fs::directory_iterator(run_directory)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    auto id = Uuid::parse(std::string_view(name).substr(0, name.size() - kSuffix.size()));
    if (id) return OrdersJournal{entry.path(), *id};
  }
  return std::nullopt;
}

TEST(ThreadBoundTest, SixteenBacktestsAndAnOrdersQueryStayWithinTheComputeBound) {
  const qv::testing::TempFolder dir("thread_bound");
  const fs::path data = dir.path() / "data";
  std::vector<std::size_t> tickers;
  for (std::size_t k = 0; k < 16; ++k) {
    tickers.push_back(k);
    ASSERT_TRUE(write_series(data, k, kSeed, year{2023} / 1 / 1, 1).has_value());
  }
  auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 4});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();

  // The fixed part: this thread and the runtime's task threads, started by now, and the blocking
  // threads it may start. The compute threads come on top of them, and only from the arena.
  EXPECT_EQ((*runtime)->blocking().started_threads(), 0U);
  const std::size_t fixed = process_threads() + (*runtime)->blocking().most_threads();
  constexpr std::size_t kBound = 2;
  auto arena = compute::ComputeArena::create(kBound);

  // A finished run whose orders are queried while the sixteen run.
  CaseSetup queried{"A", {0}, {{9, 21}}, false, year{2023} / 1 / 1, 1};
  queried.arena = arena;
  auto first = run_case(**runtime, queried, data, dir.path() / "queried", kSeed);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto journal = orders_journal(first->run_directories.at(0));
  ASSERT_TRUE(journal.has_value());

  qv::testing::ThreadCensus samples(::getpid());
  std::once_flag query_started;
  std::promise<std::size_t> query_done;
  auto query_result = query_done.get_future();
  const Uuid ticker = series_ticker(0).id;
  const auto query = [&] {
    const std::vector<fs::path> files{journal->file};
    auto table = engine::core::journal::read_journal(qv::files::real_file_system(), files, true, engine::core::runner::queries::order_journal_columns(), arena.get());
    std::size_t actions = 0;
    if (table && *table) {
      const engine::core::runner::queries::ActionWindow all{Instant{}, Instant(std::chrono::hours(24 * 365 * 100))};
      auto folded = engine::core::runner::queries::build_order_actions(**table, journal->algorithm, ticker, all, arena.get());
      if (folded) {
        engine::core::runner::queries::ActionsPage page;
        page.actions = std::move(*folded);
        actions = page.actions.size();
        if (engine::core::runner::queries::to_json(page, arena.get()).empty()) actions = 0;
      }
    }
    samples.take();
    query_done.set_value(actions);
  };

  CaseSetup sweep{"C", tickers, {{9, 21}}, false, year{2023} / 1 / 1, 1};
  sweep.arena = arena;
  // Every event of the sixteen runs samples the threads; the first starts the query.
  sweep.on_event = [&](std::string_view) {
    samples.take();
    std::call_once(query_started, [&] { (void)(*runtime)->blocking().spawn(query); });
  };
  auto swept = run_case(**runtime, sweep, data, dir.path() / "sweep", kSeed);
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(swept->run_directories.size(), 16u);
  ASSERT_EQ(query_result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GT(query_result.get(), 0u);

  EXPECT_GT(samples.taken(), 16u);
  EXPECT_LE(samples.most(), fixed + kBound) << "fixed " << fixed << ", bound " << kBound << ";" << samples.describe();
  // Each pool within its own bounds, its threads named by it.
  const std::map<std::string, std::size_t> bounds{
      {"qv-task", 2}, {"qv-blocking", 4}, {"qv-first", 1}, {"qv-waiting", 16}, {"qv-compute", kBound}};
  auto by_name = samples.most_by_name();
  for (const auto& [name, most] : by_name) {
    SCOPED_TRACE(name);
    if (auto bound = bounds.find(name); bound != bounds.end()) {
      EXPECT_LE(most, bound->second);
    }
  }
  EXPECT_GE(by_name["qv-compute"], 1U);
  EXPECT_EQ(by_name["qv-task"], 2U);
}

}  // namespace
}  // namespace qv::bench::backtest
