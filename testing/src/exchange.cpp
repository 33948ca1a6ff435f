/*
 * Plays an exchange's kline streams and kline REST endpoint on a loopback port, with its own
 * io_context and thread. Tests queue scripts, and a connection or REST request takes the next one
 * in order; with no REST script left, rows come from the served table. State shared between the
 * test's thread and the io thread is kept under one mutex, while work on timers and sockets is
 * posted to the io thread. A movable clock lets a test close kline buckets without waiting for
 * them. Stopping cancels the stalled waits, stops the server and joins the thread.
 */
#include "quarvelline/testing/exchange.h"

#include <cctype>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/http_server.h"

namespace qv::testing {

// Open, high, low and close all carry the one price, and the event time is the close time. The
// price is inserted as it stands, between quotes, so it must need no JSON escaping.
std::string kline_frame(const ExchangeKline& k, std::string_view symbol, std::string_view interval) {
  return fmt::format(
      R"({{"e":"kline","E":{0},"s":"{1}","k":{{"t":{2},"T":{3},"s":"{1}","i":"{6}","f":1,"L":2,"o":"{4}","c":"{4}",)"
      R"("h":"{4}","l":"{4}","v":"10","n":5,"x":{5},"q":"1005","V":"4","Q":"402","B":"0"}}}})",
      k.close_time, symbol, k.open_time, k.close_time, k.price, k.closed ? "true" : "false", interval);
}

// The REST form is an array read by position, so the order of the fields is what gives them
// meaning.
std::string kline_row(const ExchangeKline& k) {
  return fmt::format(R"([{0},"{2}","{2}","{2}","{2}","10",{1},"1005",5,"4","402","0"])", k.open_time, k.close_time,
                     k.price);
}

namespace {

// The symbol and interval code of a stream target (/ws/btcusdt@kline_1s), and the code's length.
struct StreamOf {
  std::string symbol;
  std::string interval;
  // Stays 0 for an interval missing from the table in stream_of(), and tick() then sends nothing.
  std::int64_t interval_ms = 0;
};
// For /ws/btcusdt@kline_1s the last slash is at 3 and the marker at 11, which gives BTCUSDT, then
// 1s from seven characters past the marker, and a length of 1000. A target of another shape gives
// empty fields.
StreamOf stream_of(std::string_view target) {
  StreamOf out;
  const auto slash = target.rfind('/');
  const auto at = target.find("@kline_");
  if (slash == std::string_view::npos || at == std::string_view::npos || at < slash) return out;
  // The cast matters: toupper is undefined for a negative char.
  for (char c : target.substr(slash + 1, at - slash - 1)) out.symbol += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.interval = std::string(target.substr(at + 7));
  static const std::map<std::string, std::int64_t, std::less<>> kLengths{
      {"1s", 1'000}, {"1m", 60'000}, {"3m", 180'000}, {"5m", 300'000}, {"15m", 900'000}, {"1h", 3'600'000}};
  if (auto found = kLengths.find(out.interval); found != kLengths.end()) out.interval_ms = found->second;
  return out;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the exchange serves and records. It holds no part of the server or of the io_context
// that runs it: the server and the sessions' tasks hold it, so nothing here holds them back.
struct ExchangeService : net::HttpService, std::enable_shared_from_this<ExchangeService> {
  explicit ExchangeService(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::deque<StreamScript> streams;
  std::deque<RestScript> rests;
  std::vector<ExchangeKline> table;
  std::vector<std::string> stream_targets;
  std::vector<std::string> rest_targets;
  std::size_t open = 0;
  std::list<net::WebSocket> sockets;
  std::list<std::shared_ptr<boost::asio::steady_timer>> stalls;
  std::list<boost::asio::steady_timer*> ticking;  // the waits of the tick streams (on the io thread)
  std::int64_t shift_ms = 0;
  bool stopped = false;

  // Waits on a timer that never expires by itself, so only the cancel posted by stop() ends it.
  // The redirected error makes that cancel an ordinary return instead of an exception.
  boost::asio::awaitable<void> stall() {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex);
      // stop() sets the flag under this lock before it posts the cancel, so a stall either sees
      // the flag here or is in the list when the cancel runs.
      if (stopped) co_return;
      stalls.push_back(timer);
    }
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  // The exchange's clock: the wall clock moved by `shift_ms`.
  std::int64_t now_ms() const {
    // Takes the mutex, which is not recursive, so code already holding it must add the shift
    // itself, as tick() does.
    std::lock_guard lock(mutex);
    return wall_ms() + shift_ms;
  }

  // Sends the closed kline of each bucket as the exchange's clock leaves it, its price stepping
  // with the bucket, until the client goes or the exchange stops. A move of the clock wakes the
  // wait, and the buckets the clock passed are sent at once.
  boost::asio::awaitable<void> tick(net::WebSocket& socket, const StreamOf& stream) {
    if (stream.interval_ms <= 0) co_return;
    boost::asio::steady_timer timer(executor);
    std::list<boost::asio::steady_timer*>::iterator entry;
    std::int64_t end = 0;
    {
      // Registered on the clock it started on: a move after this wakes it.
      std::lock_guard lock(mutex);
      entry = ticking.insert(ticking.end(), &timer);
      // The end of the bucket now running: at 125000 with a length of 60000 this is (2 + 1) *
      // 60000 = 180000. A clock exactly on a boundary belongs to the bucket that starts there.
      end = ((wall_ms() + shift_ms) / stream.interval_ms + 1) * stream.interval_ms;
    }
    // Takes the timer off the list on every way out, since the list holds a plain pointer to a
    // local. Declared after the timer, it is destroyed before it. The exits must not hold the
    // mutex, which it locks.
    struct Leave {
      ExchangeService& service;
      std::list<boost::asio::steady_timer*>::iterator entry;
      ~Leave() {
        std::lock_guard lock(service.mutex);
        service.ticking.erase(entry);
      }
    } leave{*this, entry};
    while (true) {
      // Catches up on the buckets passed: with `end` at 180000 and the clock at 300000, those
      // ending at 180000, 240000 and 300000 go out in a row, and `end` is left at 360000.
      for (std::int64_t now = now_ms(); end <= now; end += stream.interval_ms) {
        const std::int64_t start = end - stream.interval_ms;
        const std::int64_t step = start / stream.interval_ms;
        // The close time is the bucket's last millisecond. The price depends only on the bucket's
        // number, so streams of one interval agree on it: number 9 gives 102.9.
        ExchangeKline k{start, end - 1, true, fmt::format("{}.{}", 100 + step % 7, step % 10)};
        auto sending = socket.send_text(kline_frame(k, stream.symbol, stream.interval));
        if (!co_await std::move(sending)) co_return;
      }
      // The clock is read again here because it may have moved during the sends, when there was no
      // wait to cancel. A negative wait ends at once, and the loop sends what is due.
      timer.expires_after(std::chrono::milliseconds(end - now_ms()));
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (has_stopped()) co_return;
    }
  }

  bool has_stopped() const {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Splits the query without decoding percent escapes. A part without an equals sign is skipped,
  // and the last of a repeated name wins.
  static std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos) out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }

  boost::asio::awaitable<net::ServerReply> handle(net::ServerRequest request) override {
    const std::string target = request.head.target;
    if (request.head.path().starts_with("/ws/")) {
      std::optional<StreamScript> script;
      {
        std::lock_guard lock(mutex);
        stream_targets.push_back(target);
        if (!streams.empty()) {
          // The script is used up by any request under /ws/, even one that is then turned away for
          // not being an upgrade.
          script = std::move(streams.front());
          streams.pop_front();
        }
      }
      if (!script || script->open == StreamScript::Open::refuse || !request.head.is_websocket_upgrade()) {
        co_return net::ServerResponse::text(503, "unavailable");
      }
      if (script->open == StreamScript::Open::stall) {
        co_await stall();
        co_return net::ServerResponse::text(503, "stalled");
      }
      net::WebSocketAccept accept;
      // The session holds the service, so its mutex and lists outlive the session's last step.
      auto self = shared_from_this();
      accept.session = [self, script = std::move(*script), stream = stream_of(target)](net::WebSocket socket) -> boost::asio::awaitable<void> {
        std::list<net::WebSocket>::iterator entry;
        {
          std::lock_guard lock(self->mutex);
          ++self->open;
          entry = self->sockets.insert(self->sockets.end(), socket);
        }
        for (const auto& frame : script.frames) {
          // Called apart from the co_await: g++ 12 destroys such argument temporaries twice.
          auto sending = socket.send_text(frame);
          // A failed send ends only the frames; the script's closing step still runs.
          if (!co_await std::move(sending)) break;
        }
        switch (script.then) {
          // Reads and discards what the client sends until it closes or the read fails.
          case StreamScript::Then::hold:
            while (true) {
              auto message = co_await socket.read();
              if (!message || message->kind == net::WebSocketMessage::Kind::close) break;
            }
            break;
          case StreamScript::Then::close: co_await socket.close(); break;
          case StreamScript::Then::drop: socket.abort(); break;
          case StreamScript::Then::tick: co_await self->tick(socket, stream); break;
        }
        // Done last, so open_streams() counts a session until its closing step is over.
        std::lock_guard lock(self->mutex);
        --self->open;
        self->sockets.erase(entry);
      };
      co_return accept;
    }
    if (request.head.path() == "/api/v3/klines") {
      std::optional<RestScript> script;
      std::vector<ExchangeKline> rows;
      {
        std::lock_guard lock(mutex);
        rest_targets.push_back(target);
        if (!rests.empty()) {
          script = std::move(rests.front());
          rests.pop_front();
        } else {
          // A copy, so the body can be built without the lock while a test replaces the table.
          rows = table;
        }
      }
      if (script) {
        if (script->stall) {
          co_await stall();
          co_return net::ServerResponse::text(503, "stalled");
        }
        co_return net::ServerResponse::json(script->status, script->body);
      }
      const auto query = query_of(target);
      const std::int64_t start = query.contains("startTime") ? std::stoll(query.at("startTime")) : 0;
      const std::optional<std::int64_t> end =
          query.contains("endTime") ? std::optional<std::int64_t>(std::stoll(query.at("endTime"))) : std::nullopt;
      const std::size_t limit = query.contains("limit") ? std::stoul(query.at("limit")) : 500;
      std::string body = "[";
      std::size_t count = 0;
      for (const auto& k : rows) {
        // Both bounds are inclusive and apply to the open time: of rows at 0, 60000 and 120000, a
        // start of 60000 and an end of 120000 keep the last two. Rows keep the table's order, and
        // the limit counts only those kept.
        if (k.open_time < start || (end && k.open_time > *end)) continue;
        if (count == limit) break;
        if (count++ > 0) body += ",";
        body += kline_row(k);
      }
      body += "]";
      co_return net::ServerResponse::json(200, body);
    }
    co_return net::ServerResponse::text(404, "not found");
  }
};

}  // namespace

struct StandInExchange::Impl {
  // Declared first because the service is built from its executor; it is also destroyed last,
  // after the timers the service holds.
  boost::asio::io_context io;
  std::shared_ptr<ExchangeService> state = std::make_shared<ExchangeService>(io.get_executor());
  std::optional<net::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
};

Result<std::unique_ptr<StandInExchange>> StandInExchange::start() {
  auto impl = std::make_shared<Impl>();
  // Port 0 lets the system choose a free port, which is read back once the server is bound.
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto server = net::HttpServer::bind(impl->io.get_executor(), {any}, impl->state);
  if (!server) return std::unexpected(server.error());
  impl->server = *server;
  impl->port = server->local_endpoints().front().port();
  // Spawned before the thread starts: run() on an io_context without work would return at once.
  boost::asio::co_spawn(impl->io, impl->server->run(), boost::asio::detached);
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<StandInExchange>(new StandInExchange(std::move(impl)));
}

StandInExchange::~StandInExchange() { stop(); }

// A second call finds the thread joined and does nothing. It must not be called on the io thread,
// which cannot join itself. The recorded targets can still be read afterwards.
void StandInExchange::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->stopped = true;
  }
  auto impl = impl_;
  // Posted because the timers and the server are used on the io thread. io.stop() comes last and
  // makes run() return even with sessions still waiting.
  boost::asio::post(impl->io, [impl] {
    for (auto& timer : impl->state->stalls) timer->cancel();
    impl->server->stop_now();
    impl->io.stop();
  });
  impl_->thread.join();
}

std::string StandInExchange::stream_base() const { return fmt::format("ws://127.0.0.1:{}", impl_->port); }
std::string StandInExchange::rest_base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void StandInExchange::script_stream(std::vector<StreamScript> connections) {
  std::lock_guard lock(impl_->state->mutex);
  // Adds to the scripts still waiting, whereas serve_klines() replaces the whole table.
  for (auto& c : connections) impl_->state->streams.push_back(std::move(c));
}
void StandInExchange::script_rest(std::vector<RestScript> answers) {
  std::lock_guard lock(impl_->state->mutex);
  for (auto& a : answers) impl_->state->rests.push_back(std::move(a));
}
void StandInExchange::serve_klines(std::vector<ExchangeKline> klines) {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->table = std::move(klines);
}
std::vector<std::string> StandInExchange::stream_targets() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->stream_targets;
}
std::vector<std::string> StandInExchange::rest_targets() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->rest_targets;
}
void StandInExchange::drop_streams() {
  auto impl = impl_;
  boost::asio::post(impl->io, [impl] {
    std::list<net::WebSocket> sockets;
    {
      std::lock_guard lock(impl->state->mutex);
      // Copied so that the sockets are aborted without the lock, which a session needs to remove
      // its own entry. The abort is posted, so streams may still be open when drop_streams()
      // returns.
      sockets = impl->state->sockets;
    }
    for (const auto& socket : sockets) socket.abort();
  });
}

