// The carriers of an AnyStream: TCP, TLS over TCP, and a stream of an HTTP/2 connection. Each
// carrier's reads and writes are compiled here once, for the one erased handler type. The handler
// is given its executor again by name: the erased executor cannot be asked to post, as the streams
// do when an operation completes at once.

#include "quarvelline/base/net/any_stream.h"

#include <type_traits>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "h2_tunnel.h"
#include "websocket_state.h"

namespace qv::net {
namespace {

// A tunnel has no TCP connection of its own (and no deadline): the HTTP/2 connection's are its.
template <class Stream>
class StreamCarrier final : public AnyStream::Carrier {
 public:
  static constexpr bool kTunnel = std::is_same_v<Stream, detail::H2TunnelStream>;

  explicit StreamCarrier(Stream stream) : stream_(std::move(stream)) {}

  AnyStream::executor_type executor() override { return stream_.get_executor(); }
  void read_some(const AnyStream::ReadBuffers& buffers, AnyStream::executor_type on,
                 AnyStream::IoHandler handler) override {
    stream_.async_read_some(buffers, boost::asio::bind_executor(std::move(on), std::move(handler)));
  }
  void write_some(const AnyStream::WriteBuffers& buffers, AnyStream::executor_type on,
                  AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, boost::asio::bind_executor(std::move(on), std::move(handler)));
  }
  void teardown(boost::beast::role_type role, AnyStream::executor_type on, AnyStream::TeardownHandler handler) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, boost::asio::bind_executor(std::move(on), std::move(handler)));
  }
  bool is_open() const override {
    if constexpr (kTunnel) {
      return stream_.is_open();
    } else {
      return boost::beast::get_lowest_layer(stream_).socket().is_open();
    }
  }
  int native_handle() override {
    if constexpr (kTunnel) {
      return -1;
    } else {
      return boost::beast::get_lowest_layer(stream_).socket().native_handle();
    }
  }
  void close() override { boost::beast::get_lowest_layer(stream_).close(); }
  void expires_at(std::chrono::steady_clock::time_point deadline) override {
    if constexpr (!kTunnel) boost::beast::get_lowest_layer(stream_).expires_at(deadline);
  }
  void expires_never() override {
    if constexpr (!kTunnel) boost::beast::get_lowest_layer(stream_).expires_never();
  }

 private:
  Stream stream_;
};

}  // namespace

AnyStream AnyStream::over(boost::beast::tcp_stream stream) {
  return AnyStream(std::make_unique<StreamCarrier<boost::beast::tcp_stream>>(std::move(stream)));
}

AnyStream AnyStream::over(boost::beast::ssl_stream<boost::beast::tcp_stream> stream) {
  return AnyStream(std::make_unique<StreamCarrier<boost::beast::ssl_stream<boost::beast::tcp_stream>>>(std::move(stream)));
}

namespace detail {

AnyStream tunnel_stream(std::shared_ptr<H2Tunnel> tunnel) {
  return AnyStream(std::make_unique<StreamCarrier<H2TunnelStream>>(H2TunnelStream(std::move(tunnel))));
}

}  // namespace detail
}  // namespace qv::net
