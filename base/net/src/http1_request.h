// Reading an HTTP/1.1 request from a connection: its head within the head limit and a minimum
// pace, the framing rules it must meet, the absolute form of its target, and a body read at a
// minimum pace, whole or piece by piece as its handler asks. Internal: used by http_server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "quarvelline/base/net/http_server.h"
#include "read_buffer.h"
#include "transport.h"

namespace qv::net::detail {

// How fast the bytes of a head or a body must arrive: within `grace`, plus a second for every
// `rate` bytes received, of time spent waiting for them (not the time a handler works between
// its reads), and never past the request's own deadline.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  // `rate` in bytes a second; 0: no pace, only the request's deadline.
  Pace(Clock::time_point request_deadline, std::chrono::milliseconds grace, std::size_t rate)
      : request_deadline_(request_deadline), grace_(grace), rate_(rate) {}

  // The deadline of a wait that starts now, with `received` bytes in so far.
  Clock::time_point begin_wait(std::size_t received);
  // The wait begun last has ended.
  void end_wait() { waited_ += Clock::now() - waiting_since_; }

 private:
  Clock::time_point request_deadline_;
  std::chrono::milliseconds grace_;
  std::size_t rate_;
  Clock::duration waited_{};
  Clock::time_point waiting_since_{};
};

// Why a request could not be read, and the answer it gets (if the connection can still take one).
enum class ReadFault : std::uint8_t { none, gone, timeout, head_too_large, body_too_large, malformed };
ReadFault fault_of(const boost::system::error_code& ec);

// The framing rules a request head must meet before its body is read: one Host (HTTP/1.1) that
// is a host, and a Transfer-Encoding, if any, that is exactly "chunked". Anything else could be
// read as a different request by another server on the way, so it is refused with the
// connection. The sentence saying what is wrong, if anything is.
std::optional<std::string_view> framing_fault(const ServerRequestHead& head);

// A target in absolute form (RFC 9112, 3.2.2) turned into the origin form the service reads,
// its authority taking the place of the Host field. The sentence saying what is wrong when the
// target is an address that is not an http address of a host.
std::optional<std::string_view> to_origin_form(ServerRequestHead& head);

// Reads into `into` what the socket holds now, at once and without a turn on the threads, or,
// when it holds nothing yet, waits for the next bytes. The socket must be in non-blocking mode.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(TcpStream& stream,
                                                                                   boost::asio::mutable_buffer into);

// The head of a parsed request, with the connection's addresses.
template <class Body>
ServerRequestHead head_of(const boost::beast::http::request_parser<Body>& parser, const TcpStream& stream) {
  const auto& msg = parser.get();
  ServerRequestHead head;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  head.version = msg.version();
  for (const auto& f : msg) head.headers.add(std::string(f.name_string()), std::string(f.value()));
  boost::system::error_code ec;
  head.local = stream.socket().local_endpoint(ec);
  head.remote = stream.socket().remote_endpoint(ec);
  return head;
}

