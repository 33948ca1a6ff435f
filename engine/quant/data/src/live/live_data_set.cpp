#include "quarvelline/engine/quant/data/live/live_data_set.h"

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_error.h"

namespace qv::quant::data::live {
namespace {
constexpr log::Target kLog("DATASET");
}

// One running feed task: its channel, and the strand and signal through which it is cancelled.
struct LiveDataSet::Feed {
  explicit Feed(const boost::asio::any_io_executor& executor)
      : strand(boost::asio::make_strand(executor)),
        channel(std::make_shared<CandleChannel>(strand, kFeedChannelCapacity)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<CandleChannel> channel;
  std::shared_ptr<FeedControl> control = std::make_shared<FeedControl>();
};

LiveDataSet& LiveDataSet::operator=(LiveDataSet&& other) noexcept {
  if (this != &other) {
    stop_feed();
    description_ = other.description_;
    endpoints_ = std::move(other.endpoints_);
    queue_ = std::move(other.queue_);
    feed_ = std::move(other.feed_);
    stats_ = std::move(other.stats_);
  }
  return *this;
}

LiveDataSet::~LiveDataSet() { stop_feed(); }

void LiveDataSet::stop_feed() {
  if (!feed_) return;
  auto feed = std::move(feed_);
  feed->channel->close();
  // The control belongs to the task's strand: there the open connection is cut and a
  // reconnect delay ends, so the task stops at its next step.
  boost::asio::post(feed->strand, [feed] {
    feed->control->stopped = true;
    if (feed->control->socket) feed->control->socket->abort();
    feed->control->sleep.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<Status<AdapterError>> LiveDataSet::initialize(const TickerCatalog& catalog,
                                                                     LiveServices services) {
  auto ticker = catalog.ticker(description_.ticker);
  if (!ticker) {
    co_return std::unexpected(AdapterError::initialization(
        fmt::format("live source: {}", qv::data::RepositoryError::unknown_ticker(description_.ticker).message())));
  }
  if (ticker->market != "binance") {
    co_return std::unexpected(AdapterError::initialization(
        fmt::format("live source: ticker {} is listed on {}, and the {} venue streams only its own market",
                    ticker->symbol, ticker->market, live_venue_display(description_.venue))));
  }
  FeedSettings settings = services.settings;
  if (endpoints_) settings.endpoints = *endpoints_;
  auto http = make_feed_http_client(services.executor, settings);
  if (!http) {
    co_return std::unexpected(AdapterError::initialization(fmt::format("live source: {}", http.error().message())));
  }
  auto feed = std::make_shared<Feed>(services.executor);
  auto stats = std::make_shared<FeedStats>();
  kLog.info("LiveDataSet: subscribing to {} {} on {}", ticker->symbol, description_.interval.as_str(),
            live_venue_display(description_.venue));
  auto task = std::make_shared<BinanceFeed>(feed->channel, ticker->symbol, description_.interval, std::move(settings),
                                            std::move(*http), services.time, stats, feed->control);
  boost::asio::co_spawn(
      feed->strand, [task]() -> boost::asio::awaitable<void> { co_await task->run(); },
      boost::asio::detached);
  // A source initialised twice keeps what it has queued, takes what the old feed already
  // delivered, and stops the old task rather than leaving it running.
  drain();
  stop_feed();
  feed_ = std::move(feed);
  stats_ = std::move(stats);
  co_return Status<AdapterError>{};
}

void LiveDataSet::drain() {
  if (!feed_) return;
  while (true) {
    std::optional<OHLC> got;
    const bool taken = feed_->channel->try_receive([&](boost::system::error_code ec, OHLC candle) {
      if (!ec) got = candle;
    });
    if (!taken || !got) break;
    queue_.push_back(*got);
  }
}

std::optional<OHLC> LiveDataSet::pop_candle() {
  drain();
  if (queue_.empty()) return std::nullopt;
  OHLC candle = queue_.front();
  queue_.pop_front();
  return candle;
}

boost::asio::awaitable<Result<bool, AdapterError>> LiveDataSet::next() {
  if (!feed_) co_return std::unexpected(AdapterError::read("the live source is not initialized"));
  auto feed = feed_;
  auto [ec, candle] = co_await feed->channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(AdapterError::read("the live feed task is gone"));
  queue_.push_back(candle);
  drain();
  co_return true;
}

}  // namespace qv::quant::data::live
