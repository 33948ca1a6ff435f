// Beast's stream operations of a WebSocket, compiled once over the erased stream that plain TCP,
// TLS and HTTP/2 streams all become.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "websocket_state.h"

namespace qv::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Kind = NetError::Kind;
// Completes with the error code as a value instead of throwing, so the callers below can unpack it
// and branch on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Room a connection may keep between messages: two 128 KiB read steps. read_on gives back a buffer
// that has grown past it.
constexpr std::size_t kKeptReadRoom = 256 * 1024;

// Turns the setting 0, which means no limit, into the largest size, so read_on can compare and
// subtract without a special case.
std::size_t state_message_max(const WsState& state) {
  return state.limits.max_message_bytes == 0 ? std::numeric_limits<std::size_t>::max() : state.limits.max_message_bytes;
}

// What one message took from its connection's shared budget, given back however its read ends.
class BudgetHold {
 public:
  // The budget is taken in whole steps, so a message read 128 KiB at a time does not go to the
  // shared budget at each read.
  static constexpr std::size_t kStep = 1024 * 1024;

  explicit BudgetHold(std::shared_ptr<MessageBudget> budget) : budget_(std::move(budget)) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }

  // Makes room for a message that may hold `bytes`; false when the budget is spent.
  bool cover(std::size_t bytes) {
    // Without a budget everything fits, and the first kOwnBytes of a message are not charged.
    if (!budget_ || bytes <= MessageBudget::kOwnBytes) return true;
    const std::size_t beyond = bytes - MessageBudget::kOwnBytes;
    // Rounds up to whole steps: 1 byte beyond the free part wants 1 MiB, and 1 MiB plus 1 byte
    // wants 2 MiB. With 1 MiB already taken, the second case asks the budget only for the missing
    // 1 MiB.
    const std::size_t want = (beyond + kStep - 1) / kStep * kStep;
    if (want <= taken_) return true;
    // A refusal leaves taken_ as it was, so release() returns exactly what was granted.
    if (!budget_->take(want - taken_)) return false;
    taken_ = want;
    return true;
  }
  void release() {
    if (budget_ && taken_ != 0) budget_->give_back(taken_);
    // Zeroed so that an early release() followed by the destructor gives the room back once.
    taken_ = 0;
  }

 private:
  std::shared_ptr<MessageBudget> budget_;
  std::size_t taken_ = 0;
};

}  // namespace

