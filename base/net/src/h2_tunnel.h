// One HTTP/2 stream opened by an extended CONNECT, seen as a byte stream: what the peer sends in
// the stream's DATA frames is read, what is written goes out in DATA frames. A WebSocket runs over
// it as over a TCP connection. Internal: used by the HTTP/2 session and the WebSocket layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace qv::net::detail {

// The state both sides of a tunnel share, touched only on the connection's strand.
struct H2Tunnel {
  explicit H2Tunnel(boost::asio::any_io_executor ex)
      : executor(ex), read_wake(ex, boost::asio::steady_timer::time_point::max()),
        write_wake(ex, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::any_io_executor executor;  // the connection's strand
  std::string in;                          // received, not read yet
  std::string out;                         // written, not sent yet
  bool peer_ended = false;                 // the peer ended its side (END_STREAM)
  bool ended = false;                      // our side is ended: nothing more is written
  bool closed = false;                     // the stream is gone (reset, or the connection ended)
  bool discard_writes = true;              // while the handshake answer is written: HTTP/2 answered already
  std::size_t out_limit = 256 * 1024;      // a writer waits while this much is unsent
  boost::asio::steady_timer read_wake;     // cancelled when bytes arrive or the stream ends
  boost::asio::steady_timer write_wake;    // cancelled when unsent bytes leave or the stream ends
  // Set by the session: `consumed(n)` opens the peer's window by n read bytes, `flush()` asks
  // for what was written to go out, `reset()` drops the stream.
  std::function<void(std::size_t)> consumed;
  std::function<void()> flush;
  std::function<void()> reset;

  void wake_reader() { read_wake.cancel(); }
  void wake_writer() { write_wake.cancel(); }
  // Ends the stream for both sides; a tunnel whose side was ended in order (after the closing
  // handshake) lets what is still unsent go out first instead of resetting the stream.
  void close() {
    if (closed) return;
    closed = true;
    if (reset && !ended) reset();
    wake_reader();
    wake_writer();
  }
};

// Beast's AsyncStream over a tunnel.
class H2TunnelStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit H2TunnelStream(std::shared_ptr<H2Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  executor_type get_executor() const { return tunnel_->executor; }
  H2Tunnel& tunnel() const { return *tunnel_; }
  bool is_open() const { return !tunnel_->closed; }
  void close() { tunnel_->close(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{tunnel_, buffers}, token, tunnel_->executor);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{tunnel_, buffers}, token, tunnel_->executor);
  }

 private:
  // Each operation first hops through the strand, so it never completes inside its initiation.
  template <class Buffers>
  struct ReadOp {
    std::shared_ptr<H2Tunnel> t;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
      namespace asio = boost::asio;
      if (!started) {
        started = true;
        asio::post(t->executor, std::move(self));
        return;
      }
      if (self.cancelled() != asio::cancellation_type::none) return self.complete(asio::error::operation_aborted, 0);
      if (!t->in.empty()) {
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(t->in));
        t->in.erase(0, n);
        if (t->consumed && !t->closed) t->consumed(n);
        return self.complete({}, n);
      }
      if (asio::buffer_size(buffers) == 0) return self.complete({}, 0);
      if (t->closed) return self.complete(asio::error::connection_reset, 0);
      if (t->peer_ended) return self.complete(asio::error::eof, 0);
      t->read_wake.expires_at(asio::steady_timer::time_point::max());
      t->read_wake.async_wait(std::move(self));
    }
  };

  template <class Buffers>
  struct WriteOp {
    std::shared_ptr<H2Tunnel> t;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
      namespace asio = boost::asio;
      if (!started) {
        started = true;
        asio::post(t->executor, std::move(self));
        return;
      }
      if (self.cancelled() != asio::cancellation_type::none) return self.complete(asio::error::operation_aborted, 0);
      if (t->closed || t->ended) return self.complete(asio::error::broken_pipe, 0);
      const std::size_t size = asio::buffer_size(buffers);
      if (t->discard_writes) return self.complete({}, size);
      if (t->out.size() >= t->out_limit) {
        t->write_wake.expires_at(asio::steady_timer::time_point::max());
        t->write_wake.async_wait(std::move(self));
        return;
      }
      const std::size_t take = std::min(size, t->out_limit - t->out.size());
      const std::size_t old = t->out.size();
      t->out.resize(old + take);
      asio::buffer_copy(asio::buffer(t->out.data() + old, take), buffers, take);
      if (t->flush) t->flush();
      self.complete({}, take);
    }
  };

  std::shared_ptr<H2Tunnel> tunnel_;
};

// Beast closes the stream's "socket" when its timers run out.
inline void beast_close_socket(H2TunnelStream& stream) { stream.close(); }

// Ending a WebSocket over a tunnel ends our side of the stream (END_STREAM once everything
// written has gone out); the peer ends its side in turn.
inline void teardown(boost::beast::role_type, H2TunnelStream& stream, boost::system::error_code& ec) {
  auto& t = stream.tunnel();
  t.ended = true;
  if (t.flush && !t.closed) t.flush();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, H2TunnelStream& stream, Handler&& handler) {
  auto& t = stream.tunnel();
  t.ended = true;
  if (t.flush && !t.closed) t.flush();
  boost::asio::post(t.executor, [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

}  // namespace qv::net::detail
