/*
 * Reads a venue's kline stream in a coroutine loop, converts the closed klines to candles and
 * pushes them into a bounded channel. Stream frames and REST pages both end in forward_kline, and
 * last_forwarded_open_ is the mark they share: it drops repeats, reveals gaps and tells a
 * reconnect where to resume. Flow::stop travels up from a closed channel and ends run(), whereas
 * network and decoding failures give Flow::proceed, so the feed carries on.
 */
#include "live/binance_feed.h"

#include <algorithm>
#include <cctype>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/log.h"

namespace qv::engine::quant::data::live {
namespace {

constexpr log::Target kLog("DATASET");
// Sent as the page size and also compared with the row count to recognise the last page, so it
// must not exceed what the venue returns at once.
constexpr std::size_t kPageLimit = 1000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Clears a flag when the scope ends, however it ends.
struct FlagScope {
  // A null flag makes the scope a no-op; otherwise the flag must outlive the scope.
  explicit FlagScope(std::atomic<bool>* flag) : flag_(flag) {
    if (flag_) flag_->store(true);
  }
  ~FlagScope() {
    if (flag_) flag_->store(false);
  }
  // A copy would clear the flag as soon as the first of the two scopes ended.
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;
  std::atomic<bool>* flag_;
};

}  // namespace

// Returns the delay held before doubling, so failures in a row wait 2, 4, 8, 16, 32, 60 and then
// 60 seconds.
std::chrono::seconds Backoff::after_failure() {
  const auto wait = delay_;
  delay_ = std::min(delay_ * 2, kCap);
  return wait;
}

std::chrono::seconds Backoff::after_connection(std::chrono::steady_clock::duration uptime) {
  // Uptime is cut to whole seconds: 59.9 s counts as 59 and still waits, 60 s reconnects with no
  // wait.
  if (std::chrono::floor<std::chrono::seconds>(uptime).count() > 59) {
    delay_ = kInitial;
    return std::chrono::seconds{0};
  }
  return after_failure();
}

Result<net::HttpClient> make_feed_http_client(const boost::asio::any_io_executor& executor,
                                              const FeedSettings& settings) {
  net::HttpClientSettings http;
  http.timeout = settings.request_deadline;
  http.max_body_bytes = settings.max_body_bytes;
  http.tls = settings.tls;
  http.log_target = std::string(kLog.name());
  return net::HttpClient::create(executor, std::move(http));
}

// Absent stats or control are replaced by fresh objects, so the methods use both pointers without
// a null check.
BinanceFeed::BinanceFeed(CandleSender sender, std::string symbol, sdk::quant::Interval interval, FeedSettings settings,
                         net::HttpClient http, FeedTime time, std::shared_ptr<FeedStats> stats,
                         std::shared_ptr<FeedControl> control)
    : symbol_(std::move(symbol)),
      interval_(interval),
      settings_(std::move(settings)),
      sender_(std::move(sender)),
      http_(std::move(http)),
      time_(std::move(time)),
      stats_(stats ? std::move(stats) : std::make_shared<FeedStats>()),
      control_(control ? std::move(control) : std::make_shared<FeedControl>()) {}

// Only the symbol is lowered; the interval code keeps its case. BTCUSDT with one-month klines ends
// in /ws/btcusdt@kline_1M.
std::string BinanceFeed::stream_url() const {
  return fmt::format("{}/ws/{}@kline_{}", settings_.endpoints.stream_base, lower(symbol_),
                     venue_interval_code(interval_));
}

boost::asio::awaitable<BinanceFeed::Flow> BinanceFeed::forward_kline(Kline kline) {
  // Stream and backfill can deliver the same kline, so anything at or before the mark is dropped
  // here.
  if (last_forwarded_open_ && *last_forwarded_open_ >= kline.open_time) co_return Flow::proceed;
  // Saved now because the kline is moved from on the next line.
  const std::int64_t open_time = kline.open_time;
  auto candle = kline_to_ohlc(std::move(kline));
  // The mark stays put for an undecodable kline, so the next one from the stream shows a gap and
  // has it requested over REST.
  if (!candle) {
    kLog.error("{}: a kline could not be decoded: {}", symbol_, candle.error().message());
    co_return Flow::proceed;
  }
  // Tries a copy first, which keeps the candle for the waiting send below and raises the flag only
  // when the channel is really full.
  if (auto sent = sender_.try_send(sdk::quant::OHLC(*candle)); !sent) {
    if (sent.error().is_closed()) co_return Flow::stop;
    FlagScope waiting(&stats_->waiting_for_room);
    if (auto waited = co_await sender_.send(*candle); !waited) co_return Flow::stop;
  }
  stats_->forwarded.fetch_add(1);
  // The mark moves only once the channel has taken the candle.
  last_forwarded_open_ = open_time;
  co_return Flow::proceed;
}

// Fetches page after page and forwards the closed rows. A failure ends the backfill but still
// returns proceed; rows already forwarded stay forwarded.
boost::asio::awaitable<BinanceFeed::Flow> BinanceFeed::backfill(std::int64_t start, std::optional<std::int64_t> end) {
  std::int64_t page_start = start;
  while (true) {
    std::string url = fmt::format("{}/api/v3/klines?symbol={}&interval={}&startTime={}&limit={}",
                                  settings_.endpoints.rest_base, symbol_, venue_interval_code(interval_), page_start,
                                  kPageLimit);
    if (end) url += fmt::format("&endTime={}", *end);
    stats_->requests.fetch_add(1);
    // Coroutine calls are made apart from their co_await throughout: g++ 12 destroys the
    // argument temporaries of a call inside a co_await expression twice.
    auto requesting = http_.get(std::move(url));
    auto answer = co_await std::move(requesting);
    std::optional<std::string> failure;
    std::vector<Kline> rows;
    if (!answer) {
      failure = answer.error().kind() == net::NetError::Kind::body ||
                        answer.error().kind() == net::NetError::Kind::too_large
                    ? fmt::format("klines response could not be read: {}", answer.error().message())
                    : fmt::format("klines request failed: {}", answer.error().message());
    } else if (answer->status < 200 || answer->status > 299) {
      std::string reason(net::status_reason(answer->status));
      if (reason.empty()) reason = answer->reason;
      failure = fmt::format("klines request answered {} {}", answer->status, reason);
    } else {
      auto read = read_rest_klines(answer->body);
      if (!read) {
        failure = fmt::format("klines response could not be read: {}", read.error().message());
      } else {
        rows = std::move(*read);
      }
    }
    if (failure) {
      kLog.warn("{}: backfill failed, the gap stands: {}", symbol_, AdapterError::read(*failure).message());
      co_return Flow::proceed;
    }
    const std::int64_t now_ms = time_.clock->now_utc().time_since_epoch().count();
    const std::size_t count = rows.size();
    std::optional<std::int64_t> last_closed;
    for (auto& row : rows) {
      // A kline whose close time has not passed is still forming, so its values may change. It is
      // skipped and does not advance the paging.
      if (row.close_time >= now_ms) continue;
      last_closed = row.open_time;
      auto forwarding = forward_kline(std::move(row));
      if (co_await std::move(forwarding) == Flow::stop) co_return Flow::stop;
    }
    // A short page is the last one. A full page without a closed row also ends the loop, since the
    // start could not advance and the same request would repeat.
    if (count < kPageLimit || !last_closed) co_return Flow::proceed;
    // The start is inclusive, so one past the last closed open time avoids fetching that row
    // again.
    page_start = *last_closed + 1;
  }
}

boost::asio::awaitable<BinanceFeed::Flow> BinanceFeed::handle_text(const std::string& text) {
  auto frame = read_stream_frame(text);
  if (!frame) {
    kLog.warn("{}: a kline frame could not be read: {}", symbol_, frame.error().message());
    co_return Flow::proceed;
  }
  // The stream also sends updates of the kline in progress; only its final state goes on.
  if (!frame->closed) co_return Flow::proceed;
  const std::int64_t open_time = frame->kline.open_time;
  // Repeats must leave before the gap test. Without a mark, as at the first kline, there is
  // nothing to measure a gap from.
  if (last_forwarded_open_ && open_time <= *last_forwarded_open_) co_return Flow::proceed;
  if (last_forwarded_open_) {
    const std::int64_t expected = interval_.bucketing().next_start(*last_forwarded_open_);
    // With hourly klines, a mark at 0 and a new open at 10800000, the expected open is 3600000 and
    // the backfill asks for 3600000 to 10799999, which leaves out the kline in hand.
    if (open_time > expected) {
      kLog.warn("{}: gap in the kline stream: expected open {} next, got {}; backfilling", symbol_, expected,
                open_time);
      // The gap must be filled before this kline is forwarded: once the mark has passed them,
      // forward_kline would drop the older rows.
      if (co_await backfill(expected, open_time - 1) == Flow::stop) co_return Flow::stop;
    }
  }
  auto forwarding = forward_kline(std::move(frame->kline));
  co_return co_await std::move(forwarding);
}

// A closed or failed stream returns proceed, which makes run() reconnect; stop comes only from
// handle_text.
boost::asio::awaitable<BinanceFeed::Flow> BinanceFeed::read_stream(const net::WebSocket& socket) {
  while (true) {
    auto message = co_await socket.read();
    if (!message) {
      if (message.error().kind() == net::NetError::Kind::closed) {
        kLog.info("{}: the venue closed the kline stream", symbol_);
      } else {
        kLog.warn("{}: the kline stream failed: {}", symbol_, message.error().message());
      }
      co_return Flow::proceed;
    }
    stats_->frames_read.fetch_add(1);
    switch (message->kind) {
      case net::WebSocketMessage::Kind::close:
        kLog.info("{}: the venue closed the kline stream", symbol_);
        co_return Flow::proceed;
      case net::WebSocketMessage::Kind::text:
        if (co_await handle_text(message->data) == Flow::stop) co_return Flow::stop;
        break;
      case net::WebSocketMessage::Kind::binary: break;
    }
  }
}

boost::asio::awaitable<void> BinanceFeed::run() {
  const auto executor = co_await boost::asio::this_coro::executor;
  Backoff backoff;
  while (true) {
    std::chrono::seconds wait{0};
    // Built anew in each round because connect takes it by move.
    net::WebSocketSettings ws;
    ws.handshake_timeout = settings_.attempt_deadline;
    ws.limits.max_message_bytes = settings_.max_frame_bytes;
    ws.tls = settings_.tls;
    auto connecting = net::WebSocket::connect(executor, stream_url(), std::move(ws));
    auto socket = co_await std::move(connecting);
    // The owner has no socket to cut while connecting, so a stop made in that time is noticed
    // here.
    if (control_->stopped) {
      if (socket) socket->abort();
      co_return;
    }
    if (!socket) {
      if (socket.error().kind() == net::NetError::Kind::timeout) {
        kLog.warn("{}: the kline stream did not answer in time", symbol_);
      } else {
        kLog.warn("{}: the kline stream could not be opened: {}", symbol_, socket.error().message());
      }
      wait = backoff.after_failure();
    } else {
      backoff.connected();
      stats_->connections.fetch_add(1);
      // Klines missed while disconnected are fetched before the stream is read, which keeps the
      // order. The first connection has no mark and so requests no history.
      if (last_forwarded_open_) {
        const std::int64_t from = interval_.bucketing().next_start(*last_forwarded_open_);
        if (co_await backfill(from, std::nullopt) == Flow::stop) co_return;
      }
      // Taken after the backfill, so its duration does not count as uptime.
      const auto ready = time_.timers->now();
      // Shared with the owner only while the stream is read, so that a stop can cut a pending
      // read.
      control_->socket = *socket;
      const Flow flow = co_await read_stream(*socket);
      control_->socket.reset();
      socket->abort();
      if (flow == Flow::stop || control_->stopped) co_return;
      // connected() has reset the delay, so a short connection waits 2 s here and a failed attempt
      // after it waits 4 s.
      wait = backoff.after_connection(time_.timers->now() - ready);
    }
    // A stream that ended by itself says nothing about the receiver, so this is checked before
    // another connection is planned.
    if (sender_.is_closed() || control_->stopped) co_return;
    if (wait.count() > 0) {
      FlagScope backing_off(&stats_->backing_off);
      // Only the delay ends at the owner's stop; a stop during a connection cuts the socket
      // instead.
      auto slept = co_await async::select_biased(control_->wake.wait(), time_.timers->sleep_for(wait));
      // Index 0 is the wake signal, index 1 the timer; a cancelled timer also ends the feed.
      if (control_->stopped || slept.index() == 0) co_return;
      if (const auto& done = std::get<1>(slept); !done && done.error().is_cancelled()) co_return;
    }
    // The receiver may have gone during the delay.
    if (sender_.is_closed()) co_return;
  }
}

}  // namespace qv::engine::quant::data::live
