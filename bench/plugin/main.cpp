// The engine's cost of one plug-in step, as a run pays it at every candle: PluginAlgorithm::run
// with 1 candle, 2 holdings and 4 open orders (encoding the records, writing the step frame,
// the call through the export, checking the reply and taking its values) against a plug-in
// whose step does nothing but answer with an empty reply. The reference, measured in the same
// run over the same inputs, is the built-in SMA crossover's run (its indicator update and its
// rule). The C++ sample plug-in's step (the same path plus its own moving averages) is shown
// beside them.
//
// The last line is `plugin_step_ns=... builtin_sma_crossover_step_ns=... ratio=...
// sample_cpp_step_ns=... steps=...`.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/engine/quant/algorithm/plugin/algorithm.h"

namespace {

namespace algo = qv::engine::quant::algorithm;
using qv::Uuid;

const Uuid kPair = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kBase = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
const Uuid kQuote = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");

double thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Inputs {
  algo::Candles candles;
  algo::Holdings holdings;
  std::vector<qv::sdk::quant::Order> orders;
  qv::sdk::quant::AccountView account = qv::sdk::quant::AccountView::empty();
};

Inputs inputs() {
  Inputs in;
  qv::sdk::quant::OHLC candle;
  candle.open = candle.high = candle.low = candle.close = 100;
  candle.volume = 1;
  in.candles.emplace(kPair, candle);
  in.holdings.emplace(kQuote, qv::sdk::quant::Holding{10'000, 40});
  in.holdings.emplace(kBase, qv::sdk::quant::Holding{0.5, 0});
  const qv::Instant now{};
  for (int i = 0; i < 4; ++i) {
    in.orders.push_back(qv::sdk::quant::Order::limit(kPair, qv::sdk::quant::OrderSide::buy, 0.1, 90.0 + i, {}, now,
                                                     qv::SeededRandom(static_cast<std::uint64_t>(i)).uuid_v4()));
  }
  in.account.assets = 10'090;
  in.account.equity = 10'090;
  return in;
}

// CPU nanoseconds per step of `algorithm` over `steps` steps (after a warm-up), the close moving
// along a wave so that the strategies' averages move too.
double per_step(algo::Algorithm& algorithm, Inputs& in, std::size_t steps, std::size_t& actions) {
  auto& close = in.candles.begin()->second.close;
  auto one = [&](std::size_t i) {
    close = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 50.0);
    actions += algorithm.run(in.holdings, in.orders, in.candles, in.account).size();
  };
  for (std::size_t i = 0; i < 10'000; ++i) one(i);
  const double start = thread_ns();
  for (std::size_t i = 0; i < steps; ++i) one(i);
  return (thread_ns() - start) / static_cast<double>(steps);
}

std::unique_ptr<algo::plugin::PluginAlgorithm> plugin_algorithm(const char* path, const algo::OrderSource& orders,
                                                                const qv::sdk::market::Ticker& ticker) {
  auto library = algo::plugin::PluginLibrary::load(path);
  if (!library) {
    std::fprintf(stderr, "%s\n", library.error().message().c_str());
    std::exit(1);
  }
  auto algorithm = std::make_unique<algo::plugin::PluginAlgorithm>((*library)->algorithms().at(0), std::nullopt, *library, orders);
  if (auto prepared = algorithm->prepare({ticker}); !prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message().c_str());
    std::exit(1);
  }
  return algorithm;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  auto clock = std::make_shared<qv::ManualClock>();
  const algo::OrderSource orders(clock, std::make_shared<qv::SeededRandom>(1));
  qv::sdk::market::Ticker ticker;
  ticker.id = kPair;
  ticker.symbol = "BTCUSDT";
  ticker.base = kBase;
  ticker.quote = kQuote;
  ticker.market = "BINANCE";

  Inputs in = inputs();
  std::size_t actions = 0;
  auto null_plugin = plugin_algorithm(QV_BENCH_NULL_PLUGIN, orders, ticker);
  auto sample = plugin_algorithm(QV_SAMPLE_PLUGIN_CPP, orders, ticker);
  auto factory = algo::AlgorithmFactory::with_builtins(orders);
  auto builtin = factory.create(algo::builtin::SmaCrossoverAlgorithm::build_definition().id, std::nullopt);
  if (!builtin || !(*builtin)->prepare({ticker})) {
    std::fprintf(stderr, "the built-in SMA crossover could not be set up\n");
    return 1;
  }

  // Interleaved rounds, the best of each kept: a busy machine inflates single rounds.
  double plugin_ns = 1e18, builtin_ns = 1e18, sample_ns = 1e18;
  for (int round = 0; round < 3; ++round) {
    plugin_ns = std::min(plugin_ns, per_step(*null_plugin, in, steps, actions));
    builtin_ns = std::min(builtin_ns, per_step(**builtin, in, steps, actions));
    sample_ns = std::min(sample_ns, per_step(*sample, in, steps, actions));
  }
  std::printf("null plug-in step (engine side):   %8.1f ns\n", plugin_ns);
  std::printf("built-in SMA crossover step:       %8.1f ns\n", builtin_ns);
  std::printf("C++ sample plug-in step:           %8.1f ns\n", sample_ns);
  std::printf("actions decided (not timed):       %zu\n", actions);
  std::printf("plugin_step_ns=%.1f builtin_sma_crossover_step_ns=%.1f ratio=%.2f sample_cpp_step_ns=%.1f steps=%zu\n",
              plugin_ns, builtin_ns, plugin_ns / builtin_ns, sample_ns, steps);
  return 0;
}
