#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/net/tls.h"

namespace qv::engine::quant::data::live {

// The two base addresses of the venue: its WebSocket streams and its REST interface.
struct FeedEndpoints {
  std::string stream_base = "wss://stream.binance.com:9443";
  std::string rest_base = "https://api.binance.com";
};

// How a feed reaches the venue. Sizes from outside are capped: a kline frame is a few hundred
// bytes and a page of 1000 REST rows about 200 KB.
struct FeedSettings {
  FeedEndpoints endpoints;
  std::chrono::milliseconds attempt_deadline{10'000};
  std::chrono::milliseconds request_deadline{30'000};
  std::size_t max_frame_bytes = 64 * 1024;
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  net::TlsSettings tls;
};

// The feed's time: the monotonic timers of its back-off and uptime, and the wall clock that
// says whether a REST row has closed.
struct FeedTime {
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<const Clock> clock;
};

// Counters a test or a status page may read while the feed runs.
struct FeedStats {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> frames_read{0};
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> requests{0};
  // Set while the feed waits for room in a full channel (and reads nothing meanwhile).
  std::atomic<bool> waiting_for_room{false};
  // Set while the feed waits out a reconnect delay.
  std::atomic<bool> backing_off{false};
};

}  // namespace qv::engine::quant::data::live
