// HTTP/2 without TLS over nghttp2: one session per connection, run on the connection's strand.
// The reading loop feeds nghttp2 what arrives, a writing task sends what nghttp2 has to send,
// and each request runs as a task of its own, so the streams of one connection are served side
// by side. An extended CONNECT for "websocket" becomes a tunnel the WebSocket layer runs over.

#include "h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "h2_session_state.h"
#include "quarvelline/base/wipe.h"

namespace qv::net::detail {
namespace h2 {
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bytes gathered from nghttp2 before they are written out in one go.
constexpr std::size_t write_batch = 256 * 1024;
// Bytes read from the connection at a time: a frame of the largest size HTTP/2 starts with
// (every connection holds this buffer for its life, so it stays small).
constexpr std::size_t read_size = 16 * 1024 + 9;
// Per-stream and connection receive windows: an upload of a few MiB needs few window updates.
constexpr std::int32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 1024 * 1024;

// The GOAWAY code for a peer nghttp2 gave up on: a flood, or a bound it would have the server
// pass, is excessive load (ENHANCE_YOUR_CALM); anything else breaks the protocol.
std::uint32_t goaway_code(ssize_t failure) {
  switch (failure) {
    case NGHTTP2_ERR_CALLBACK_FAILURE:        // a header block far past the limit (a compression bomb)
    case NGHTTP2_ERR_FLOODED:                 // acknowledgements the peer does not read
    case NGHTTP2_ERR_TOO_MANY_SETTINGS:       // a SETTINGS frame of more entries than allowed
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:  // a header block in more pieces than allowed
      return NGHTTP2_ENHANCE_YOUR_CALM;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

}  // namespace

void Session::count_reset() {
  const auto now = std::chrono::steady_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - resets_topped_).count();
  if (seconds > 0) {
    resets_left_ = std::min<std::uint64_t>(reset_burst, resets_left_ + static_cast<std::uint64_t>(seconds) * reset_rate);
    resets_topped_ += std::chrono::seconds(seconds);
  }
  if (resets_left_ > 0) {
    --resets_left_;
    return;
  }
  if (going_away_) return;
  going_away_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

bool Session::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open as the service takes what arrived, so a tunnel's reader that falls behind
  // holds the peer back instead of filling memory.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 5> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.h2_max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(settings_.max_header_bytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size()) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
  return true;
}

asio::awaitable<void> Session::run(std::string received) {
  auto self = shared_from_this();
  stream_.expires_never();
  link_.publish_stream(&stream_);
  link_.publish_graceful([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->begin_graceful();
  });
  boost::system::error_code unknown_address;
  local_ = stream_.socket().local_endpoint(unknown_address);
  remote_ = stream_.socket().remote_endpoint(unknown_address);
  if (!open()) {
    link_.publish_graceful({});
    link_.publish_stream(nullptr);
    close_socket();
    co_return;
  }
  if (link_.stopping->load()) begin_graceful();
  asio::co_spawn(strand_, write_loop(self), asio::detached);
  watch_idle();
  feed(received.data(), received.size());
  if (settings_.inspect_read_buffer) settings_.inspect_read_buffer(received);
  std::vector<char> buffer(read_size);
  boost::system::error_code read_error;
  while (!closed_ && !link_.hard->load()) {
    auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      read_error = ec;
      break;
    }
    if (finishing_ || fatal_) {
      // Our side is over: what still comes is dropped, unread (and wiped: it may be a secret).
      wipe_bytes(buffer.data(), n);
      continue;
    }
    feed(buffer.data(), n);
    if (settings_.inspect_read_buffer) settings_.inspect_read_buffer(std::string_view(buffer.data(), buffer.size()));
  }
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (read_error == asio::error::eof && !finishing_ && !link_.hard->load()) {
    // The peer ended its side: tunnels end with it, and the answers still being made are sent
    // before the connection closes (each write within the request time).
    for (auto& [id, s] : streams_) {
      if (s->tunnel) s->tunnel->close();
    }
    flush();
    while (!writer_done_ && (!handlers_.empty() || !writer_idle_ || nghttp2_session_want_write(session_) != 0)) {
      done_wake_.expires_at(asio::steady_timer::time_point::max());
      awaiting_done_ = true;
      co_await done_wake_.async_wait(use_tuple);
      awaiting_done_ = false;
      if (link_.hard->load() || cancellation.cancelled() != asio::cancellation_type::none) break;
    }
  }

