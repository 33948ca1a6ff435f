// Tickers, candles, balances and an injected order source for strategy tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"

namespace qv::engine::quant::algorithm::fixture {

// A stable id from a short name.
Uuid id_of(std::string_view name);

// A pair `symbol` of the assets named `base` and `quote`.
sdk::market::Ticker ticker(std::string_view symbol, std::string_view base, std::string_view quote);
// BTCUSDT and ETHUSDT, and SOLEUR quoted in another asset.
sdk::market::Ticker btc();
sdk::market::Ticker eth();
sdk::market::Ticker sol_eur();

// The instant `days` days (and `hours` hours) after 2024-01-01 00:00 UTC, a Monday.
qv::Instant at(int days, int hours = 0);

// A candle opening at `open_time` whose prices are all `close`.
sdk::quant::OHLC candle(double close, qv::Instant open_time = at(0));
Candles candles_of(const sdk::market::Ticker& t, double close, qv::Instant open_time = at(0));

// Holdings of the named assets: free amounts, and frozen ones where given.
Holdings holdings(std::initializer_list<std::pair<sdk::quant::AssetId, double>> free,
                  std::initializer_list<std::pair<sdk::quant::AssetId, double>> frozen = {});

// An order source that repeats: a seeded random source and a clock fixed at 2024-01-01.
OrderSource seeded_orders(std::uint64_t seed = 7);

// Parses a JSON text written by the test.
json::Value js(std::string_view text);
// The compact JSON text of a value.
std::string text(const json::Value& value);
std::string text(const std::optional<json::Value>& value);

// The orders of submit actions; fails the test on another kind of action.
std::vector<sdk::quant::Order> submitted(const Actions& actions);

// Installs a capturing sink at trace level for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(qv::log::Level level, std::string_view fragment) const;
  std::size_t count(std::string_view fragment) const;
  std::vector<qv::log::CapturingSink::Line> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<qv::log::CapturingSink> sink_;
};

}  // namespace qv::engine::quant::algorithm::fixture
