// Every built-in kind, paused and resumed: an instance restored from a capture continues
// exactly as the uninterrupted one, and equal seeds give equal decisions.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/engine/quant/algorithm/builtin/group.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/sdk/quant/seed.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

// A wavy series with a trend, different for each ticker.
sdk::quant::OHLC generated(int i, double phase) {
  const double close = 100.0 + 10.0 * std::sin(i / 3.0 + phase) + 0.2 * i;
  sdk::quant::OHLC c = candle(close, at(i / 24, i % 24));
  c.high = close + 1.5;
  c.low = close - 1.5;
  c.open = close - 0.5;
  return c;
}

// What a decision is, without the ids and stamps that differ between instances.
std::string summary(const Actions& actions) {
  std::string out;
  for (const sdk::quant::Action& a : actions) {
    out += std::string(a.type());
    if (const auto* s = std::get_if<sdk::quant::Action::SubmitOrder>(&a.value)) {
      out += fmt::format(" {} {} {} {};", as_str(s->order.side), s->order.order_type.as_str(),
                         json::float_json(s->order.quantity), s->order.leverage);
    } else {
      out += ";";
    }
  }
  return out;
}

// Small windows so that every strategy trades within the series.
std::map<std::string, std::string> small_windows() {
  return {
      {"SMA Crossover", R"({"fast_period": 2, "slow_period": 5})"},
      {"SMA Long/Short", R"({"fast_period": 2, "slow_period": 5, "leverage": 1})"},
      {"MACD Crossover", R"({"fast_period": 2, "slow_period": 4, "signal_period": 2})"},
      {"RSI Threshold", R"({"period": 3, "lower": 40, "upper": 60})"},
      {"Time-Series Momentum", R"({"lookback": 3, "schedule": {"candles": 2}})"},
      {"Bollinger Band Reversion", R"({"period": 4, "multiplier": 0.5})"},
      {"Donchian Breakout", R"({"entry_period": 3, "exit_period": 2})"},
      {"ATR Trailing Stop", R"({"entry_period": 3, "atr_period": 2, "ratchet": 0})"},
      {"Dollar-Cost Averaging", R"({"schedule": {"candles": 3}})"},
      {"Constant Mix", R"({"band": 0.01, "schedule": null})"},
      {"Equal Weight", R"({"band": 0.01, "schedule": null})"},
      {"Random", R"({"trade_probability": 0.5})"},
      {"Group",
       R"({"children": [{"label": "a", "algorithm": "80ce2218-01cf-4ba6-91a5-cc26115f2f59"},)"
       R"({"label": "b", "algorithm": "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05", "parameters": {"fast_period": 2, "slow_period": 5}}]})"},
  };
}

// The kind's instance with its small windows, validated, seeded and prepared for `tickers`.
AlgorithmBox made(const AlgorithmFactory& factory, const sdk::quant::algorithm::Definition& d, const Tickers& tickers) {
  static const std::map<std::string, std::string> parameters = small_windows();
  std::optional<json::Value> params;
  if (auto p = parameters.find(d.name); p != parameters.end()) params = js(p->second);
  auto created = factory.create(d.id, params);
  EXPECT_TRUE(created);
  AlgorithmBox algo = std::move(*created);
  EXPECT_TRUE(algo->validate(tickers)) << algo->validate(tickers).error().fmt();
  algo->set_seed(sdk::quant::derive_seed(11, "algorithm/x"));
  EXPECT_TRUE(algo->prepare(tickers));
  return algo;
}

