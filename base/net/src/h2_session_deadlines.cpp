// The streams' deadlines of an HTTP/2 session: a request must arrive whole, its head and body
// each at its pace, and its answer must be taken, within the request time. One timer of the
// connection watches them all, woken at the earliest.

#include <algorithm>
#include <chrono>

#include "h2_session_state.h"

namespace qv::net::detail::h2 {

// A request must arrive whole, its head and body each at its pace, and its answer must be taken,
// within the request time.
void Session::arm_deadline(Stream& s) {
  s.due = std::chrono::steady_clock::now() + settings_.request_timeout;
  expect_by(deadline_of(s));
}

std::chrono::steady_clock::time_point Session::pace_deadline(const Stream& s) const {
  const bool head = s.paced == Stream::Paced::head;
  const std::size_t rate = head ? settings_.min_head_rate : settings_.min_body_rate;
  if (s.paced == Stream::Paced::none || rate == 0) return std::chrono::steady_clock::time_point::max();
  const std::size_t bytes = head ? s.head_bytes : s.body_bytes;
  return s.paced_since + (head ? settings_.head_grace : settings_.body_grace) + std::chrono::milliseconds(bytes * 1000 / rate);
}

// A stream's handler has its own time, not the client's; a stream that carries a WebSocket is
// the WebSocket's to end.
std::chrono::steady_clock::time_point Session::deadline_of(const Stream& s) const {
  if (s.expired || s.tunnel || (s.dispatched && !s.answered)) return std::chrono::steady_clock::time_point::max();
  return std::min(s.due, pace_deadline(s));
}

void Session::expect_by(std::chrono::steady_clock::time_point when) {
  if (closed_ || when >= sweep_at_) return;
  sweep_at_ = when;
  sweep_timer_.expires_at(when);
  sweep_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->sweep();
  });
}

// The earliest deadline came: the streams whose time ran out are ended (the pace is looked at
// only now, so the bytes that arrive cost nothing each), and the timer waits for the next one.
void Session::sweep() {
  sweep_at_ = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& [id, s] : streams_) {
    const auto deadline = deadline_of(*s);
    if (deadline <= now) {
      expire(*s, now);
    } else {
      next = std::min(next, deadline);
    }
  }
  if (next != std::chrono::steady_clock::time_point::max()) expect_by(next);
}

void Session::expire(Stream& s, std::chrono::steady_clock::time_point now) {
  s.expired = true;
  if (now < s.due && s.paced == Stream::Paced::head) {
    // A header block that stalls holds the whole connection: nothing else may come until it ends.
    if (!going_away_) {
      going_away_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  } else {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  }
  flush();
}

void Session::pace_body(Stream& s) {
  s.paced = Stream::Paced::body;
  s.paced_since = std::chrono::steady_clock::now();
  s.body_bytes = 0;
  expect_by(deadline_of(s));
}

}  // namespace qv::net::detail::h2