  // The connection is over: streams and tunnels end with it, the writer stops.
  closed_ = true;
  for (auto& [id, s] : streams_) {
    if (s->tunnel) {
      s->tunnel->consumed = nullptr;
      s->tunnel->flush = nullptr;
      s->tunnel->reset = nullptr;
      s->tunnel->close();
    }
  }
  for (auto& [id, s] : streams_) release(s->answer.size() - s->answer_sent);
  streams_.clear();
  idle_timer_.cancel();
  linger_timer_.cancel();
  sweep_timer_.cancel();
  write_wake_.cancel();
  close_socket();
  link_.publish_stream(nullptr);
  link_.publish_graceful({});
  // Wait for the writer and for the requests still being answered (their answers are dropped).
  // A hard stop cancels this wait, and the handlers with it.
  auto cancel_handlers = [this] {
    for (auto& [n, signal] : handlers_) signal->emit(asio::cancellation_type::terminal);
  };
  if (link_.hard->load()) cancel_handlers();
  while (!writer_done_ || !handlers_.empty()) {
    done_wake_.expires_at(asio::steady_timer::time_point::max());
    awaiting_done_ = true;
    co_await done_wake_.async_wait(use_tuple);
    awaiting_done_ = false;
    if (link_.hard->load() || cancellation.cancelled() != asio::cancellation_type::none) {
      cancel_handlers();
      break;
    }
  }
}

void Session::feed(char* data, std::size_t size) {
  if (closed_ || size == 0) return;
  spent_secret_ = false;
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  if (spent_secret_) wipe_bytes(data, size);
  if (std::exchange(room_opened_, false)) pump();
  if (rv < 0) {
    // A peer nghttp2 gave up on (a bad preface, a flood, a header block over the bound): the
    // GOAWAY it queued, if any, goes out and the connection ends.
    if (!going_away_) {
      going_away_ = true;
      nghttp2_session_terminate_session(session_, goaway_code(rv));
    }
    fatal_ = true;
  }
  flush();
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
  while (!self->closed_) {
    while (self->out_.size() < write_batch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->fatal_ = true;
        break;
      }
      if (n == 0) break;
      self->out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (std::exchange(self->room_opened_, false)) self->pump();
    self->writer_idle_ = self->out_.empty();
    if (self->out_.empty()) {
      self->wake_done();
      self->finish_if_done();
      self->write_wake_.expires_at(asio::steady_timer::time_point::max());
      self->writer_waiting_ = true;
      co_await self->write_wake_.async_wait(use_tuple);
      self->writer_waiting_ = false;
      continue;
    }
    // The peer must take what we send within the request time; one that stops reading is dropped.
    self->write_timer_.expires_after(self->settings_.request_timeout);
    self->write_timer_.async_wait([weak = std::weak_ptr<Session>(self)](const boost::system::error_code& ec) {
      if (auto s = weak.lock(); s && !ec) s->close_socket();
    });
    auto [ec, n] = co_await asio::async_write(self->stream_.socket(), asio::buffer(self->out_), use_tuple);
    (void)n;
    self->write_timer_.cancel();
    self->out_.clear();
    if (ec) {
      self->close_socket();
      break;
    }
  }
  self->writer_done_ = true;
  self->wake_done();
}

// Nothing left to read or write (GOAWAY sent and every stream done, or a fatal fault): our side
// is shut, and the peer's end, or the linger time, ends the connection.
void Session::finish_if_done() {
  if (closed_ || finishing_) return;
  const bool done = fatal_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
  if (!done) return;
  finishing_ = true;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger_timer_.expires_after(settings_.linger_timeout);
  linger_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& wec) {
    if (auto s = weak.lock(); s && !wec) s->close_socket();
  });
}

void Session::begin_graceful() {
  if (closed_ || going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

void Session::note_idle() {
  const bool waiting = busy_ == 0 && known_handlers_ == 0;
  if (closed_ || waiting == noted_waiting_) return;
  noted_waiting_ = waiting;
  if (link_.set_waiting) link_.set_waiting(waiting);
}

// A connection with no stream open for the idle time ends with GOAWAY.
void Session::watch_idle() {
  if (closed_) return;
  note_idle();
  if (!streams_.empty() || !handlers_.empty()) return disarm_idle();
  idle_armed_ = true;
  idle_timer_.expires_after(settings_.idle_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed_) return;
    s->idle_armed_ = false;
    if (!s->streams_.empty() || !s->handlers_.empty()) return;
    s->begin_graceful();
  });
}

}  // namespace h2

boost::asio::awaitable<void> serve_h2(TcpStream stream, std::string received, H2ServerLink link) {
  try {
    auto session = std::make_shared<h2::Session>(std::move(stream), std::move(link));
    co_await session->run(std::move(received));
  } catch (...) {
    // A failure of this connection alone (or the hard stop): it ends.
  }
}

}  // namespace qv::net::detail