void configure(WsState& state, Ws& ws) {
  ws.read_message_max(state.limits.max_message_bytes);
  // Each message goes out as one frame, whatever its size.
  ws.auto_fragment(false);
  websocket::stream_base::timeout opt{};
  // Beast applies this one timeout to the closing handshake too. handshake_on calls configure
  // after the opening handshake is done, so there it bounds the close.
  opt.handshake_timeout = state.limits.close_timeout;
  if (state.limits.idle_timeout) {
    opt.idle_timeout = *state.limits.idle_timeout;
    // Beast pings a quiet peer before the idle timeout runs out, so a live peer with nothing to
    // say is kept and one that no longer answers is dropped.
    opt.keep_alive_pings = true;
  } else {
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
  }
  ws.set_option(opt);
  if (state.limits.on_pong) {
    // The callback owns a copy of on_pong. Beast calls it from within a read, so a pong is noticed
    // only while a read is under way.
    ws.control_callback([on_pong = state.limits.on_pong](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
  }
}

// Reads one message into the state's buffer and returns it. A completed close comes back as a
// message of kind close, and every other failure drops the connection. Holding self by value keeps
// the state alive while the coroutine is suspended.
asio::awaitable<Result<WebSocketMessage, NetError>> read_on(std::shared_ptr<WsState> self, Ws& ws, Gate gate) {
  // A message is read a frame's worth at a time, so a frame can be held to its own limit: the
  // stream checks every frame header against the message limit, which is set before each read
  // to what the message may still grow by in one frame.
  constexpr std::size_t read_step = 128 * 1024;
  const std::size_t message_max = state_message_max(*self);
  std::size_t delivered = 0;  // of this message
  BudgetHold hold(self->limits.budget);
  boost::system::error_code ec;
  bool over_budget = false;
  do {
    // Room is asked for before the read, for what has arrived plus one full step, so no byte is
    // buffered that the budget has not covered.
    if (!hold.cover(delivered + read_step)) {
      over_budget = true;
      break;
    }
    // At least 1, since Beast reads a message limit of 0 as no limit, which is what 0 delivered
    // plus 0 room would set.
    const std::size_t frame_room = std::max<std::size_t>(self->limits.max_frame_bytes, 1);
    // The first test keeps the subtraction from wrapping, and the second keeps delivered +
    // frame_room from overflowing. With 1 MiB frames and a 4 MiB message limit, the limit starts
    // at 1 MiB, and once 3 MiB have arrived it is the full 4 MiB.
    const bool last_room = delivered >= message_max || frame_room >= message_max - delivered;
    ws.read_message_max(last_room ? message_max : delivered + frame_room);
    auto [rec, n] = co_await ws.async_read_some(self->read_buffer, read_step,
                                                cancelled_by(gate.get(), use_tuple));
    ec = rec;
    delivered += n;
  } while (!ec && !ws.is_message_done());
  if (over_budget) {
    // The message is dropped before the closing handshake, which may take the close timeout.
    self->read_buffer.consume(self->read_buffer.size());
    self->read_buffer.shrink_to_fit();
    // Given back once the memory is freed and before the close, so other connections can use the
    // room while this one waits for its peer.
    hold.release();
    (void)co_await WsState::write(self, WsState::Op::close, "the server holds as many incoming messages as it allows",
                                  static_cast<std::uint16_t>(websocket::close_code::try_again_later), gate);
    // The result of the close is ignored: the connection is given up whether or not the peer
    // answered.
    self->drop();
    co_return std::unexpected(NetError(Kind::too_large, "the peer sent a WebSocket message while the server's budget "
                                                        "for messages being read was spent"));
  }
  if (ec == websocket::error::closed) {
    self->open = false;
    self->stop_watch();
    WebSocketMessage close;
    close.kind = WebSocketMessage::Kind::close;
    // 1005 is the code RFC 6455 reserves for a close frame that carried no code.
    close.close_code = ws.reason().code == websocket::close_code::none ? std::uint16_t{1005}
                                                                       : static_cast<std::uint16_t>(ws.reason().code);
    close.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    co_return close;
  }
  // This includes a message or frame over its limit, which Beast reports as an error of the read.
  if (ec) {
    auto error = self->io_error("read", ec);
    self->drop();
    co_return std::unexpected(std::move(error));
  }
  WebSocketMessage message;
  message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
  // The text is gathered piece by piece, each piece let go once copied, so a large message is
  // held once, not twice.
  message.data.reserve(self->read_buffer.size());
  while (self->read_buffer.size() != 0) {
    std::size_t taken = 0;  // the first piece that holds any byte
    // Fetched anew each round, because consume() invalidates the buffers handed out before it.
    const auto pieces = self->read_buffer.data();
    for (const auto piece : beast::buffers_range_ref(pieces)) {
      message.data.append(static_cast<const char*>(piece.data()), piece.size());
      taken += piece.size();
      if (taken != 0) break;
    }
    self->read_buffer.consume(taken);
  }
  // A large message's room is given back rather than held for the rest of the connection.
  if (self->read_buffer.capacity() > kKeptReadRoom) self->read_buffer.shrink_to_fit();
  co_return message;
}

// Runs one operation and reports how it ended. data is taken by value because the asynchronous
// calls only refer to its bytes, which must live until they complete. code matters to a close
// alone.
asio::awaitable<Status<NetError>> write_on(std::shared_ptr<WsState> self, Ws& ws, WsState::Op op, std::string data,
                                           std::uint16_t code, Gate gate) {
  using Op = WsState::Op;
  auto bound = [&gate] { return cancelled_by(gate.get(), use_tuple); };
  boost::system::error_code ec;
  switch (op) {
    case Op::text:
    case Op::binary: {
      // Sets the type of the next message, so it has to come before the write.
      ws.text(op == Op::text);
      auto [wec, n] = co_await ws.async_write(asio::buffer(data), bound());
      (void)n;
      ec = wec;
      break;
    }
    case Op::ping: {
      // RFC 6455 caps a control frame's payload at 125 bytes. A longer ping is refused before
      // anything is sent, and the connection stays usable.
      if (data.size() > 125) co_return std::unexpected(NetError(Kind::invalid_request, "a ping payload holds at most 125 bytes"));
      auto [pec] = co_await ws.async_ping(websocket::ping_data(data.c_str(), data.size()), bound());
      ec = pec;
      break;
    }
    case Op::close: {
      // A close frame's 125 bytes include 2 for the code, which leaves 123. A longer reason is cut
      // rather than refused, so the close still goes out.
      if (data.size() > 123) data.resize(123);
      websocket::close_reason reason(static_cast<websocket::close_code>(code), beast::string_view(data));
      auto [cec] = co_await ws.async_close(reason, bound());
      // Cleared before the result is looked at: after an attempted close the connection is no
      // longer open, even if the close failed.
      self->open = false;
      self->stop_watch();
      // A peer that has already closed or gone away counts as success, since the connection has
      // ended as asked.
      if (cec && cec != websocket::error::closed && !is_peer_gone(cec)) {
        auto error = self->io_error("close", cec);
        self->drop();
        co_return std::unexpected(std::move(error));
      }
      beast::get_lowest_layer(ws).close();
      co_return Status<NetError>{};
    }
  }
  if (ec) {
    auto error = self->io_error("write", ec);
    self->drop();
    co_return std::unexpected(std::move(error));
  }
  co_return Status<NetError>{};
}

namespace {

// An empty list gives an empty string, which handshake_on takes as a sign to send no subprotocol
// header; "a" and "b" give "a, b".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Performs the client's opening handshake on a connected stream, and marks the state open only
// after every check has passed. url and settings are references, so the caller must keep them
// alive until the coroutine ends.
asio::awaitable<Status<NetError>> handshake_on(std::shared_ptr<WsState> self, Ws& ws, const Url& url,
                                               const WebSocketSettings& settings, Gate gate) {
  auto& tcp = beast::get_lowest_layer(ws);
  const auto offered = join(settings.subprotocols);
  ws.set_option(websocket::stream_base::decorator([headers = settings.headers, offered](websocket::request_type& req) {
    req.set(http::field::user_agent, "quarvelline");
    if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
    // insert() adds beside a field of the same name, so a header given twice is sent twice.
    for (const auto& [name, value] : headers.fields()) req.insert(name, value);
  }));
  auto cancelled = [&] {
    tcp.close();
    return NetError(Kind::cancelled, fmt::format("the WebSocket handshake with {} was cancelled", url.text()));
  };
  // A cancellation raised before the slot is bound would not reach the handshake, so the flag is
  // looked at first.
  if (gate->requested) co_return std::unexpected(cancelled());
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target,
                                          asio::bind_cancellation_slot(gate->signal.slot(), use_tuple));
  // A caller that gave up while the answer was on its way gets no connection either.
  if (gate->requested || ec == asio::error::operation_aborted) co_return std::unexpected(cancelled());
  if (ec) {
    tcp.close();
    if (ec == beast::error::timeout) {
      co_return std::unexpected(NetError(Kind::timeout, fmt::format("the WebSocket handshake with {} did not complete within {}",
                                                                    url.text(), millis_text(settings.handshake_timeout))));
    }
    // The server answered with ordinary HTTP instead of switching protocols, so the response holds
    // its status and reason.
    if (ec == websocket::error::upgrade_declined) {
      co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} refused the WebSocket handshake with {} {}",
                                                                      url.text(), response.result_int(), std::string(response.reason()))));
    }
    co_return std::unexpected(NetError(Kind::io, fmt::format("the WebSocket handshake with {} failed: {}", url.text(), describe(ec))));
  }
  for (const auto& field : response) self->handshake_headers.add(std::string(field.name_string()), std::string(field.value()));
  // Empty when the server selected none.
  self->subprotocol = std::string(response[http::field::sec_websocket_protocol]);
  if (!settings.subprotocols.empty() && settings.require_subprotocol) {
    // The comparison is exact, so a name that differs only in case counts as not offered.
    const bool known = std::find(settings.subprotocols.begin(), settings.subprotocols.end(), self->subprotocol) !=
                       settings.subprotocols.end();
    if (self->subprotocol.empty() || !known) {
      tcp.close();
      if (self->subprotocol.empty()) {
        co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} selected no subprotocol (offered {})",
                                                                        url.text(), offered)));
      }
      co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} selected the subprotocol \"{}\", which was not offered ({})",
                                                                      url.text(), self->subprotocol, offered)));
    }
  }
  // A deadline left on the TCP layer would go on running and cut the open connection. From here
  // the WebSocket's own timeouts take over.
  tcp.expires_never();
  configure(*self, ws);
  self->open = true;
  // Started last, once the options and the open flag are in place; read_on and write_on stop it
  // when the connection closes.
  WsState::start_watch(self);
  co_return Status<NetError>{};
}

}  // namespace qv::net::detail
