#include "backtest_cases.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"

namespace qv::bench::backtest {
namespace {

namespace run = engine::run;
using quant::Instant;
using quant::Interval;
using quant::OHLC;

const Uuid kNamespace = *Uuid::parse("6b1f0c52-3a1e-4d7b-9f4e-2c8a5d7e9b10");

std::uint64_t splitmix(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Instant instant_of(year_month_day day) { return Instant(std::chrono::sys_days(day)); }

year_month_day month_after(year_month_day month, int k) {
  return year_month_day(month.year() / month.month() / std::chrono::day{1}) + std::chrono::months{k};
}

// The catalogue of the generated tickers.
class Catalog final : public quant::data::TickerCatalog {
 public:
  std::optional<market::Ticker> ticker(const market::TickerId& id) const override {
    for (std::size_t k = 0; k < 64; ++k) {
      market::Ticker t = series_ticker(k);
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
};

class QuietBus final : public quant::data::DataEventBus {
 public:
  void publish(const Uuid&, const quant::data::DataEvent&) override {}
  void publish_run_update(const Uuid&, const std::string&) override {}
};

// Every month file is generated before a case runs, so a download is never asked for; one
// that is fails the run.
class NoDownloads final : public quant::data::RepositoryDownloads {
 public:
  boost::asio::awaitable<Uuid> start_job(market::TickerId, Interval, Instant, Instant) override { co_return Uuid(); }
  boost::asio::awaitable<Status<data::RepositoryError>> download(market::TickerId, Interval, Instant, Instant,
                                                                 quant::data::DataEventSink,
                                                                 std::optional<std::string>) override {
    co_return std::unexpected(data::RepositoryError::cloud("the benchmark generates every month file beforehand"));
  }
  boost::asio::awaitable<void> finish_job(Uuid, std::optional<std::string>) override { co_return; }
};

std::uint64_t bytes_under(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct OneRun {
  run::ExecutionContext context;
  std::filesystem::path directory;
};

Result<std::unique_ptr<OneRun>> prepare(const CaseSpec& spec, std::size_t ticker_index, std::uint64_t seed,
                                        const std::shared_ptr<const Clock>& clock) {
  const market::Ticker ticker = series_ticker(ticker_index);
  auto one = std::make_unique<OneRun>();
  run::ExecutionContext& ctx = one->context;
  broker::SimulatorConfig settings;
  settings.initial_holdings = {{ticker.quote, 100'000.0}};
  settings.primary_quote_asset = ticker.quote;
  settings.taker_fee = 0.001;
  settings.maker_fee = 0.0005;
  ctx.broker_config =
      spec.multi ? broker::BrokerConfig::multi_simulated(settings) : broker::BrokerConfig::simulated(settings);
  const Instant start = instant_of(spec.first);
  const Instant end = instant_of(month_after(spec.first, spec.months));
  const std::string tag = fmt::format("{}/{}", spec.name, ticker.symbol);
  const Uuid source = Uuid::v5(kNamespace, "source/" + tag);
  ctx.data_sources.emplace(source, run::RunDataSource{quant::data::DataSource(quant::data::DataSet(
                                                          {ticker.id, Interval::OneMinute, start, end})),
                                                      ticker.id, Interval::OneMinute});
  auto orders = quant::algorithm::OrderSource(clock, std::make_shared<SeededRandom>(seed));
  auto factory = quant::algorithm::AlgorithmFactory::with_builtins(orders);
  const auto kind = quant::algorithm::SmaCrossoverAlgorithm::build_definition().id;
  for (const auto& [fast, slow] : spec.crossovers) {
    auto parameters = json::parse_value(fmt::format(R"({{"fast_period":{},"slow_period":{}}})", fast, slow));
    if (!parameters) return std::unexpected(Error("crossover parameters do not parse"));
    auto algorithm = factory.create(kind, *parameters);
    if (!algorithm) return std::unexpected(Error(algorithm.error().message()));
    const quant::AlgorithmInstanceId id(Uuid::v5(kNamespace, fmt::format("instance/{}/{}/{}", tag, fast, slow)));
    ctx.algorithms.emplace(id, run::AlgorithmInstance{id, "sma_crossover", {source}, *parameters,
                                                      std::move(*algorithm)});
  }
  ctx.runner_id = Uuid::v5(kNamespace, "runner/" + tag);
  ctx.run_id = Uuid::v5(kNamespace, "run/" + tag);
  ctx.seed = seed;
  return one;
}

}  // namespace

market::Ticker series_ticker(std::size_t k) {
  market::Ticker t;
  t.symbol = k == 0 ? std::string("BTCUSDT") : fmt::format("T{:02}USDT", k);
  t.id = Uuid::v5(kNamespace, "ticker/" + t.symbol);
  t.base = Uuid::v5(kNamespace, "asset/" + t.symbol.substr(0, t.symbol.size() - 4));
  t.quote = Uuid::v5(kNamespace, "asset/USDT");
  t.market = "binance";
  t.provider = market::HistoricalDataProvider::binance;
  return t;
}

Walk::Walk(std::uint64_t seed, std::size_t ticker) : state_(seed ^ (0xA24BAED4963EE407ULL * (ticker + 1))) {
  price_ = ticker == 0 ? 42'000.0 : 5.0 + 40.0 * static_cast<double>(ticker);
}

double Walk::uniform() {
  // 53 random bits in (0, 1).
  return (static_cast<double>(splitmix(state_) >> 11) + 0.5) / 9007199254740992.0;
}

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

OHLC Walk::next(Instant open_time) {
  constexpr double kSigma = 0.0007;  // per minute, about 50 % a year
  OHLC c;
  c.open_time = open_time;
  c.close_time = open_time + std::chrono::milliseconds(59'999);
  c.open = price_;
  c.close = price_ * std::exp(kSigma * normal());
  c.high = std::max(c.open, c.close) * (1.0 + 0.5 * kSigma * std::fabs(normal()));
  c.low = std::min(c.open, c.close) * (1.0 - 0.5 * kSigma * std::fabs(normal()));
  const double typical = 0.5 * (c.open + c.close);
  c.volume = 12.0 * std::exp(0.7 * normal()) * 42'000.0 / price_ * (price_ > 1000.0 ? 1.0 : 0.01);
  c.quote_asset_volume = c.volume * typical;
  c.number_of_trades = static_cast<std::uint64_t>(std::llround(c.volume * 40.0 * price_ / 42'000.0 + 1.0 + 200.0 * uniform()));
  c.taker_buy_base_asset_volume = c.volume * uniform();
  c.taker_buy_quote_asset_volume = c.taker_buy_base_asset_volume * typical;
  price_ = c.close;
  return c;
}

Result<std::uint64_t> write_series(const std::filesystem::path& root, std::size_t ticker, std::uint64_t seed,
                                   year_month_day first, int months) {
  const market::Ticker t = series_ticker(ticker);
  Walk walk(seed, ticker);
  std::uint64_t written = 0;
  std::vector<OHLC> candles;
  for (int m = 0; m < months; ++m) {
    const year_month_day month = month_after(first, m);
    const Instant from = instant_of(month);
    const Instant to = instant_of(month_after(month, 1));
    candles.clear();
    for (Instant at = from; at < to; at += std::chrono::minutes(1)) candles.push_back(walk.next(at));
    const auto path = data::month_file_path(root, t, Interval::OneMinute, month);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("creating {}: {}", path.parent_path().string(), ec.message())));
    if (auto w = quant::data::write_candle_file(path, candles); !w) {
      return std::unexpected(Error(fmt::format("writing {}: {}", path.string(), w.error().message())));
    }
    written += candles.size();
  }
  return written;
}

Result<CaseResult> run_case(async::Runtime& runtime, const CaseSpec& spec, const std::filesystem::path& data_root,
                            const std::filesystem::path& storage, std::uint64_t seed) {
  // A fixed wall clock: order times and every recorded time derive from the data.
  auto clock = std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'767'225'600'000}});
  std::vector<std::unique_ptr<OneRun>> runs;
  for (std::size_t ticker : spec.tickers) {
    auto one = prepare(spec, ticker, seed, clock);
    if (!one) return std::unexpected(one.error());
    (*one)->directory = runner::run_directory(storage, (*one)->context.runner_id, (*one)->context.run_id);
    runs.push_back(std::move(*one));
  }
  const auto catalog = std::make_shared<Catalog>();
  const auto bus = std::make_shared<QuietBus>();
  const auto downloads = std::make_shared<NoDownloads>();

  reset_peak_resident();
  if (std::getenv("QV_BENCH_LOG") != nullptr) std::fprintf(stderr, "resident before the case: %.1f MB\n", peak_resident_mb());
  const double cpu_before = process_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Status<>>> done;
  for (auto& one : runs) {
    run::RunServices s;
    s.storage = storage;
    s.sources.data.catalog = catalog;
    s.sources.data.repository_root = data_root;
    s.sources.data.bus = bus;
    s.sources.data.downloads = downloads;
    s.sources.data.clock = clock;
    s.sources.data.blocking = &runtime.blocking();
    s.blocking = &runtime.blocking();
    s.clock = clock;
    s.start_time = instant_of(spec.first);
    OneRun* r = one.get();
    done.push_back(boost::asio::co_spawn(
        runtime.executor(),
        [r, s = std::move(s)]() mutable -> boost::asio::awaitable<Status<>> {
          auto finished = co_await run::run_execution(r->context, std::move(s), run::RunControl{});
          if (!finished) co_return std::unexpected(Error(finished.error().fmt()));
          runner::RunResults results;
          results.id = r->context.run_id;
          results.runner = r->context.runner_id;
          results.algorithms = r->context.results;
          co_return runner::save_run_results(results, r->directory);
        },
        boost::asio::use_future));
  }
  std::optional<Error> failure;
  for (auto& f : done) {
    if (auto s = f.get(); !s && !failure) failure = s.error();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_seconds = process_cpu_seconds() - cpu_before;
  if (failure) return std::unexpected(*failure);

  CaseResult result;
  result.seconds = seconds;
  result.cpu_seconds = cpu_seconds;
  result.peak_mb = peak_resident_mb();
  for (const auto& one : runs) {
    result.candles += one->context.steps_completed;
    result.instance_candles += one->context.steps_completed * one->context.algorithms.size();
    result.bytes_written += bytes_under(one->directory);
    result.run_directories.push_back(one->directory);
  }
  return result;
}

double peak_resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qv::bench::backtest
