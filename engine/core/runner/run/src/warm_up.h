#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"

namespace qv::engine::core::runner::run {

// One live series of a run: the source and the ticker and interval it follows.
struct WarmUpSeries {
  Uuid source;
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
};

// The last `count` candles of a series before `end`, in time order, or the reader's message.
using WarmUpReader = std::function<boost::asio::awaitable<Result<std::vector<sdk::quant::OHLC>, std::string>>(
    const WarmUpSeries& series, std::int64_t count, Instant end)>;

// The history lengths tried in turn, in candles.
inline constexpr std::int64_t kWarmUpPasses[] = {128, 512, 2048, 8192};

// Feeds every instance that can save its indicators with the stored history before `end` in
// growing passes until all are warm or the store has no more; the others get their status at
// once. Never fails: every problem becomes a cold reason. `publish` sends an update message.
// Everything but the instances is taken by value: the coroutine outlives its call.
boost::asio::awaitable<std::map<AlgorithmInstanceId, WarmUpStatus>> warm_up(
    std::map<AlgorithmInstanceId, AlgorithmInstance>& algorithms, std::vector<WarmUpSeries> series,
    std::map<Uuid, sdk::market::TickerId> source_tickers, Instant end, WarmUpReader read, std::string prefix,
    std::function<void(std::string)> publish);

// 2024-01-01 00:00:00.001 UTC: an instant in a log line or message.
std::string date_time_label(Instant at);

}  // namespace qv::engine::core::runner::run
