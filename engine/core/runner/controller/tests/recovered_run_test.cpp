// A backtest the engine does not live to end, recovered at the next start, reads as the same run
// stopped at one step: its folder is taken as a kill would leave it at many moments of the run
// (and of a pause), each copy is recovered, and every recording of it must be the uninterrupted
// run's cut at the step the recovered run says it covers, its results those of the run over
// the candles of those steps.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/random.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/runner/controller/run_recovery.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/testing/forwarding_file_system.h"
#include "support/candle_fixture.h"
#include "support/fake_services.h"

namespace qv::engine::core::runner::controller {
namespace {

namespace fs = std::filesystem;
namespace fixture = quant::data::fixture;
using sdk::quant::Interval;

const Uuid kRunner = *Uuid::parse("50000000-0000-4000-8000-000000000005");
const Uuid kRun = *Uuid::parse("60000000-0000-4000-8000-000000000006");
const Uuid kSource = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kUsdt = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid kBtc = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01
constexpr std::size_t kSteps = 20'000;  // minutes of January 2024
constexpr std::uint64_t kSeed = 41;

// Takes copies of a run's folder as a kill would leave it: after chosen renames onto its files
// (every file of a run appears by a rename), and after each checkpoint's, while no other rename
// or removal can happen, so each copy is the folder of one instant. What is being written under
// a temporary name is left out, as the next start removes it.
class KillPoints final : public qv::testing::ForwardingFileSystem {
 public:
  // A copy after the first rename into `folder` and after every `every`-th from there.
  KillPoints(fs::path folder, fs::path copies, std::size_t every)
      : ForwardingFileSystem(files::real_file_system()), folder_(std::move(folder)), copies_(std::move(copies)),
        every_(every) {}

  // After the `renames`-th rename into the folder, asks `control` to pause, and from there on
  // takes a copy after every rename (the pause's writes).
  void pause_after(std::size_t renames, run::RunControl control) {
    std::lock_guard lock(mutex_);
    pause_after_ = renames;
    control_ = std::move(control);
  }
  // A copy now (the folder as the run's end left it, before its supervisor records the end).
  void copy_now() {
    std::lock_guard lock(mutex_);
    copy();
  }
  std::vector<fs::path> copies() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // The steps of every checkpoint the run wrote.
  std::set<std::uint64_t> checkpoints() const {
    std::lock_guard lock(mutex_);
    return checkpoints_;
  }

  Status<files::FileError> rename(const Path& from, const Path& to) override {
    std::lock_guard lock(mutex_);
    auto renamed = ForwardingFileSystem::rename(from, to);
    if (to.parent_path() != folder_ && to.parent_path() != folder_ / "feed") return renamed;
    ++renames_;
    if (renames_ == pause_after_) {
      control_.pause();
      every_ = 1;
    }
    bool checkpoint = false;
    if (renamed && to.filename() == "checkpoint.json") {
      auto written = records::load_run_checkpoint(files::real_file_system(), folder_);
      if (written && *written) checkpoints_.insert((*written)->steps);
      checkpoint = true;
    }
    if (checkpoint || (renames_ - 1) % every_ == 0) copy();
    return renamed;
  }
  Status<files::FileError> remove(const Path& p) override {
    std::lock_guard lock(mutex_);
    return ForwardingFileSystem::remove(p);
  }
  Status<files::FileError> remove_all(const Path& p) override {
    std::lock_guard lock(mutex_);
    return ForwardingFileSystem::remove_all(p);
  }

 private:
  void copy() {
    const fs::path taken = copies_ / fmt::format("{:05}-{}", renames_, taken_.size());
    const fs::path into = taken / "runners" / kRunner.to_string() / kRun.to_string();
    fs::create_directories(into / "feed");
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (!entry.is_regular_file() || files::is_temporary_sibling_name(entry.path().filename().string())) continue;
      fs::copy_file(entry.path(), into / fs::relative(entry.path(), folder_));
    }
    taken_.push_back(taken);
  }