TEST(ContinuationTest, EveryKindResumesWhereItPaused) {
  const AlgorithmFactory factory = AlgorithmFactory::with_builtins(seeded_orders());
  const sdk::market::Ticker a = btc(), b = eth();
  for (const sdk::quant::algorithm::Definition& d : factory.definitions()) {
    SCOPED_TRACE(d.name);
    const Tickers tickers = d.name == "Equal Weight" ? Tickers{a, b} : Tickers{a};
    auto make = [&] { return made(factory, d, tickers); };
    AlgorithmBox running = make();
    AlgorithmBox twin = make();
    std::optional<AlgorithmBox> resumed;
    int acted = 0;
    std::vector<double> reused(7, -1.0);
    for (int i = 0; i < 60; ++i) {
      SCOPED_TRACE(i);
      // Balances alternate so that both sides get their turn.
      const Holdings balances = i % 10 < 5 ? holdings({{a.quote, 1000}}) : holdings({{a.base, 4}, {b.base, 4}});
      Candles candles{{a.id, generated(i, 0.0)}, {b.id, generated(i, 1.0)}};
      if (i == 25) {
        resumed = make();
        if (auto saved = running->capture()) {
          ASSERT_TRUE((*resumed)->restore(*saved)) << d.name;
        }
      }
      const std::string want = summary(running->run(balances, {}, candles, sdk::quant::AccountView::empty()));
      EXPECT_EQ(summary(twin->run(balances, {}, candles, sdk::quant::AccountView::empty())), want);
      if (resumed) {
        EXPECT_EQ(summary((*resumed)->run(balances, {}, candles, sdk::quant::AccountView::empty())), want);
      }
      acted += want.empty() ? 0 : 1;
      EXPECT_EQ(running->indicator_outputs().size(), running->indicator_names().size());
      // The reused buffer of the run loop gets the same values, whatever it held before.
      running->indicator_outputs_into(reused);
      const std::vector<double> fresh = running->indicator_outputs();
      ASSERT_EQ(reused.size(), fresh.size());
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        EXPECT_TRUE(reused[k] == fresh[k] || (std::isnan(reused[k]) && std::isnan(fresh[k]))) << k;
      }
    }
    EXPECT_EQ(running->capture(), (*resumed)->capture());
    if (d.name != "Cash") {
      EXPECT_GT(acted, 0) << d.name;
    }
  }
}


// A kind that takes its steps at the places of a run's tickers (the indicator-driven ones)
// decides as it does from the map, its candle missing on some steps and its set built anew by a
// second preparation halfway; the others keep the map.
TEST(ContinuationTest, EveryKindStepsAlikeAtTickerPlaces) {
  const AlgorithmFactory factory = AlgorithmFactory::with_builtins(seeded_orders());
  const sdk::market::Ticker a = btc(), b = eth();
  const std::set<std::string> on_places = {"SMA Crossover",        "SMA Long/Short",           "MACD Crossover",
                                           "RSI Threshold",        "Time-Series Momentum",     "Bollinger Band Reversion",
                                           "Donchian Breakout",    "ATR Trailing Stop"};
  // The run's tickers, not in the order of their ids.
  const std::vector<sdk::quant::TickerId> places = {b.id, a.id};
  for (const sdk::quant::algorithm::Definition& d : factory.definitions()) {
    SCOPED_TRACE(d.name);
    const Tickers tickers = d.name == "Equal Weight" ? Tickers{a, b} : Tickers{a};
    AlgorithmBox by_map = made(factory, d, tickers);
    AlgorithmBox by_place = made(factory, d, tickers);
    const bool bound = by_place->bind_step_tickers(places);
    EXPECT_EQ(bound, on_places.contains(d.name));
    int acted = 0;
    for (int i = 0; i < 60; ++i) {
      SCOPED_TRACE(i);
      if (i == 30) {
        ASSERT_TRUE(by_map->prepare(tickers));
        ASSERT_TRUE(by_place->prepare(tickers));
      }
      const Holdings balances = i % 10 < 5 ? holdings({{a.quote, 1000}}) : holdings({{a.base, 4}, {b.base, 4}});
      Candles candles{{b.id, generated(i, 1.0)}};
      if (i % 7 != 6) candles.emplace(a.id, generated(i, 0.0));
      std::vector<const sdk::quant::OHLC*> at(places.size(), nullptr);
      for (std::size_t k = 0; k < places.size(); ++k) {
        if (auto c = candles.find(places[k]); c != candles.end()) at[k] = &c->second;
      }
      const std::string want = summary(by_map->run(balances, {}, candles, sdk::quant::AccountView::empty()));
      const std::string got =
          summary(bound ? by_place->run_on(balances, {}, StepCandles(at), sdk::quant::AccountView::empty())
                        : by_place->run(balances, {}, candles, sdk::quant::AccountView::empty()));
      EXPECT_EQ(got, want);
      acted += want.empty() ? 0 : 1;
      const std::vector<double> expected = by_map->indicator_outputs();
      const std::vector<double> values = by_place->indicator_outputs();
      ASSERT_EQ(values.size(), expected.size());
      for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(values[k]), std::bit_cast<std::uint64_t>(expected[k])) << k;
      }
    }
    EXPECT_EQ(by_place->capture(), by_map->capture());
    if (d.name != "Cash") {
      EXPECT_GT(acted, 0);
    }
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
