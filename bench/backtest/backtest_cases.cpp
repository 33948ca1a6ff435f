/*
 * Writes synthetic one-minute candle files, runs the engine's backtests over them through the
 * runner controller, and measures and digests the outcome. write_series has to fill the data root
 * before run_case, because downloads are refused there. run_case stores and registers the runner
 * records, starts all runs together and waits on RunEnds, which takes its time marks from the
 * controller's events, while TimedPool charges each job with its thread time. Ids derived from
 * names, a fixed clock and seeded generators make the inputs repeatable. run_digest reduces a run
 * directory to one hash with the ids masked, so that runs can be compared.
 */
#include "backtest_cases.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store_async.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"

namespace qv::bench::backtest {
namespace {

namespace run = engine::core::runner::run;
using sdk::quant::Instant;
using sdk::quant::Interval;
using sdk::quant::OHLC;

// Version 5 ids depend only on this namespace and the name, so a ticker, runner or source gets the
// same id in every process. Another value here changes all the ids derived below.
const Uuid kNamespace = *Uuid::parse("6b1f0c52-3a1e-4d7b-9f4e-2c8a5d7e9b10");

// SplitMix64: moves the caller's state on by a fixed step and returns a scrambled copy of it. The
// step is odd, so the state passes through all 2^64 values before it repeats, and any seed works,
// zero included.
std::uint64_t splitmix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Instant instant_of(year_month_day day) { return Instant(std::chrono::sys_days(day)); }

// Goes back to day 1 before adding, since a month added to a late day can name a date that does
// not exist: 2024-01-31 with k = 1 gives 2024-02-01, not 31 February. With k = 0 it gives the
// start of the same month.
year_month_day month_after(year_month_day month, int k) {
  return year_month_day(month.year() / month.month() / std::chrono::day{1}) + std::chrono::months{k};
}

// The catalogue of the generated tickers.
class Catalog final : public engine::quant::data::TickerCatalog {
 public:
  // Rebuilds tickers 0 to 63 and compares ids. The bound is the same as in all_tickers, so a
  // case's ticker indices have to stay below 64 to be found by either lookup.
  std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const override {
    for (std::size_t k = 0; k < 64; ++k) {
      sdk::market::Ticker t = series_ticker(k);
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
};

class QuietBus final : public engine::quant::data::DataEventBus {
 public:
  void publish(const Uuid&, const engine::quant::data::DataEvent&) override {}
  void publish_run_update(const Uuid&, const Uuid&, const std::string&) override {}
};

// Every month file is generated before a case runs, so a download is never asked for; one
// that is fails the run.
class NoDownloads final : public engine::quant::data::RepositoryDownloads {
 public:
  // Starting and finishing a job succeed without doing anything; only download itself reports the
  // error that ends the run.
  boost::asio::awaitable<Uuid> start_job(sdk::market::TickerId, Interval, Instant, Instant) override { co_return Uuid(); }
  boost::asio::awaitable<Status<engine::data::repository::RepositoryError>> download(sdk::market::TickerId, Interval, Instant, Instant,
                                                                 engine::quant::data::DataEventSink,
                                                                 std::optional<std::string>) override {
    co_return std::unexpected(engine::data::repository::RepositoryError::cloud("the benchmark generates every month file beforehand"));
  }
  boost::asio::awaitable<void> finish_job(Uuid, std::optional<std::string>) override { co_return; }
};

// Errors go to ec instead of being thrown: a directory that cannot be opened gives 0, and a
// failure while advancing ends the walk with the sum so far.
std::uint64_t bytes_under(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// User plus system time of all the process's threads, so with several cores busy it can grow
// faster than the wall clock.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Only the difference of two readings taken on the same thread means anything; each thread's clock
// counts its own time.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time of a backtest's own thread: the pool's worker runs a backtest's whole
// work (its start, every step, its end) in slices on whichever worker takes it up, and each
// slice is timed on the thread's own clock. A job's figure so far is also read from within a
// slice of it (the run's events are published there), which marks its first and last steps.
class TimedPool final : public engine::core::runner::controller::WorkerPool {
 public:
  explicit TimedPool(std::shared_ptr<engine::core::runner::controller::WorkerPool> inner) : inner_(std::move(inner)) {}

  void submit(std::function<void()> job) override {
    // A plain job becomes a single slice that reports no more work, so it is timed and counted as
    // ended like a sliced one.
    submit_sliced([job = std::move(job)]() mutable {
      job();
      return false;
    });
  }
  void submit_sliced(std::function<bool()> slice) override {
    auto spent = std::make_shared<double>(0.0);  // touched by one slice at a time
    {
      std::lock_guard lock(mutex_);
      // Registered before the inner pool sees the job, so seconds() cannot compare ended_ with a
      // list that lacks a job already running. The shared pointer keeps the figure after the slice
      // function is gone.
      jobs_.push_back(spent);
    }
    // The wrapper holds a bare this, so the TimedPool has to outlive its jobs; run_case waits for
    // them in seconds().
    inner_->submit_sliced([this, slice = std::move(slice), spent]() mutable {
      const double begun = thread_cpu_seconds();
      // Successive slices may run on different workers, so the start is read afresh from this
      // thread's clock, and the total of the earlier slices is reached through spent.
      current_ = {spent.get(), begun};
      const bool more = slice();
      // Cleared before the worker goes on to other work, which would otherwise be read as part of
      // this job.
      current_ = {};
      *spent += thread_cpu_seconds() - begun;
      // The last slice's time has been added by now, and counting the end under the mutex makes
      // that total visible to seconds().
      if (!more) {
        std::lock_guard lock(mutex_);
        ++ended_;
        // Notifying with the lock held keeps a waiter from returning, and the condition variable
        // from being destroyed, before notify_all is done.
        all_ended_.notify_all();
      }
      return more;
    });
  }
  std::size_t workers() const override { return inner_->workers(); }
  compute::ComputeArena& arena() const override { return inner_->arena(); }

  // The processor time of every job's slices, once every job submitted has ended.
  double seconds() const {
    std::unique_lock lock(mutex_);
    // With no job submitted both counts are 0 and the wait ends at once. A job whose slices keep
    // returning true holds it up.
    all_ended_.wait(lock, [this] { return ended_ == jobs_.size(); });
    double sum = 0.0;
    for (const auto& spent : jobs_) sum += *spent;
    return sum;
  }
  // Within a slice: its job's processor time up to now; outside one, none.
  static std::optional<double> current_job_seconds() {
    if (current_.spent == nullptr) return std::nullopt;
    // With 0.30 s from earlier slices, a slice begun at 5.00 s on the thread's clock and a reading
    // of 5.02 s now, the result is 0.32 s.
    return *current_.spent + (thread_cpu_seconds() - current_.begun);
  }

 private:
  struct Current {
    double* spent = nullptr;
    double begun = 0.0;
  };
  // One per thread, so each worker describes only the slice it is running, and RunEnds can ask for
  // the figure without knowing the pool.
  static thread_local Current current_;
  std::shared_ptr<engine::core::runner::controller::WorkerPool> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable all_ended_;
  std::vector<std::shared_ptr<double>> jobs_;
  std::size_t ended_ = 0;
};
thread_local TimedPool::Current TimedPool::current_{};

// The generated tickers, stable in memory for the controller's set-up checks.
const std::vector<sdk::market::Ticker>& all_tickers() {
  // Built once, on first use, and const from then on, so the pointers that lookup_ticker returns
  // stay valid while runs are going on.
  static const std::vector<sdk::market::Ticker> tickers = [] {
    std::vector<sdk::market::Ticker> out;
    for (std::size_t k = 0; k < 64; ++k) out.push_back(series_ticker(k));
    return out;
  }();
  return tickers;
}

const sdk::market::Ticker* lookup_ticker(const sdk::market::TickerId& id) {
  for (const auto& t : all_tickers()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Tells when each runner's run has ended: the controller announces the runner's status after
// the run's results and information records are written.
class RunEnds final : public engine::core::runner::controller::EventPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  // When a run took its first step (the update that ends its start), ended its last (its
  // finalisation announced), had its recordings finished (the records' saving announced), had
  // its results.json and info.json written (the update that follows) and when its runner's
  // status was announced.
  struct Marks {
    std::optional<Clock::time_point> first_step, finalizing, saving, saved, ended;
    // The run's own thread's processor time at its first step and at its finalisation.
    std::optional<double> first_step_cpu, finalizing_cpu;
  };

  explicit RunEnds(std::function<void(std::string_view)> on_event) : on_event_(std::move(on_event)) {}
  // Has to come before the runner is started: publish drops the end of a runner that has no
  // promise here.
  void expect(const Uuid& runner) {
    std::lock_guard lock(mutex_);
    waiting_.emplace(runner, std::promise<std::string>());
  }
  // Throws for a runner that was not announced with expect, and a promise gives out its future
  // only once, so call it once per runner. It may be called after the run has ended; the state is
  // kept in the promise.
  std::future<std::string> ended(const Uuid& runner) {
    std::lock_guard lock(mutex_);
    return waiting_.at(runner).get_future();
  }
  Marks marks(const Uuid& runner) {
    std::lock_guard lock(mutex_);
    return marks_[runner];
  }
  void publish(const Uuid& topic, json::Value payload) override {
    // Read before the callback and the lock, so that neither a slow callback nor waiting for the
    // mutex shifts the marks.
    const auto now = Clock::now();
    const json::Value* kind = payload.find("kind");
    // Called without the mutex, so a slow callback does not block the marks of other runs; it has
    // to do its own locking if it shares state.
    if (on_event_ && kind != nullptr && kind->is_string()) on_event_(kind->as_string());
    if (kind == nullptr || !kind->is_string()) return;
    if (kind->as_string() == "update") {
      const json::Value* message = payload.find("message");
      std::lock_guard lock(mutex_);
      Marks& m = marks_[topic];
      // Updates with a text are told apart by its exact wording, so a changed message in the
      // controller leaves those marks empty. An update without text is the first step if none was
      // seen, the saved results once finalisation was announced, and otherwise an ordinary step
      // that leaves no mark.
      if (message != nullptr && message->is_string()) {
        if (message->as_string() == "Finalizing the runner...") {
          m.finalizing = now;
          m.finalizing_cpu = TimedPool::current_job_seconds();
        }
        if (message->as_string() == "Saving run results..." && m.finalizing && !m.saving) m.saving = now;
      } else if (!m.first_step) {
        m.first_step = now;
        // Empty unless the event is published from within a slice on this thread, which is why
        // run_case checks the processor marks separately.
        m.first_step_cpu = TimedPool::current_job_seconds();
      } else if (m.finalizing && !m.saved) {
        m.saved = now;
      }
      return;
    }
    if (kind->as_string() != "state_change") return;
    const json::Value* state = payload.find("state");
    // Any state other than "running" counts as an end, failures included; the waiter receives the
    // state's name and judges it.
    if (state == nullptr || !state->is_string() || state->as_string() == "running") return;
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(topic);
    // A promise can be fulfilled only once and a second set_value would throw, so repeated
    // announcements are dropped, as are those of runners not expected.
    if (found == waiting_.end() || done_.contains(topic)) return;
    done_.insert(topic);
    marks_[topic].ended = now;
    found->second.set_value(state->as_string());
  }

 private:
  // Guards the promises, the ended set and the marks. on_event_ is set in the constructor and read
  // without it.
  std::mutex mutex_;
  std::map<Uuid, std::promise<std::string>> waiting_;
  std::set<Uuid> done_;
  std::map<Uuid, Marks> marks_;
  std::function<void(std::string_view)> on_event_;
};

// A runner record named `tag` with the cases' broker settings, quoted in `quote`.
engine::core::runner::records::Runner case_runner(const std::string& tag, Instant created, const sdk::market::AssetId& quote, bool multi) {
  engine::core::runner::records::Runner r;
  r.type = engine::core::runner::records::RunnerMode::simulation;
  r.id = Uuid::v5(kNamespace, "runner/" + tag);
  r.name = tag;
  r.created_at = created;
  engine::core::broker::SimulatorConfig settings;
  settings.initial_holdings = {{quote, 100'000.0}};
  settings.primary_quote_asset = quote;
  settings.taker_fee = 0.001;
  settings.maker_fee = 0.0005;
  r.config = multi ? engine::core::broker::BrokerConfig::multi_simulated(settings) : engine::core::broker::BrokerConfig::simulated(settings);
  return r;
}

// Adds the one-minute source of `ticker` over the case's span (its id made from `tag`).
Uuid add_source(engine::core::runner::records::Runner& r, const CaseSetup& setup, const std::string& tag, const sdk::market::Ticker& ticker) {
  // The same tag gives the same id and emplace keeps the first entry, so a ticker listed twice in
  // a sweep yields one source and one instance.
  const Uuid source = Uuid::v5(kNamespace, "source/" + tag);
  // The span begins at setup.first itself but ends on the first of a month: from 2024-01-15 with 2
  // months it runs to 2024-03-01.
  r.data.emplace(source, engine::core::runner::records::DataSetDescription{ticker.id, Interval::OneMinute, instant_of(setup.first),
                                                    instant_of(month_after(setup.first, setup.months))});
  return source;
}

// Adds an sma_crossover instance fast/slow that reads `source` (its id made from `tag`).
void add_crossover(engine::core::runner::records::Runner& r, const std::string& tag, const Uuid& source, int fast, int slow) {
  const auto kind = engine::quant::algorithm::builtin::SmaCrossoverAlgorithm::build_definition().id;
  auto parameters = json::parse_value(fmt::format(R"({{"fast_period":{},"slow_period":{}}})", fast, slow));
  // The id covers the tag and both periods, so several crossovers on one source get entries of
  // their own, while a repeated pair falls together with the first.
  const Uuid instance = Uuid::v5(kNamespace, fmt::format("instance/{}/{}/{}", tag, fast, slow));
  r.algorithms.emplace(instance, engine::core::runner::records::AlgorithmDescription{kind, std::nullopt, *parameters, {source}});
}

// The runner record of one run of the case, as the runner routes would store it.
engine::core::runner::records::Runner runner_of(const CaseSetup& setup, std::size_t ticker_index, Instant created) {
  const sdk::market::Ticker ticker = series_ticker(ticker_index);
  const std::string tag = fmt::format("{}/{}", setup.name, ticker.symbol);
  engine::core::runner::records::Runner r = case_runner(tag, created, ticker.quote, setup.multi);
  const Uuid source = add_source(r, setup, tag, ticker);
  for (const auto& [fast, slow] : setup.crossovers) add_crossover(r, tag, source, fast, slow);
  return r;
}

// The instrument sweep of a case: one instance of its first crossover per ticker, each on the
// ticker's own source and with an account of its own.
engine::core::runner::records::Runner sweep_runner_of(const CaseSetup& setup, Instant created) {
  // Needs at least one ticker and one crossover, since front() is taken of both. The first
  // ticker's quote asset serves the whole sweep, which works because series_ticker gives all
  // tickers the same one.
  engine::core::runner::records::Runner r = case_runner(setup.name, created, series_ticker(setup.tickers.front()).quote, true);
  r.sweep = true;
  const auto [fast, slow] = setup.crossovers.front();
  for (std::size_t index : setup.tickers) {
    const sdk::market::Ticker ticker = series_ticker(index);
    const std::string tag = fmt::format("{}/{}", setup.name, ticker.symbol);
    add_crossover(r, tag, add_source(r, setup, tag, ticker), fast, slow);
  }
  return r;
}

// Creates the runner records and registers them with the controller, as the runner routes do
// before anything is started.
boost::asio::awaitable<Status<>> create_records(engine::core::runner::controller::RunnerController& controller,
                                                async::BlockingPool& blocking, const std::vector<engine::core::runner::records::Runner>& runners) {
  for (const engine::core::runner::records::Runner& r : runners) {
    const auto path = controller.runner_file_path(r.id);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) co_return std::unexpected(Error(fmt::format("creating {}: {}", path.parent_path().string(), ec.message())));
    auto saving = engine::core::runner::records::save_runner_on(blocking, qv::files::real_file_system(), r, path);
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(Error(saved.error().fmt()));
    // The runner map is locked only after the file is saved, and the guard goes at the end of each
    // turn, so the lock is not held across a disk write.
    auto locking = controller.write_runners();
    auto guard = co_await std::move(locking);
    if (!guard) co_return std::unexpected(Error("the runner map is gone"));
    (*guard)->insert_or_assign(r.id, r);
  }
  co_return Status<>{};
}

// Starts one runner, as one request to the runner routes does; its end is awaited apart.
boost::asio::awaitable<Result<Uuid>> start_one(engine::core::runner::controller::RunnerController& controller, Uuid runner) {
  auto starting = controller.start_runner(runner, std::nullopt);
  auto run = co_await std::move(starting);
  if (!run) co_return std::unexpected(Error(run.error().message()));
  co_return *run;
}

// Starts every run at once, as that many requests arriving together do.
Status<> start_all(async::Runtime& runtime, engine::core::runner::controller::RunnerController& controller,
                   const std::vector<engine::core::runner::records::Runner>& runners, RunEnds& ends, std::vector<std::pair<Uuid, Uuid>>& started) {
  std::vector<async::Task<Result<Uuid>>> starts;
  for (const engine::core::runner::records::Runner& r : runners) {
    // Promised before the start is spawned; a short run could otherwise announce its end before
    // anyone expects it, and run_case would then have nothing to wait on.
    ends.expect(r.id);
    starts.push_back(runtime.spawn(start_one(controller, r.id)));
  }
  std::optional<Error> failure;
  for (std::size_t k = 0; k < runners.size(); ++k) {
    // Every start is joined even after one has failed, since the tasks hold a reference to the
    // controller. The result has three layers: block_on's own failure, the task's failure to join
    // and the error from start_one; inside them is the run id.
    auto joined = runtime.block_on(starts[k].join());
    std::optional<Error> failed;
    if (!joined) {
      failed = Error(joined.error().message());
    } else if (!*joined) {
      failed = Error(joined->error().message());
    } else if (!**joined) {
      failed = (**joined).error();
    } else {
      // Added in the order of runners. When no start fails, started[k] belongs to runners[k], and
      // run_case relies on that when it counts candles.
      started.emplace_back(runners[k].id, ***joined);
    }
    if (failed && !failure) failure = std::move(failed);
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

sdk::market::Ticker series_ticker(std::size_t k) {
  sdk::market::Ticker t;
  // Index 0 is BTCUSDT and index 7 is T07USDT. The base asset's name is the symbol without its
  // last four characters, here T07, and the quote asset is shared by all.
  t.symbol = k == 0 ? std::string("BTCUSDT") : fmt::format("T{:02}USDT", k);
  t.id = Uuid::v5(kNamespace, "ticker/" + t.symbol);
  t.base = Uuid::v5(kNamespace, "asset/" + t.symbol.substr(0, t.symbol.size() - 4));
  t.quote = Uuid::v5(kNamespace, "asset/USDT");
  t.market = "binance";
  t.provider = sdk::market::HistoricalDataProvider::binance;
  return t;
}

// Each ticker mixes its own multiple into the seed, so the series of one seed differ from each
// other; the + 1 lets ticker 0 alter the seed too. Ticker 0 starts at 42,000, ticker 1 at 45 and
// ticker 7 at 285.
Walk::Walk(std::uint64_t seed, std::size_t ticker) : state_(seed ^ (0xA24BAED4963EE407ULL * (ticker + 1))) {
  price_ = ticker == 0 ? 42'000.0 : 5.0 + 40.0 * static_cast<double>(ticker);
}

// The added 0.5 keeps the result above zero, which normal() needs for its logarithm: the smallest
// value is 0.5 / 2^53.
double Walk::uniform() {
  // 53 random bits in (0, 1).
  return (static_cast<double>(splitmix(state_) >> 11) + 0.5) / 9007199254740992.0;
}

// Box-Muller: two uniform draws give two independent normal values, and the second is kept for the
// next call. The generator therefore moves on only at every other call, and the results depend on
// the order of all draws.
double Walk::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const double r = std::sqrt(-2.0 * std::log(uniform()));
  const double a = 2.0 * std::numbers::pi * uniform();
  spare_ = r * std::sin(a);
  has_spare_ = true;
  return r * std::cos(a);
}

// Each candle opens at the previous close and takes four normal and two uniform draws in the order
// of the statements. Moving or adding a draw changes every later candle of the same seed.
OHLC Walk::next(Instant open_time) {
  constexpr double kSigma = 0.0007;  // per minute, about 50 % a year
  OHLC c;
  c.open_time = open_time;
  // The last millisecond of the minute, so a candle does not overlap the next one's open time.
  c.close_time = open_time + std::chrono::milliseconds(59'999);
  c.open = price_;
  // The exponential keeps the price positive. From 42,000 a normal draw of 1 gives about
  // 42,029.41.
  c.close = price_ * std::exp(kSigma * normal());
  // High is stretched up from the larger of open and close and low down from the smaller, so both
  // prices lie between them.
  c.high = std::max(c.open, c.close) * (1.0 + 0.5 * kSigma * std::fabs(normal()));
  c.low = std::min(c.open, c.close) * (1.0 - 0.5 * kSigma * std::fabs(normal()));
  const double typical = 0.5 * (c.open + c.close);
  // Dividing by the price keeps the traded value alike across prices, at a hundredth of it for
  // prices up to 1,000. With a normal draw of 0 the volume is 12 at a price of 42,000, and 12 *
  // 42,000 / 45 * 0.01 = 112 at 45.
  c.volume = 12.0 * std::exp(0.7 * normal()) * 42'000.0 / price_ * (price_ > 1000.0 ? 1.0 : 0.01);
  c.quote_asset_volume = c.volume * typical;
  // The 1.0 keeps the count above zero. A volume of 12 at 42,000 gives 12 * 40 + 1 = 481 trades,
  // plus up to 200 at random.
  c.number_of_trades = static_cast<std::uint64_t>(std::llround(c.volume * 40.0 * price_ / 42'000.0 + 1.0 + 200.0 * uniform()));
  c.taker_buy_base_asset_volume = c.volume * uniform();
  c.taker_buy_quote_asset_volume = c.taker_buy_base_asset_volume * typical;
  // Moved on last, because the volume and the trade count above still use the opening price.
  price_ = c.close;
  return c;
}

Result<std::uint64_t> write_series(const std::filesystem::path& root, std::size_t ticker, std::uint64_t seed,
                                   year_month_day first, int months) {
  const sdk::market::Ticker t = series_ticker(ticker);
  // One walk spans all the months, so the first candle of a month opens at the last close of the
  // month before, and a shorter span from the same start and seed gives the same leading files.
  Walk walk(seed, ticker);
  std::uint64_t written = 0;
  std::vector<OHLC> candles;
  for (int m = 0; m < months; ++m) {
    const year_month_day month = month_after(first, m);
    const Instant from = instant_of(month);
    const Instant to = instant_of(month_after(month, 1));
    candles.clear();
    // The end is exclusive, so midnight of the next month belongs to the next file; January gets
    // 31 * 1440 = 44,640 candles.
    for (Instant at = from; at < to; at += std::chrono::minutes(1)) candles.push_back(walk.next(at));
    const auto path = engine::data::repository::month_file_path(root, t, Interval::OneMinute, month);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("creating {}: {}", path.parent_path().string(), ec.message())));
    if (auto w = engine::quant::data::write_candle_file(path, candles, columnar::WriterOptions::through(files::real_file_system())); !w) {
      return std::unexpected(Error(fmt::format("writing {}: {}", path.string(), w.error().message())));
    }
    written += candles.size();
  }
  return written;
}

Result<CaseResult> run_case(async::Runtime& runtime, const CaseSetup& setup, const std::filesystem::path& data_root,
                            const std::filesystem::path& storage, std::uint64_t seed) {
  // A fixed wall clock and seeded ids: order times and every recorded time derive from the
  // data, and the same seed gives the same runs.
  auto clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
  const Instant created = instant_of(setup.first);
  std::vector<engine::core::runner::records::Runner> runners;
  if (setup.sweep) {
    runners.push_back(sweep_runner_of(setup, created));
  } else {
    for (std::size_t ticker : setup.tickers) runners.push_back(runner_of(setup, ticker, created));
  }
  auto ends = std::make_shared<RunEnds>(setup.on_event);

  files::FileSystem& disk = setup.file_system != nullptr ? *setup.file_system : qv::files::real_file_system();
  run::RunServices s;
  s.storage = storage;
  s.file_system = &disk;
  s.sources.data.catalog = std::make_shared<Catalog>();
  s.sources.data.repository_root = data_root;
  s.sources.data.bus = std::make_shared<QuietBus>();
  s.sources.data.downloads = std::make_shared<NoDownloads>();
  s.sources.data.clock = clock;
  // Zero cores means all the usable ones. The figure matters only when the case brings no arena of
  // its own.
  const std::size_t cores = setup.cores != 0 ? setup.cores : qv::usable_cores();
  // The engine's one compute pool: the runs, and the decoding of their candle files.
  auto arena = setup.arena ? setup.arena : compute::ComputeArena::create(cores);
  s.sources.data.blocking = &runtime.blocking();
  // A bare pointer; the local arena keeps the pool alive until run_case returns.
  s.sources.data.compute = arena.get();
  s.sources.data.file_system = &disk;
  s.blocking = &runtime.blocking();
  s.clock = clock;
  s.start_time = created;

  engine::core::runner::controller::ControllerServices services;
  services.storage = storage;
  services.file_system = &disk;
  services.runtime = &runtime;
  // Kept under its own type as well, because the controller sees only a WorkerPool and seconds()
  // is read at the end.
  auto timed_pool = std::make_shared<TimedPool>(engine::core::runner::controller::WorkerPool::create(arena));
  services.pool = timed_pool;
  services.clock = clock;
  services.timers = std::make_shared<async::SystemTimers>();
  services.random = std::make_shared<SeededRandom>(seed);
  services.events = ends;
  // Orders draw from a generator of their own, so the number of ids the controller takes from its
  // generator does not shift theirs.
  auto orders = engine::quant::algorithm::OrderSource(clock, std::make_shared<SeededRandom>(seed));
  services.factory = async::RwLock<engine::quant::algorithm::AlgorithmFactory>(
      engine::quant::algorithm::AlgorithmFactory::with_builtins(std::move(orders)));
  services.tickers = lookup_ticker;
  services.execute = engine::core::runner::controller::loop_executor(std::move(s));
  auto loaded = engine::core::runner::controller::RunnerController::load(std::move(services));
  if (!loaded) return std::unexpected(Error(loaded.error().message()));
  std::shared_ptr<engine::core::runner::controller::RunnerController> controller = std::move(*loaded);

  // Starts the peak afresh, so that peak_mb does not carry over the high mark of an earlier case;
  // memory resident at this point still counts.
  reset_peak_resident();
  if (std::getenv("QV_BENCH_LOG") != nullptr) std::fprintf(stderr, "resident before the case: %.1f MB\n", peak_resident_mb());
  // The records are written before the clock starts: a case is timed from the start of its runs
  // to their results.
  auto recorded = runtime.block_on(create_records(*controller, runtime.blocking(), runners));
  if (!recorded) return std::unexpected(Error(recorded.error().message()));
  if (!*recorded) return std::unexpected(recorded->error());
  const double cpu_before = process_cpu_seconds();
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::pair<Uuid, Uuid>> started;
  if (auto driven = start_all(runtime, *controller, runners, *ends, started); !driven) return std::unexpected(driven.error());
  std::optional<Error> failure;
  for (const auto& [runner_id, run_id] : started) {
    // Waiting in start order is enough, since the loop ends only when the slowest run has. It goes
    // on after a failure, so the remaining runs end before the error is returned.
    const std::string state = ends->ended(runner_id).get();
    if (state != "ready" && !failure) failure = Error(fmt::format("runner {} ended {}", runner_id.to_string(), state));
  }
  // Both clocks are read before the records are, so reading them back is not charged to the case.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const double cpu_seconds = process_cpu_seconds() - cpu_before;
  if (failure) return std::unexpected(*failure);

  CaseResult result;
  result.seconds = seconds;
  result.cpu_seconds = cpu_seconds;
  result.peak_mb = peak_resident_mb();
  for (std::size_t i = 0; i < started.size(); ++i) {
    const auto& [runner_id, run_id] = started[i];
    auto info = engine::core::runner::records::read_run_info(disk, storage, runner_id, run_id);
    if (!info) return std::unexpected(Error(info.error().fmt()));
    // The runner being "ready" is not enough; the run's own record has to say that it completed,
    // or its step count would not stand for the whole span.
    if (!std::holds_alternative<engine::core::runner::records::Completed>(info->outcome)) {
      return std::unexpected(Error(fmt::format("run {} did not complete", run_id.to_string())));
    }
    const auto directory = engine::core::runner::records::run_directory(storage, runner_id, run_id);
    // A sweep's step takes a candle of every source.
    result.candles += info->steps_completed * runners[i].data.size();
    // With 1,000 steps, one source and three crossovers this adds 3,000, against 1,000 candles. In
    // a sweep of four tickers both grow by 4,000.
    result.instance_candles += info->steps_completed * runners[i].algorithms.size();
    result.bytes_written += bytes_under(directory);
    const RunEnds::Marks marks = ends->marks(runner_id);
    const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    if (marks.first_step) {
      const double start_ms = ms(begun, *marks.first_step);
      // Each run adds its share of the mean while the latest is kept beside it: first steps after
      // 20 and 40 ms give 10 + 20 = 30 on average and 40 as the last.
      result.first_step_ms += start_ms / static_cast<double>(started.size());
      result.last_first_step_ms = std::max(result.last_first_step_ms, start_ms);
    }
    if (marks.finalizing && marks.saved) result.finish_ms += ms(*marks.finalizing, *marks.saved) / static_cast<double>(started.size());
    if (marks.finalizing) result.steps_end_ms = std::max(result.steps_end_ms, ms(begun, *marks.finalizing));
    // A sum over the runs, not a mean. Both marks come from the job's running total, so the
    // difference holds even if its slices moved between workers.
    if (marks.first_step_cpu && marks.finalizing_cpu) result.steps_thread_seconds += *marks.finalizing_cpu - *marks.first_step_cpu;
    if (marks.saving && marks.saved) result.records_ms += ms(*marks.saving, *marks.saved) / static_cast<double>(started.size());
    result.run_directories.push_back(directory);
  }
  // What remains after the last run has begun finalising: 2.5 s in all with the steps ending at
  // 2,300 ms leaves 200 ms.
  result.tail_ms = result.seconds * 1e3 - result.steps_end_ms;
  (void)runtime.block_on(controller->shutdown());
  // A run's end may be announced from within its job's last slice, whose time is not yet added
  // then; seconds() waits until it is.
  result.run_thread_seconds = timed_pool->seconds();
  return result;
}

namespace {

// FNV-1a over the canonical text, each piece closed by a separator byte.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(std::string_view piece) {
    for (char c : piece) {
      // The cast keeps bytes above 127 from being sign-extended, which would flip the upper bits
      // of the hash where char is signed.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    // The byte 0xff does not occur in UTF-8 text, so the pieces "ab", "c" and "a", "bc" hash
    // differently.
    h ^= 0xffU;
    h *= 0x100000001b3ULL;
  }
};

// The length check admits only the 36-character hyphenated form. An id inside a longer text is not
// recognised and stays in the digest.
bool is_id(std::string_view text) { return text.size() == 36 && Uuid::parse(text).has_value(); }
std::string masked(std::string_view text) { return is_id(text) ? std::string("<id>") : std::string(text); }

// A file name with every dot-separated piece that is an identifier masked.
std::string masked_path(const std::filesystem::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    std::string name = part.string();
    std::string piece;
    std::string rebuilt;
    // Runs one step past the end so that the last piece is flushed too. A file named
    // trades.ID.parquet, with ID an identifier, becomes /trades.<id>.parquet.
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (i == name.size() || name[i] == '.') {
        rebuilt += masked(piece);
        if (i != name.size()) rebuilt += '.';
        piece.clear();
      } else {
        piece += name[i];
      }
    }
    out += "/" + rebuilt;
  }
  return out;
}

std::string canonical_json(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null: return "null";
    case json::Value::Kind::boolean: return v.as_bool() ? "true" : "false";
    case json::Value::Kind::unsigned_integer: return fmt::format("{}", v.as_unsigned());
    case json::Value::Kind::negative_integer: return fmt::format("{}", v.as_negative());
    // fmt writes the shortest text that reads back as the same number, so even a difference in the
    // last bit changes the digest.
    case json::Value::Kind::floating: return fmt::format("{}", v.as_float());
    case json::Value::Kind::string: return "\"" + masked(v.as_string()) + "\"";
    case json::Value::Kind::array: {
      std::string out = "[";
      for (const auto& item : v.as_array()) out += canonical_json(item) + ",";
      return out + "]";
    }
    case json::Value::Kind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& m : v.as_object()) members.emplace_back(masked(m.name), canonical_json(m.value));
      // Sorted after masking, so the order of members, or of ids used as names, does not count:
      // {"b":1,"a":2} becomes {a:2,b:1,}. The trailing comma is harmless, as the text is only
      // hashed.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "{";
      for (const auto& [name, text] : members) out += name + ":" + text + ",";
      return out + "}";
    }
  }
  return "?";
}

Status<> digest_parquet(Digest& d, const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(qv::files::real_file_system(), path);
  if (!file) return std::unexpected(Error(fmt::format("{}: {}", path.string(), file.error().message())));
  std::vector<columnar::ColumnRequest> requests;
  for (const auto& c : file->columns()) {
    columnar::ReadAs as = columnar::ReadAs::float64;
    // Timestamps are tested before the integers because they are stored as INT64 as well. DOUBLE
    // and FLOAT keep the float64 default, and any other type is an error, so no column drops out
    // of the digest unnoticed.
    if (c.physical_type == "BYTE_ARRAY") {
      as = columnar::ReadAs::utf8;
    } else if (c.logical_type.starts_with("Timestamp")) {
      as = columnar::ReadAs::timestamp_ms;
    } else if (c.physical_type == "INT64" || c.physical_type == "INT32") {
      as = c.logical_type.find("isSigned=false") != std::string::npos ? columnar::ReadAs::uint64 : columnar::ReadAs::int64;
    } else if (c.physical_type != "DOUBLE" && c.physical_type != "FLOAT") {
      return std::unexpected(Error(fmt::format("{}: column {} is {}", path.string(), c.name, c.physical_type)));
    }
    requests.push_back(columnar::ColumnRequest{c.name, as, true});
  }
  auto columns = file->read_all(requests);
  if (!columns) return std::unexpected(Error(fmt::format("{}: {}", path.string(), columns.error().message())));
  // The row count and the column names go in ahead of the values, so an empty recording still
  // counts.
  d.add(fmt::format("rows {}", file->row_count()));
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const columnar::ColumnData& column = (*columns)[k];
    d.add(requests[k].name);
    std::visit(
        [&](const auto& values) {
          using V = std::decay_t<decltype(values)>;
          for (std::size_t row = 0; row < file->row_count(); ++row) {
            // Validity is checked before the value is read; a null row adds a fixed word and so
            // keeps its place in the column.
            if (!column.is_valid(row)) {
              d.add("null");
            } else if constexpr (std::is_same_v<V, columnar::StringColumn>) {
              d.add(masked(values.at(row)));
            } else {
              d.add(fmt::format("{}", values[row]));
            }
          }
        },
        column.values);
  }
  return {};
}

}  // namespace

Result<std::string> run_digest(const std::filesystem::path& run_directory) {
  namespace fs = std::filesystem;
  Digest d;
  // Required: without a readable results.json there is no digest, whereas a run without recordings
  // still has one.
  auto text = files::read_all(files::real_file_system(), run_directory / "results.json");
  if (!text) return std::unexpected(text.error());
  auto results = json::parse_value(*text);
  if (!results) return std::unexpected(Error("results.json does not parse: " + results.error().message()));
  d.add(canonical_json(*results));

  std::vector<std::pair<std::string, fs::path>> recordings;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(run_directory, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only finished .parquet files count; names with .part- in them and other files, such as
    // info.json, are passed over.
    if (!it->is_regular_file(ec) || !name.ends_with(".parquet") || name.find(".part-") != std::string::npos) continue;
    recordings.emplace_back(masked_path(fs::relative(it->path(), run_directory)), it->path());
  }
  if (ec) return std::unexpected(Error(fmt::format("listing {}: {}", run_directory.string(), ec.message())));
  // Directory order is unspecified, and real ids would sort differently from run to run, so the
  // order follows the masked names.
  std::stable_sort(recordings.begin(), recordings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, path] : recordings) {
    d.add(name);
    if (auto s = digest_parquet(d, path); !s) return std::unexpected(s.error());
  }
  return fmt::format("{:016x}", d.h);
}

double peak_resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB: "VmHWM: 204800 kB" yields 200.0. stod skips the blanks
    // and stops at the unit. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void reset_peak_resident() {
  // Writing 5 makes Linux set the peak back to the current resident size. The temporary stream is
  // flushed and closed at the end of the statement; a failed write goes unreported and leaves the
  // old peak.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qv::bench::backtest
