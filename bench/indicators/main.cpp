// Per-update cost of the indicators. Each benchmark feeds a ring of pre-built candles (a
// random walk) so that the windows are full and every update does its steady-state work.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace {

namespace ind = qv::sdk::quant::indicators;
using qv::sdk::quant::OHLC;

// A power of two, so that an index can wrap with a mask: (16383 + 1) & 16383 is 0.
constexpr std::size_t candle_count = 1 << 14;

const std::vector<OHLC>& candles() {
  // Built once, at the first call, from a fixed seed, so every benchmark sees the same candles.
  // The benchmarks call this before their timed loops, which keeps the building out of the
  // figures.
  static const std::vector<OHLC> all = [] {
    std::vector<OHLC> out(candle_count);
    std::uint64_t state = 12345;
    auto uniform = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, which a
      // double holds exactly. The multiplication and addition above wrap modulo 2^64, as unsigned
      // arithmetic does.
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    double price = 100.0;
    for (OHLC& c : out) {
      // Each step scales the price by a factor between 0.99 and 1.01, so 100 moves to somewhere
      // from 99 to 101.
      price = price * (0.99 + 0.02 * uniform());
      c.open = price;
      c.close = price * (0.995 + 0.01 * uniform());
      c.high = price * (1.0 + 0.01 * uniform());
      c.low = price * (1.0 - 0.01 * uniform());
    }
    return out;
  }();
  return all;
}

// Both results are dereferenced without a check, so params must be valid JSON that suits the kind.
ind::Instrument build(ind::IndicatorKind kind, std::string_view params) {
  return *ind::Instrument::from_params(kind, *qv::json::parse_value(params));
}

void run_instrument(benchmark::State& state, ind::IndicatorKind kind, std::string_view params) {
  ind::Instrument instrument = build(kind, params);
  const std::vector<OHLC>& all = candles();
  double out[3] = {};
  for (const OHLC& c : all) instrument.update(c, out);  // warm up: windows full
  std::size_t i = 0;
  for (auto _ : state) {
    instrument.update(all[i], out);
    // Makes the compiler treat the outputs as used, so that it cannot drop the work that produced
    // them.
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (candle_count - 1);
  }
  // One item is one candle, so items per second reads as updates per second.
  state.SetItemsProcessed(state.iterations());
}

void Sma20(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::sma, "[20]"); }
void Sma200(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::sma, "[200]"); }
void Ema20(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::ema, "[20]"); }
void Bollinger20(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::bollinger, "[20, 2.0]"); }
void Rsi14(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::rsi, "[14]"); }
void Roc10(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::roc, "[10]"); }
void Macd12_26_9(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::macd, "[12, 26, 9]"); }
void Donchian20(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::donchian, "[20]"); }
// Uses the same period as PlainScanDonchian200, so the two compare directly; beside Donchian20 it
// shows how the cost changes with the window.
void Donchian200(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::donchian, "[200]"); }
void Atr14(benchmark::State& s) { run_instrument(s, ind::IndicatorKind::atr, "[14]"); }

// Reference: a plain running-sum moving average over a raw ring of 20 closes.
void PlainLoopSma20(benchmark::State& state) {
  const std::vector<OHLC>& all = candles();
  double ring[20] = {};
  std::size_t head = 0;
  double sum = 0.0;
  std::size_t i = 0;
  for (auto _ : state) {
    const double close = all[i].close;
    sum = close + sum;
    // ring[head] still holds the close from 20 updates ago, or zero during the first 20, and must
    // be subtracted before the next line overwrites it. The work per candle does not depend on the
    // window length.
    sum = sum - ring[head];
    ring[head] = close;
    head = head + 1 == 20 ? 0 : head + 1;
    double out = sum / 20.0;
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (candle_count - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Reference: the channel by a full scan of both 200-candle windows on every candle.
void PlainScanDonchian200(benchmark::State& state) {
  const std::vector<OHLC>& all = candles();
  constexpr std::size_t period = 200;
  double highs[period], lows[period];
  // Fills both windows before timing starts; the loop then goes on with candle 200, and head 0 is
  // the slot of the oldest candle.
  for (std::size_t k = 0; k < period; ++k) {
    highs[k] = all[k].high;
    lows[k] = all[k].low;
  }
  std::size_t head = 0;
  std::size_t i = period;
  for (auto _ : state) {
    highs[head] = all[i].high;
    lows[head] = all[i].low;
    head = head + 1 == period ? 0 : head + 1;
    // Starting from the infinities lets the first ordinary value in; a NaN high or low fails its
    // comparison and is passed over.
    double upper = -INFINITY, lower = INFINITY;
    for (std::size_t k = 0; k < period; ++k) {
      const double h = highs[k], l = lows[k];
      upper = std::isnan(upper) ? h : (h > upper ? h : upper);
      lower = std::isnan(lower) ? l : (l < lower ? l : lower);
    }
    benchmark::DoNotOptimize(upper);
    benchmark::DoNotOptimize(lower);
    i = (i + 1) & (candle_count - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::string_view eight_kinds =
    R"({"version":1,"indicators":[{"name":"sma","kind":"sma","params":[20]},)"
    R"({"name":"ema","kind":"ema","params":[20]},{"name":"bb","kind":"bollinger"},{"name":"rsi","kind":"rsi"},)"
    R"({"name":"roc","kind":"roc"},{"name":"macd","kind":"macd"},{"name":"dc","kind":"donchian","params":[200]},)"
    R"({"name":"atr","kind":"atr"}]})";

qv::sdk::market::Ticker one_ticker() {
  qv::sdk::market::Ticker t;
  t.id = *qv::Uuid::parse("6f1c2a3e-0000-4000-8000-00000000abcd");
  t.symbol = "BTCUSDT";
  t.market = "binance";
  return t;
}

// The step as the run loop gives it: a map from ticker to candle, one hash look-up per
// bound indicator. Items are steps; each step updates eight indicators.
void SetOfEightOneTicker(benchmark::State& state) {
  const std::vector<qv::sdk::market::Ticker> tickers = {one_ticker()};
  auto set = *ind::IndicatorSet::from_declaration(eight_kinds, tickers);
  const std::vector<OHLC>& all = candles();
  std::unordered_map<qv::sdk::market::TickerId, OHLC> step;
  step.emplace(tickers[0].id, all[0]);
  // A reference to an unordered_map element stays valid while the element exists, so the loops
  // change the candle through slot without a look-up of their own. The look-ups being timed are
  // those inside update.
  OHLC& slot = step.begin()->second;
  // Feeds all 16384 candles first, far more than the longest declared window of 200, so that
  // timing starts with full windows.
  for (const OHLC& c : all) {
    slot = c;
    set.update(step);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    slot = all[i];
    set.update(step);
    benchmark::DoNotOptimize(set.value(0));
    i = (i + 1) & (candle_count - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Sma20);
BENCHMARK(Sma200);
BENCHMARK(Ema20);
BENCHMARK(Bollinger20);
BENCHMARK(Rsi14);
BENCHMARK(Roc10);
BENCHMARK(Macd12_26_9);
BENCHMARK(Donchian20);
BENCHMARK(Donchian200);
BENCHMARK(Atr14);
BENCHMARK(PlainLoopSma20);
BENCHMARK(PlainScanDonchian200);
BENCHMARK(SetOfEightOneTicker);

// Supplies main, which runs the benchmarks that the BENCHMARK lines above registered during static
// initialization.
BENCHMARK_MAIN();