  mutable std::mutex mutex_;
  fs::path folder_;
  fs::path copies_;
  std::size_t every_;
  std::size_t renames_ = 0;
  std::size_t pause_after_ = 0;
  run::RunControl control_;
  std::vector<fs::path> taken_;
  std::set<std::uint64_t> checkpoints_;
};

// One file's columns as our reader takes them, every value and null.
struct Columns {
  std::vector<columnar::ColumnInfo> info;
  std::vector<columnar::ColumnData> data;
  std::uint64_t rows = 0;
};

Columns read_columns(const fs::path& path) {
  Columns out;
  auto file = columnar::ParquetFile::open(files::real_file_system(), path);
  EXPECT_TRUE(file) << path << ": " << file.error().message();
  if (!file) return out;
  out.info = file->columns();
  out.rows = file->row_count();
  std::vector<columnar::ColumnRequest> requests;
  for (const auto& column : out.info) {
    columnar::ReadAs as = columnar::ReadAs::utf8;
    if (column.physical_type == "DOUBLE") as = columnar::ReadAs::float64;
    if (column.physical_type == "INT64") {
      as = column.logical_type.starts_with("Timestamp") ? columnar::ReadAs::timestamp_ms
           : column.logical_type.find("isSigned=false") != std::string::npos ? columnar::ReadAs::uint64
                                                                             : columnar::ReadAs::int64;
    }
    requests.push_back({column.name, as, column.nullable});
  }
  auto read = file->read_all(requests);
  EXPECT_TRUE(read) << path << ": " << read.error().message();
  if (read) out.data = std::move(*read);
  return out;
}

// Whether row `r` of column `c` is the same value (bit for bit) in both.
bool same_cell(const columnar::ColumnData& a, const columnar::ColumnData& b, std::size_t r) {
  if (a.is_valid(r) != b.is_valid(r)) return false;
  if (!a.is_valid(r)) return true;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.values);
        if constexpr (std::is_same_v<T, columnar::StringColumn>) {
          return x.at(r) == y.at(r);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return std::bit_cast<std::uint64_t>(x[r]) == std::bit_cast<std::uint64_t>(y[r]);
        } else {
          return x[r] == y[r];
        }
      },
      a.values);
}

// The rows of `reference` that its run held after `steps` steps: a broker timeline's first
// `steps`; of any other recording those stamped at or before the time of the last of them.
std::uint64_t rows_by(const Columns& all, const std::string& name, std::uint64_t steps,
                      std::optional<std::int64_t> last_ms) {
  if (name.find('.') == name.rfind('.')) return steps;
  if (!last_ms) return 0;
  for (std::size_t c = 0; c < all.info.size(); ++c) {
    if (all.info[c].name != "timestamp") continue;
    const auto& times = std::get<std::vector<std::int64_t>>(all.data[c].values);
    return static_cast<std::uint64_t>(std::upper_bound(times.begin(), times.end(), *last_ms) - times.begin());
  }
  ADD_FAILURE() << name << " has no timestamp column";
  return 0;
}

double price_at(std::int64_t minute) {
  return 100.0 + 8.0 * std::sin(static_cast<double>(minute) / 23.0) + 2.0 * std::sin(static_cast<double>(minute) / 7.0);
}

class RecoveredRunTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    runtime_ = std::move(*async::Runtime::create({2, 4}));
    ticker_ = fixture::test_ticker();
    ticker_.base = sdk::market::AssetId(kBtc);
    ticker_.quote = sdk::market::AssetId(kUsdt);
    catalog_ = std::make_shared<fixture::FakeCatalog>();
    catalog_->add(ticker_);
    root_ = fixture::fresh_directory("recovered-run");
    std::vector<sdk::quant::OHLC> candles = fixture::candles_from(kStart, kSteps + 120);
    for (auto& c : candles) {
      const std::int64_t minute = (c.open_time.time_since_epoch().count() / 1'000'000 - kStart) / 60'000;
      c.open = price_at(minute);
      c.close = price_at(minute + 1);
      c.high = std::max(c.open, c.close) + 0.1;
      c.low = std::min(c.open, c.close) - 0.1;
    }
    const data::repository::Month january{std::chrono::year{2024}, std::chrono::January, std::chrono::day{1}};
    fixture::write_candle_file(data::repository::month_file_path(root_ / "data", ticker_, Interval::OneMinute, january),
                               candles);
  }

  // Four crossovers, each with an account of its own, over the first `steps` minutes.
  run::ExecutionContext context(std::size_t steps) const {
    run::ExecutionContext ctx;
    broker::SimulatorConfig settings;
    settings.initial_holdings = {{sdk::market::AssetId(kUsdt), 10'000.0}};
    settings.primary_quote_asset = sdk::market::AssetId(kUsdt);
    settings.taker_fee = 0.001;
    settings.maker_fee = 0.0005;
    ctx.broker_config = broker::BrokerConfig::multi_simulated(settings);
    const Instant start{std::chrono::milliseconds{kStart}};
    const Instant end{std::chrono::milliseconds{kStart + static_cast<std::int64_t>(steps) * 60'000}};
    ctx.data_sources.emplace(kSource, run::RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                             {ticker_.id, Interval::OneMinute, start, end})),
                                                         ticker_.id, Interval::OneMinute});
    auto clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    auto factory = quant::algorithm::AlgorithmFactory::with_builtins(
        quant::algorithm::OrderSource(clock, std::make_shared<SeededRandom>(kSeed)));
    for (int k = 0; k < 4; ++k) {
      const auto parameters = json::parse_value(fmt::format(R"({{"fast_period": {}, "slow_period": {}}})", 2 + k, 5 + 2 * k));
      auto algorithm = factory.create(quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id, *parameters);
      EXPECT_TRUE(algorithm) << algorithm.error().message();
      const sdk::quant::AlgorithmInstanceId id(*Uuid::parse(fmt::format("7000000{}-0000-4000-8000-00000000000{}", k, k)));
      ctx.algorithms.emplace(id, run::AlgorithmInstance{id, fmt::format("crossover {}", k), {kSource}, *parameters,
                                                        std::move(*algorithm)});
    }
    ctx.runner_id = kRunner;
    ctx.run_id = kRun;
    ctx.seed = kSeed;
    return ctx;
  }

  run::RunServices services(const fs::path& storage, files::FileSystem& fs) const {
    run::RunServices s;
    s.storage = storage;
    s.file_system = &fs;
    s.sources.data.catalog = catalog_;
    s.sources.data.repository_root = root_ / "data";
    s.sources.data.bus = std::make_shared<fixture::FakeBus>();
    s.sources.data.downloads = std::make_shared<fixture::FakeDownloads>(root_ / "data", ticker_);
    s.sources.data.clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
    s.sources.data.blocking = &runtime_->blocking();
    s.sources.data.file_system = &files::real_file_system();
    s.blocking = &runtime_->blocking();
    s.clock = s.sources.data.clock;
    s.start_time = Instant{std::chrono::milliseconds{kStart}};
    s.step_lanes = GetParam();
    s.lane_chunk_steps = 64;
    // Checkpoints at no multiple of the timelines' parts (2,000 rows): their rows are sealed too.
    s.checkpoint_steps = 1'500;
    s.checkpoint_interval = std::chrono::milliseconds(0);
    return s;
  }

  Status<records::RunnerError> run(run::ExecutionContext& ctx, run::RunServices s, run::RunControl control = {}) {
    return fixture::run(*runtime_, run::run_execution(ctx, std::move(s), std::move(control)));
  }

  static fs::path run_dir(const fs::path& storage) { return records::run_directory(storage, kRunner, kRun); }

  // The runner record the recovery sees: the instances of the set-up.
  records::Runner runner_record() const {
    records::Runner runner;
    runner.id = kRunner;
    for (const auto& [id, instance] : context(1).algorithms) runner.algorithms.emplace(id, records::AlgorithmDescription{});
    return runner;
  }

  // Recovers one copy and holds it against the uninterrupted run's folder; the steps it covers.
  std::uint64_t expect_cut(const fs::path& copy, const fs::path& reference) {
    const fs::path folder = run_dir(copy);
    const auto recovered = recover_unfinished_runs(files::real_file_system(), copy, runner_record());
    EXPECT_EQ(recovered.size(), 1U);
    if (recovered.size() != 1) return 0;
    const std::uint64_t steps = recovered[0].steps;
    SCOPED_TRACE(fmt::format("recovered at {} steps", steps));
    auto info = records::read_run_info(files::real_file_system(), copy, kRunner, kRun);
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->steps_completed, steps);
    }
    // Each recording is the uninterrupted run's cut there; none is left in parts or seals, and
    // nothing of a pause or checkpoint stays.
    std::optional<std::int64_t> last_ms;
    const std::string timeline = context(1).algorithms.begin()->first.to_string() + ".parquet";
    if (steps > 0) {
      last_ms = std::get<std::vector<std::int64_t>>(reference_of(reference, timeline).data[0].values).at(steps - 1);
    }
    std::set<std::string> recovered_names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), folder).string();
      EXPECT_TRUE(name == "info.json" || name == "results.json" ||
                  (name.ends_with(".parquet") && name.find(".part-") == std::string::npos))
          << name << " is left";
      if (name.ends_with(".parquet")) recovered_names.insert(name);
    }
    for (const auto& entry : fs::recursive_directory_iterator(reference)) {
      if (!entry.is_regular_file() || !entry.path().filename().string().ends_with(".parquet")) continue;
      const std::string name = fs::relative(entry.path(), reference).string();
      SCOPED_TRACE(name);
      const Columns& a = reference_of(reference, name);
      const std::uint64_t want = rows_by(a, name, steps, last_ms);
      EXPECT_EQ(recovered_names.erase(name) == 1, want > 0);
      if (want == 0 || !fs::exists(folder / name)) continue;
      const Columns b = read_columns(folder / name);
      EXPECT_EQ(b.rows, want);
      EXPECT_EQ(a.info.size(), b.info.size());
      for (std::size_t c = 0; c < a.info.size() && c < b.info.size() && b.rows == want; ++c) {
        EXPECT_EQ(a.info[c].name, b.info[c].name);
        for (std::size_t r = 0; r < want; ++r) {
          if (!same_cell(a.data[c], b.data[c], r)) {
            ADD_FAILURE() << "column " << a.info[c].name << " differs at row " << r;
            break;
          }
        }
      }
    }
    EXPECT_TRUE(recovered_names.empty()) << *recovered_names.begin() << " is no recording of the run by then";

    // Its results are those of the run over the candles of those steps.
    auto results = records::load_run_results(files::real_file_system(), folder);
    EXPECT_TRUE(results);
    if (!results || steps == 0) return steps;
    auto stopped = stopped_results(steps);
    EXPECT_EQ(json::to_text(results->algorithms, json::Layout::pretty), stopped);
    return steps;
  }

  // A recording of the uninterrupted run, read once.
  const Columns& reference_of(const fs::path& reference, const std::string& name) {
    auto known = references_.find(name);
    if (known == references_.end()) known = references_.emplace(name, read_columns(reference / name)).first;
    return known->second;
  }

  // The results of the set-up run over its first `steps` candles.
  std::string stopped_results(std::uint64_t steps) {
    if (auto known = stopped_.find(steps); known != stopped_.end()) return known->second;
    run::ExecutionContext ctx = context(steps);
    const fs::path storage = root_ / fmt::format("stopped-{}", steps);
    auto ran = run(ctx, services(storage, files::real_file_system()));
    EXPECT_TRUE(ran) << ran.error().fmt();
    EXPECT_EQ(ctx.steps_completed, steps);
    return stopped_.emplace(steps, json::to_text(ctx.results, json::Layout::pretty)).first->second;
  }

  std::unique_ptr<async::Runtime> runtime_;
  sdk::market::Ticker ticker_;
  std::shared_ptr<fixture::FakeCatalog> catalog_;
  fs::path root_;
  std::map<std::uint64_t, std::string> stopped_;
  std::map<std::string, Columns> references_;
};

