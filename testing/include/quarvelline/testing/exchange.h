#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::testing {

// One kline as the stand-in exchange serves it; prices and volumes derive from `price`.
struct ExchangeKline {
  std::int64_t open_time = 0;
  std::int64_t close_time = 0;
  bool closed = true;
  std::string price = "100.5";
};

// The venue's stream frame of a kline ({"e":"kline",...,"k":{...}}) and its REST row.
std::string kline_frame(const ExchangeKline& kline, std::string_view symbol = "BTCUSDT", std::string_view interval = "1m");
std::string kline_row(const ExchangeKline& kline);

// What one connection to /ws/<symbol>@kline_<code> gets.
struct StreamScript {
  enum class Open : std::uint8_t { accept, refuse, stall };
  Open open = Open::accept;
  std::vector<std::string> frames{};  // text frames sent once the stream is open
  enum class Then : std::uint8_t {
    hold,   // keep the connection open, reading until the client goes
    close,  // send a close frame
    drop,   // cut the socket without a close frame
    tick,   // follow the exchange's clock: the closed kline of every bucket of the stream's interval as it ends
  };
  Then then = Then::hold;
};

// One scripted answer of /api/v3/klines.
struct RestScript {
  int status = 200;
  std::string body{};
  bool stall = false;  // never answer
};

// Stand-in for the venue's public market data on 127.0.0.1: kline streams and the REST kline
// list, scripted per connection and per request, recording what it was asked. Runs on a
// thread of its own.
class StandInExchange {
 public:
  static Result<std::unique_ptr<StandInExchange>> start();
  ~StandInExchange();
  StandInExchange(const StandInExchange&) = delete;
  StandInExchange& operator=(const StandInExchange&) = delete;

  // ws://127.0.0.1:<port> and http://127.0.0.1:<port>.
  std::string stream_base() const;
  std::string rest_base() const;

  // Scripts of the next stream connections, one per attempt in order (appended to those not
  // used yet). Attempts beyond the scripts are refused with 503.
  void script_stream(std::vector<StreamScript> connections);
  // Answers of the next kline requests, in order; after them requests are answered from the
  // kline table.
  void script_rest(std::vector<RestScript> answers);
  // The klines the REST list serves: rows with startTime <= open <= endTime, up to limit.
  void serve_klines(std::vector<ExchangeKline> klines);

  // Targets of the stream upgrades and of the REST requests, in order of arrival.
  std::vector<std::string> stream_targets() const;
  std::vector<std::string> rest_targets() const;
  // Stream connections open now, and those of them that follow the clock (`tick`).
  std::size_t open_streams() const;
  std::size_t ticking_streams() const;
  // Cuts every open stream connection without a close frame.
  void drop_streams();

  // The clock the `tick` streams follow: the wall clock, moved by `by` (added to earlier moves).
  // A feed moved back by a whole bucket never runs ahead of the wall clock when that bucket is
  // ended early.
  void shift_clock(std::chrono::milliseconds by);
  // Moves that clock on to the end of its current bucket of `interval` at once: each `tick`
  // stream sends the closed klines of the buckets it passes, one after another, and goes on
  // from there.
  void end_bucket(std::chrono::milliseconds interval);

  void stop();

  struct Impl;

 private:
  explicit StandInExchange(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::testing