void StandInExchange::shift_clock(std::chrono::milliseconds by) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->state->mutex);
    // Moves add up. The shift is made before the wake is posted, so a woken stream reads the moved
    // clock.
    impl->state->shift_ms += by.count();
  }
  // The tick streams wake on their thread and wait again on the moved clock.
  boost::asio::post(impl->io, [impl] {
    std::lock_guard lock(impl->state->mutex);
    // Cancelling only queues the waiting streams, so none of them asks for the mutex while it is
    // held here.
    for (auto* timer : impl->state->ticking) timer->cancel();
  });
}

// Moves the clock to the next boundary: at 125000 with an interval of 60000 it moves by 55000 to
// 180000, which tick() counts as the end of the bucket. The guard also keeps a zero interval out
// of the division.
void StandInExchange::end_bucket(std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return;
  const std::int64_t now = impl_->state->now_ms();
  const std::int64_t end = (now / interval.count() + 1) * interval.count();
  shift_clock(std::chrono::milliseconds(end - now));
}

// A stream counts once it has fixed its first bucket end. One that registers after a clock move
// starts from the moved clock and does not send the buckets passed before.
std::size_t StandInExchange::ticking_streams() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->ticking.size();
}

std::size_t StandInExchange::open_streams() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->open;
}

}  // namespace qv::testing