TEST_P(RecoveredRunTest, AtEveryMomentOfARunTheRecoveredRunIsItsCutAtOneStep) {
  run::ExecutionContext whole = context(kSteps);
  ASSERT_TRUE(run(whole, services(root_ / "whole", files::real_file_system())));
  ASSERT_EQ(whole.steps_completed, kSteps);
  const fs::path reference = run_dir(root_ / "whole");

  KillPoints kills(run_dir(root_ / "killed"), root_ / "copies", 19);
  run::ExecutionContext killed = context(kSteps);
  ASSERT_TRUE(run(killed, services(root_ / "killed", kills)));
  kills.copy_now();
  const std::vector<fs::path> copies = kills.copies();
  ASSERT_GE(copies.size(), 5U);
  std::set<std::uint64_t> cuts;
  for (const fs::path& copy : copies) {
    SCOPED_TRACE(copy.filename().string());
    cuts.insert(expect_cut(copy, reference));
    if (HasFatalFailure()) return;
  }
  // Copies along the whole run: before its first checkpoint, at every one of them (however many
  // the load let the run take: one due while the last is being written comes later), and at
  // its end. Every copy is cut at one of them.
  EXPECT_TRUE(cuts.contains(0));
  EXPECT_TRUE(cuts.contains(kSteps));
  EXPECT_EQ(cuts, kills.checkpoints());
  EXPECT_GE(cuts.size(), 3U);
}

