// Case A of the backtest benchmark over one month, checked against the digest of what the
// engine recorded before any of its speed work: results.json and every merged recording, ids
// and wall-clock times aside. A change of this digest is a change of a backtest's results.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backtest_cases.h"
#include "quarvelline/testing/scratch.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/part_files.h"

namespace qv::bench::backtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::year;

constexpr std::uint64_t kSeed = 20240101;
// The digest of case A over January 2023 (sma_crossover 9/21 on the generated BTCUSDT walk).
constexpr const char* kCaseAJanuary2023 = "4d802d41379c7461";
// The digest of case B over January 2023 (ten crossovers, one account each).
constexpr const char* kCaseBJanuary2023 = "d772eb43a772ec86";

TEST(BacktestDigestTest, CaseAOverOneMonthRecordsTheKnownResults) {
  const qv::testing::TempFolder dir("backtest_digest");
  const auto first = year{2023} / std::chrono::January / std::chrono::day{1};
  auto written = write_series(dir.path() / "data", 0, kSeed, first, 1);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 31u * 1440u);

  auto runtime = async::Runtime::create({2, 2});
  ASSERT_TRUE(runtime) << runtime.error().message();
  const CaseSetup setup{"A", {0}, {{9, 21}}, false, first, 1};
  auto result = run_case(**runtime, setup, dir.path() / "data", dir.path() / "storage", kSeed);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->candles, 31u * 1440u);
  ASSERT_EQ(result->run_directories.size(), 1u);
  auto digest = run_digest(result->run_directories.front());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, kCaseAJanuary2023);
  // The digest covers the instance's merged journals, its broker timeline and its indicator series.
  std::set<std::string> kinds;
  for (const auto& entry : fs::directory_iterator(result->run_directories.front())) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.find('.');
    if (name.ends_with(".parquet") && dot != std::string::npos) kinds.insert(name.substr(dot));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{".decisions.parquet", ".indicators.parquet", ".orders.parquet", ".parquet"}));
  // A month is a short run: its recordings were handed to the encoder in parts sized to its
  // steps, each a row group of the final file, so that its end had only a small last part left.
  for (const auto& entry : fs::directory_iterator(result->run_directories.front())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".parquet")) continue;
    SCOPED_TRACE(name);
    const bool journal = name.ends_with(".decisions.parquet") || name.ends_with(".orders.parquet");
    const std::uint64_t rows = journal ? engine::core::journal::journal_part_rows_for_steps(31u * 1440u)
                                       : engine::core::journal::part_rows_for_steps(31u * 1440u);
    auto file = columnar::ParquetFile::open(files::real_file_system(), entry.path());
    ASSERT_TRUE(file);
    const auto& groups = file->row_groups();
    ASSERT_GE(groups.size(), 2u);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (g + 1 < groups.size()) {
        EXPECT_EQ(groups[g].count, rows) << g;
      } else {
        EXPECT_LE(groups[g].count, rows);
      }
    }
  }
}

// Case B's ten crossovers, one account each, over January 2023: every account's journals and
// timelines go into one digest per run, so a change in any account shows.
TEST(BacktestDigestTest, CaseBOverOneMonthRecordsTheKnownResults) {
  const qv::testing::TempFolder dir("backtest_digest");
  const auto first = year{2023} / std::chrono::January / std::chrono::day{1};
  auto written = write_series(dir.path() / "data", 0, kSeed, first, 1);
  ASSERT_TRUE(written) << written.error().message();

  auto runtime = async::Runtime::create({2, 2});
  ASSERT_TRUE(runtime) << runtime.error().message();
  CaseSetup setup{"B", {0}, {}, true, first, 1};
  for (int k = 0; k < 10; ++k) setup.crossovers.emplace_back(5 + k, 20 + 3 * k);
  auto result = run_case(**runtime, setup, dir.path() / "data", dir.path() / "storage", kSeed);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->instance_candles, 10u * 31u * 1440u);
  ASSERT_EQ(result->run_directories.size(), 1u);
  auto digest = run_digest(result->run_directories.front());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, kCaseBJanuary2023);
  std::size_t timelines = 0;
  for (const auto& entry : fs::directory_iterator(result->run_directories.front())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".parquet") && name.find('.') == name.size() - 8) ++timelines;
  }
  EXPECT_EQ(timelines, 10u);
}

}  // namespace
}  // namespace qv::bench::backtest