// Feeds the parser from the stream until the head (or the whole request) is in. The parser
// runs here, inside the connection's task, so a failure it throws is this task's to handle.
// At most `cap` unparsed bytes are held: a head, a chunk line or a trailer must fit in them.
// The head is held to `cap` bytes in all, however its bytes were split into reads; with
// `pace`, what is read (the head, or the body) must also arrive at the pace's rate.
// While the head is incomplete, `gives_way` (if any) is asked before each wait for more of
// it; true ends the read as if the client had gone.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> read_part(TcpStream& stream, ReadBuffer& buffer, Parser& parser,
                                                            bool head_only, std::size_t cap, Pace* pace = nullptr,
                                                            const std::function<bool()>* gives_way = nullptr) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  constexpr std::size_t read_size = 64 * 1024;
  const auto too_large = http::make_error_code(http::error::header_limit);
  std::size_t head_bytes = 0;          // of the head, taken by the parser so far
  std::size_t arrived = buffer.size();  // read for this part, the bytes waiting at its start included
  bool after_line_feed = false;
  for (;;) {
    if (head_only ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
    bool need_more = buffer.size() == 0;
    if (!need_more) {
      boost::system::error_code ec;
      std::size_t used = 0;
      const bool in_head = !parser.is_header_done();
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return too_large;  // a field too long to store
      } catch (const std::bad_alloc&) {
        co_return http::make_error_code(http::error::bad_alloc);
      }
      if (in_head) {
        // A field line folded onto the next (a line feed followed by white space) may be read
        // as two fields by another server on the way; it is refused.
        const auto* bytes = static_cast<const char*>(buffer.data().data());
        for (std::size_t i = 0; i < used; ++i) {
          if (after_line_feed && (bytes[i] == ' ' || bytes[i] == '\t')) {
            co_return http::make_error_code(http::error::bad_value);
          }
          after_line_feed = bytes[i] == '\n';
        }
        head_bytes += used;
        if (head_bytes > cap) co_return too_large;
      }
      buffer.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) {
        need_more = true;
      } else if (ec) {
        co_return ec;
      }
    }
    if (!need_more) continue;
    const std::size_t held = buffer.size() + (parser.is_header_done() ? 0 : head_bytes);
    if (held >= cap) co_return too_large;
    if (!parser.is_header_done() && gives_way != nullptr && (*gives_way)()) {
      co_return http::make_error_code(http::error::end_of_stream);
    }
    if (pace != nullptr) stream.expires_at(pace->begin_wait(head_only ? held : arrived));
    auto [ec, n] = co_await read_some(stream, buffer.prepare(std::min(read_size, cap - held)));
    if (pace != nullptr) pace->end_wait();
    buffer.commit(n);
    arrived += n;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::make_error_code(http::error::end_of_stream);
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return eof_ec;
      continue;
    }
    if (ec) co_return ec;
  }
}

// The body of an HTTP/1.1 request that its handler reads as it arrives. It reads through the
// connection's stream, read buffer and parser, which live in the connection's task for as long
// as the handler runs; detach() is called when the handler returned, and reads fail after it.
class StreamedBody final : public BodyStream {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // The body must arrive at `pace`; only the reads count towards it, not the time the handler
  // spends between them.
  StreamedBody(TcpStream& stream, ReadBuffer& buffer, Parser& parser, std::size_t cap, std::string too_large_text,
               Pace pace)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), cap_(cap), too_large_(std::move(too_large_text)),
        pace_(pace), arrived_(buffer.size()) {}

  boost::asio::awaitable<Result<std::string_view, BodyFault>> read(std::size_t max) override;
  bool finished() const override { return parser_ == nullptr ? finished_ : parser_->is_done(); }
  bool faulted() const { return fault_.has_value(); }
  void detach();

 private:
  Result<std::string_view, BodyFault> fail_with(ReadFault fault);

  TcpStream* stream_;
  ReadBuffer* buffer_;
  Parser* parser_;
  std::size_t cap_;
  std::string too_large_;
  std::string piece_{};
  Pace pace_;
  std::size_t arrived_;
  std::optional<BodyFault> fault_{};
  bool finished_ = false;
};

// Reads until the bytes in `buffer` either are the HTTP/2 preface or cannot begin it; false
// when the connection ended first, or `gives_way` asked it to.
boost::asio::awaitable<bool> read_preface(TcpStream& stream, ReadBuffer& buffer, std::size_t cap,
                                          const std::function<bool()>& gives_way);
bool holds_preface(const ReadBuffer& buffer);

// The lingering close after a refusal: sends FIN so the client sees the end of the answer, then
// reads and drops what it still sends until it closes, the bytes run out or the time does.
boost::asio::awaitable<void> drain(TcpStream& stream, const HttpServerSettings& settings);

}  // namespace qv::net::detail