// A pause the engine does not live to record: copies after every file the pause writes (its
// parked parts, its checkpoint, the instances' saved states, state.json) are recovered at the
// step the run paused at, or before it, and never keep a saved state.
TEST_P(RecoveredRunTest, APauseCutShortIsRecoveredAtTheStepItPausedAt) {
  run::ExecutionContext whole = context(kSteps);
  ASSERT_TRUE(run(whole, services(root_ / "whole", files::real_file_system())));
  const fs::path reference = run_dir(root_ / "whole");

  KillPoints kills(run_dir(root_ / "paused"), root_ / "copies", 1'000'000);
  run::RunControl control;
  kills.pause_after(25, control);
  run::ExecutionContext paused = context(kSteps);
  auto ran = run(paused, services(root_ / "paused", kills), control);
  ASSERT_FALSE(ran);
  ASSERT_EQ(ran.error().kind(), records::RunnerError::Kind::Paused);
  const std::vector<fs::path> copies = kills.copies();
  ASSERT_GE(copies.size(), 4U + paused.algorithms.size());
  std::uint64_t at_pause = 0;
  for (const fs::path& copy : copies) {
    SCOPED_TRACE(copy.filename().string());
    const std::uint64_t steps = expect_cut(copy, reference);
    EXPECT_LE(steps, paused.steps_completed);
    if (steps == paused.steps_completed) ++at_pause;
    if (HasFatalFailure()) return;
  }
  // Once the pause's checkpoint is written: every instance's state, then state.json.
  EXPECT_GE(at_pause, paused.algorithms.size() + 2);
}

INSTANTIATE_TEST_SUITE_P(OneThreadAndLanes, RecoveredRunTest, ::testing::Values(1U, 3U),
                         [](const auto& param) { return param.param == 1 ? std::string("OneThread") : "Lanes"; });

}  // namespace
}  // namespace qv::engine::core::runner::controller
