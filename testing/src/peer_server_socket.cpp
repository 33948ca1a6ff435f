// The stand-in peer's WebSocket sessions, over the one erased stream that plain TCP and TLS
// connections both become, so that Beast's WebSocket is compiled once here.

#include "quarvelline/base/async/asio.h"
#include <boost/beast/websocket.hpp>

#include "peer_server_impl.h"

namespace qv::testing {
namespace {

using Ws = websocket::stream<net::AnyStream>;

// Sends one frame and returns an error when the caller should send nothing further. Close reports
// eof even if it succeeded, which ends both a script's frame loop and drain. Stall sends nothing
// and counts as success; run_socket acts on it for the frames respond returns.
asio::awaitable<boost::system::error_code> send_frame(Ws& ws, const PeerFrame& frame) {
  switch (frame.kind) {
    case PeerFrame::Kind::text:
    case PeerFrame::Kind::binary: {
      ws.text(frame.kind == PeerFrame::Kind::text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame.data), use_tuple);
      (void)n;
      co_return ec;
    }
    case PeerFrame::Kind::ping: {
      auto [ec] = co_await ws.async_ping(websocket::ping_data(frame.data.c_str(), frame.data.size()), use_tuple);
      co_return ec;
    }
    case PeerFrame::Kind::close: {
      auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.close_code)), use_tuple);
      (void)ec;
      co_return asio::error::eof;  // nothing more goes out after a close
    }
    case PeerFrame::Kind::raw: {
      // Writes to the stream under the WebSocket layer, so the data must carry its own frame
      // header.
      auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame.data), use_tuple);
      (void)n;
      co_return ec;
    }
    case PeerFrame::Kind::stall: break;
  }
  co_return boost::system::error_code{};
}

}  // namespace

// Touched by coroutines on the io thread alone, hence no lock. done becomes true when a send
// fails, after a close frame, or when run_socket stops reading.
struct PeerServer::Impl::Outbox {
  std::optional<Ws> ws;  // owned here so that a write in progress keeps it alive
  std::deque<PeerFrame> frames;
  bool writing = false;
  bool done = false;
};

// Beast allows one write at a time, so the first drain to run sends everything and later ones
// leave at once. Delays add up: two frames queued together with 10 and 20 ms go out after about 10
// and 30 ms. Nothing is awaited between the last look at the queue and clearing writing, so no
// queued frame is left behind.
asio::awaitable<void> PeerServer::Impl::drain(std::shared_ptr<Outbox> box) {
  if (box->writing) co_return;
  box->writing = true;
  while (!box->frames.empty() && !box->done) {
    PeerFrame frame = std::move(box->frames.front());
    box->frames.pop_front();
    co_await pause(frame.delay);
    // The session may have ended during the pause.
    if (box->done) break;
    if (auto ec = co_await send_frame(*box->ws, frame)) box->done = true;
  }
  box->writing = false;
}

// Spawns a drain per frame; if one is already writing, it picks this frame up too. Frames queued
// after done are discarded.
void PeerServer::Impl::enqueue(const std::shared_ptr<Outbox>& box, PeerFrame frame) {
  if (box->done) return;
  box->frames.push_back(std::move(frame));
  asio::co_spawn(io, drain(box), asio::detached);
}

asio::awaitable<void> PeerServer::Impl::run_socket(net::AnyStream stream, http::request<http::string_body> request,
                                                   PeerSocketScript script, std::string path) {
  // Runs on the io thread before any handshake byte is sent, even when the upgrade is then stalled
  // or refused.
  if (script.on_upgrade) script.on_upgrade();
  if (script.stall_handshake) {
    co_await wait_for_stop();
    co_return;
  }
  if (script.refuse_status) {
    http::response<http::string_body> res{static_cast<http::status>(*script.refuse_status), request.version()};
    res.body() = "refused";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, use_tuple);
    co_return;
  }
  auto box = std::make_shared<Outbox>();
  Ws& ws = box->ws.emplace(std::move(stream));
  // The decorator edits the handshake response, so it has to be set before async_accept. The
  // subprotocol is sent whether or not the client offered it.
  ws.set_option(websocket::stream_base::decorator([sub = script.subprotocol](websocket::response_type& res) {
    if (sub) res.set(http::field::sec_websocket_protocol, *sub);
  }));
  // 67108864 bytes; a longer message fails the read and ends the session.
  ws.read_message_max(64 * 1024 * 1024);
  if (script.on_ping) {
    // Beast invokes this from within a read, so pings are noticed once the read loop below is
    // running.
    ws.control_callback([on_ping = script.on_ping](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) on_ping();
    });
  }
  auto [aec] = co_await ws.async_accept(request, use_tuple);
  if (aec) co_return;
  // These bypass the outbox: the session is not registered yet, so there is no other writer to
  // collide with.
  for (const auto& frame : script.frames) {
    co_await pause(frame.delay);
    if (auto ec = co_await send_frame(ws, frame)) co_return;
  }
  if (script.then == PeerSocketScript::Then::stall) {
    co_await wait_for_stop();
    co_return;
  }
  if (script.then == PeerSocketScript::Then::drop) {
    // Closes the TCP socket with no close frame, so the client sees the connection break.
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  if (script.then == PeerSocketScript::Then::close) {
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
    co_return;
  }
  const std::uint64_t id = ++next_session;
  {
    std::lock_guard lock(mutex);
    // From here push can reach the session. The lambda shares ownership of the outbox, so erasing
    // the entry at the end is needed to release it.
    sessions[path][id] = [this, box](PeerFrame frame) { enqueue(box, std::move(frame)); };
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
    (void)n;
    if (rec) break;
    std::string message = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer; without this the next message would begin with the old
    // one.
    buffer.consume(buffer.size());
    {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }
    if (script.echo) enqueue(box, ws.got_text() ? PeerFrame::text(message) : PeerFrame::binary(message));
    if (script.respond) {
      bool stall = false;
      for (auto& frame : script.respond(message)) {
        // Frames listed after a stall are still queued; the stall only stops further reading.
        if (frame.kind == PeerFrame::Kind::stall) {
          stall = true;
        } else {
          enqueue(box, std::move(frame));
        }
      }
      if (stall) {
        co_await wait_for_stop();
        break;
      }
    }
  }
  // Set before the entry goes, so a drain waiting out a delay gives up instead of writing.
  box->done = true;
  {
    std::lock_guard lock(mutex);
    sessions[path].erase(id);
  }
}

}  // namespace qv::testing
