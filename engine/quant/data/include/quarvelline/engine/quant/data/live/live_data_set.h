#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/quant/data/adapter_error.h"
#include "quarvelline/engine/quant/data/data_services.h"
#include "quarvelline/engine/quant/data/descriptions.h"
#include "quarvelline/engine/quant/data/live/feed_settings.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data::live {

// What a live source needs beyond the catalogue: where its feed task runs, the venue's
// addresses and limits, and the feed's time.
struct LiveServices {
  boost::asio::any_io_executor executor;
  FeedSettings settings;
  FeedTime time;
};

// The live data source: delivers the closed klines of one ticker and interval as candles
// while they happen. Its feed task does the network work and fills a bounded channel; the
// source drains that channel into its queue. It has no end of data.
class LiveDataSet {
 public:
  explicit LiveDataSet(LiveDataDescription description) : description_(description) {}
  LiveDataSet(const LiveDataSet&) = delete;
  LiveDataSet& operator=(const LiveDataSet&) = delete;
  LiveDataSet(LiveDataSet&&) noexcept = default;
  LiveDataSet& operator=(LiveDataSet&&) noexcept;
  // Cancels the feed task and closes its channel.
  ~LiveDataSet();

  // Replaces the venue's default addresses for this source alone.
  void set_endpoints(FeedEndpoints endpoints) { endpoints_ = std::move(endpoints); }

  // Checks the ticker and starts the feed task; does not wait for the network.
  boost::asio::awaitable<Status<AdapterError>> initialize(const TickerCatalog& catalog, LiveServices services);
  std::optional<std::uint64_t> planned_count() const { return std::nullopt; }
  std::optional<sdk::quant::OHLC> pop_candle();
  // Waits for at least one new candle; never answers false.
  boost::asio::awaitable<Result<bool, AdapterError>> next();

  // The running feed's counters (none before initialize).
  std::shared_ptr<const FeedStats> stats() const { return stats_; }

 private:
  struct Feed;
  void drain();
  void stop_feed();

  LiveDataDescription description_;
  std::optional<FeedEndpoints> endpoints_;
  std::deque<sdk::quant::OHLC> queue_;
  std::shared_ptr<Feed> feed_;
  std::shared_ptr<FeedStats> stats_;
};

}  // namespace qv::engine::quant::data::live
