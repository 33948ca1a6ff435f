// A byte stream whatever carries it: a TCP connection, TLS over one, or one stream of an HTTP/2
// connection. A protocol written over it (Beast's WebSocket) is compiled once for every carrier,
// at the price of one virtual call a read or write. For the network code and the stand-in peers:
// it includes Beast.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace qv::net {

// The first pieces of a buffer sequence, empty ones left out. A read or write may move fewer
// bytes than asked, so a longer sequence is served by its first kMost pieces.
template <class Buffer>
class BufferPieces {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t kMost = 16;

  template <class Sequence>
  explicit BufferPieces(const Sequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < kMost; ++it) {
      const Buffer piece(*it);
      if (piece.size() != 0) pieces_[count_++] = piece;
    }
  }

  const Buffer* begin() const { return pieces_.data(); }
  const Buffer* end() const { return pieces_.data() + count_; }

 private:
  std::array<Buffer, kMost> pieces_{};
  std::size_t count_ = 0;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadBuffers = BufferPieces<boost::asio::mutable_buffer>;
  using WriteBuffers = BufferPieces<boost::asio::const_buffer>;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // What carries the bytes. A read or write completes on `on`, the executor of the handler
  // that was erased (its cancellation slot and allocator still come from the handler).
  class Carrier {
   public:
    virtual ~Carrier() = default;
    virtual executor_type executor() = 0;
    virtual void read_some(const ReadBuffers& buffers, executor_type on, IoHandler handler) = 0;
    virtual void write_some(const WriteBuffers& buffers, executor_type on, IoHandler handler) = 0;
    // Ends the connection after a WebSocket's closing handshake, as `role`.
    virtual void teardown(boost::beast::role_type role, executor_type on, TeardownHandler handler) = 0;
    virtual bool is_open() const = 0;
    // The descriptor of the TCP connection underneath; -1 when there is none of its own.
    virtual int native_handle() = 0;
    virtual void close() = 0;
    // Sets or lifts the carrier's own deadline over its reads and writes, if it has one.
    virtual void expires_at(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void expires_never() = 0;
  };

  explicit AnyStream(std::unique_ptr<Carrier> carrier) : carrier_(std::move(carrier)) {}
  static AnyStream over(boost::beast::tcp_stream stream);
  static AnyStream over(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);

  executor_type get_executor() const { return carrier_->executor(); }
  bool is_open() const { return carrier_->is_open(); }
  int native_handle() { return carrier_->native_handle(); }
  void close() { carrier_->close(); }
  void expires_at(std::chrono::steady_clock::time_point deadline) { carrier_->expires_at(deadline); }
  void expires_never() { carrier_->expires_never(); }
  Carrier& carrier() { return *carrier_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Carrier* carrier, const ReadBuffers& pieces) {
          executor_type on = boost::asio::get_associated_executor(handler, carrier->executor());
          carrier->read_some(pieces, std::move(on), IoHandler(std::move(handler)));
        },
        token, carrier_.get(), ReadBuffers(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Carrier* carrier, const WriteBuffers& pieces) {
          executor_type on = boost::asio::get_associated_executor(handler, carrier->executor());
          carrier->write_some(pieces, std::move(on), IoHandler(std::move(handler)));
        },
        token, carrier_.get(), WriteBuffers(buffers));
  }

 private:
  std::unique_ptr<Carrier> carrier_;
};

// Beast's hooks: closing the "socket" when its timers run out, and the WebSocket's teardown.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  AnyStream::executor_type on = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.carrier().teardown(role, std::move(on), AnyStream::TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace qv::net
