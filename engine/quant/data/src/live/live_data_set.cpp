#include "quarvelline/engine/quant/data/live/live_data_set.h"

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "live/binance_feed.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_error.h"

namespace qv::engine::quant::data::live {
namespace {
constexpr log::Target kLog("DATASET");
}

// One running feed task: the receiving end of its channel (none once stopped), and the strand
// and control through which it is stopped.
struct LiveDataSet::Feed {
  Feed(const boost::asio::any_io_executor& executor, CandleReceiver candles)
      : strand(boost::asio::make_strand(executor)), receiver(std::move(candles)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::optional<CandleReceiver> receiver;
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
  // Dropping the receiving end closes the channel for the feed (what it still held is
  // dropped). The control belongs to the task's strand: there the open connection is cut and
  // a reconnect delay ends, so the task stops at its next step.
  feed->receiver.reset();
  boost::asio::post(feed->strand, [control = feed->control] {
    control->stopped = true;
    if (control->socket) control->socket->abort();
    control->wake.notify_one();
  });
}

boost::asio::awaitable<Status<AdapterError>> LiveDataSet::initialize(const TickerCatalog& catalog,
                                                                     LiveServices services) {
  auto ticker = catalog.ticker(description_.ticker);
  if (!ticker) {
    co_return std::unexpected(AdapterError::initialization(
        fmt::format("live source: {}", qv::engine::data::repository::RepositoryError::unknown_ticker(description_.ticker).message())));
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
  auto channel = async::make_channel<sdk::quant::OHLC>(kFeedChannelCapacity);
  if (!channel) co_return std::unexpected(AdapterError::initialization(fmt::format("live source: {}", channel.error().message())));
  auto [sender, receiver] = std::move(*channel);
  auto feed = std::make_shared<Feed>(services.executor, std::move(receiver));
  auto stats = std::make_shared<FeedStats>();
  kLog.info("LiveDataSet: subscribing to {} {} on {}", ticker->symbol, description_.interval.as_str(),
            live_venue_display(description_.venue));
  auto task = std::make_shared<BinanceFeed>(std::move(sender), ticker->symbol, description_.interval, std::move(settings),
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
  if (!feed_ || !feed_->receiver) return;
  while (auto got = feed_->receiver->try_recv()) queue_.push_back(*got);
}

std::optional<sdk::quant::OHLC> LiveDataSet::pop_candle() {
  drain();
  if (queue_.empty()) return std::nullopt;
  sdk::quant::OHLC candle = queue_.front();
  queue_.pop_front();
  return candle;
}

boost::asio::awaitable<Result<bool, AdapterError>> LiveDataSet::next() {
  if (!feed_) co_return std::unexpected(AdapterError::read("the live source is not initialized"));
  auto feed = feed_;
  while (feed->receiver) {
    auto got = feed->receiver->try_recv();
    if (got) {
      queue_.push_back(*got);
      drain();
      co_return true;
    }
    if (got.error().kind() != async::WaitError::Kind::empty) break;
    if (auto woke = co_await feed->receiver->ready(); !woke) break;
  }
  co_return std::unexpected(AdapterError::read("the live feed task is gone"));
}

}  // namespace qv::engine::quant::data::live
