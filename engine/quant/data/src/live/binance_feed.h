#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/channel.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/engine/quant/data/live/feed_settings.h"
#include "quarvelline/engine/quant/data/live/kline_records.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data::live {

// The bounded first-in first-out channel between a feed task and its live source: the feed
// waits for room when the source falls behind, and stops once the source drops its end.
using CandleSender = async::ChannelSender<sdk::quant::OHLC>;
using CandleReceiver = async::ChannelReceiver<sdk::quant::OHLC>;
inline constexpr std::size_t kFeedChannelCapacity = 1024;

// How the owner of a feed stops it at once: the open connection is cut and a reconnect
// delay ends early. Touched only on the feed task's strand.
struct FeedControl {
  bool stopped = false;
  std::optional<net::WebSocket> socket;
  async::WakeSignal wake;  // ends a reconnect delay
};

// The reconnect delay: 2 s at start, doubled after each short-lived or failed attempt up to
// 60 s, back to 2 s once a connection opens; a connection that stayed up a minute or more is
// retried at once.
class Backoff {
 public:
  static constexpr std::chrono::seconds kInitial{2};
  static constexpr std::chrono::seconds kCap{60};

  std::chrono::seconds delay() const { return delay_; }
  void connected() { delay_ = kInitial; }
  // The wait after a failed attempt.
  std::chrono::seconds after_failure();
  // The wait after a connection that stayed up for `uptime`.
  std::chrono::seconds after_connection(std::chrono::steady_clock::duration uptime);

 private:
  std::chrono::seconds delay_ = kInitial;
};

// The feed task of one live source: keeps the venue's kline stream open, forwards every
// closed kline in open-time order without repeats, and fills gaps from the REST kline list.
class BinanceFeed {
 public:
  enum class Flow : std::uint8_t { proceed, stop };

  BinanceFeed(CandleSender sender, std::string symbol, sdk::quant::Interval interval, FeedSettings settings, net::HttpClient http,
              FeedTime time, std::shared_ptr<FeedStats> stats = {}, std::shared_ptr<FeedControl> control = {});

  // Runs until the source stops listening or cancels the task.
  boost::asio::awaitable<void> run();

  std::string stream_url() const;
  boost::asio::awaitable<Flow> forward_kline(Kline kline);
  // Requests klines from `start` (inclusive) up to `end` (inclusive) or the present.
  boost::asio::awaitable<Flow> backfill(std::int64_t start, std::optional<std::int64_t> end);

  std::optional<std::int64_t> last_forwarded_open() const { return last_forwarded_open_; }

 private:
  boost::asio::awaitable<Flow> read_stream(const net::WebSocket& socket);
  boost::asio::awaitable<Flow> handle_text(const std::string& text);

  std::optional<std::int64_t> last_forwarded_open_;
  std::string symbol_;
  sdk::quant::Interval interval_;
  FeedSettings settings_;
  CandleSender sender_;
  net::HttpClient http_;
  FeedTime time_;
  std::shared_ptr<FeedStats> stats_;
  std::shared_ptr<FeedControl> control_;
};

// The HTTP client a feed uses for its back-fill: a deadline on every request and a capped body.
Result<net::HttpClient> make_feed_http_client(const boost::asio::any_io_executor& executor,
                                              const FeedSettings& settings);

}  // namespace qv::engine::quant::data::live
