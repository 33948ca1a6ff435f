// What a session does with its connection while no call runs: the ping that keeps an idle
// WebSocket alive, and the closing step when the session ends.
#include "session_state.h"

#include "remote_log.h"

namespace qv::engine::quant::remote::session {

using namespace std::chrono_literals;

namespace {

// Writes a ping and waits for a pong after the `seen` ones; false when the ping could not be
// written or the connection stopped reading before a pong came.
asio::awaitable<bool> ping_and_pong(ClientState& st, std::shared_ptr<Pongs> pongs, std::uint64_t seen) {
  // A pong is seen only while the connection is read.
  const std::shared_ptr<Reader> reader = st.connection->reader;
  reader->pong_wanted = true;
  start_read(reader);
  struct Wanted {
    Reader& reader;
    ~Wanted() { reader.pong_wanted = false; }
  } wanted{*reader};
  if (auto pinged = co_await st.connection->socket.ping(); !pinged) co_return false;
  while (pongs->count <= seen && !pongs->ended) {
    if (auto woke = co_await pongs->arrived.wait(); !woke) co_return false;
  }
  co_return pongs->count > seen;
}

}  // namespace

// An idle WebSocket gets a ping. A peer that stops reading cannot hold the session: a ping not
// answered within the connect time-out (written or not: a peer that reads nothing takes pings
// into its socket buffers for a long while) drops the connection, and the next call reopens it
// after its pause. A ping that fails or a connection that ends meanwhile is found out by the
// next call.
asio::awaitable<void> keep_alive(ClientState& st) {
  if (!st.websocket() || !st.connection) co_return;
  const std::shared_ptr<Pongs> pongs = st.connection->pongs;
  constexpr std::string_view kUnanswered = "the keep-alive ping was not answered in time";
  auto [answered, late] = co_await bounded(st, st.options.connect_timeout, std::string(kUnanswered),
                                           ping_and_pong(st, pongs, pongs->count));
  (void)answered;
  if (late) drop_connection(st, kUnanswered);
}

asio::awaitable<void> close_connection(ClientState& st) {
  if (!st.connection) co_return;
  (void)co_await bounded(st, 1s, "the closing handshake timed out", st.connection->socket.close());
  if (st.connection) st.connection->socket.abort();
  st.connection.reset();
}

}  // namespace qv::engine::quant::remote::session
