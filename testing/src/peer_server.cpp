// The scriptable stand-in peer: Beast on a single-threaded io_context of its own.

#include "peer_server_impl.h"

#include <fmt/format.h>

namespace qv::testing {

PeerReply PeerReply::ok(std::string body, std::string content_type) {
  PeerReply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// The body and headers stay empty; run_http still sends a complete answer, because prepare_payload
// works out the length field.
PeerReply PeerReply::status_only(int status) {
  PeerReply r;
  r.status = status;
  return r;
}

PeerReply PeerReply::redirect(int status, std::string location) {
  PeerReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

PeerReply PeerReply::stalled() {
  PeerReply r;
  r.mode = Mode::stall;
  return r;
}

PeerReply PeerReply::dropped() {
  PeerReply r;
  r.mode = Mode::drop;
  return r;
}

// The bytes go out exactly as given: run_http adds no status line, headers or length, and the
// reply's status and headers are ignored in this mode.
PeerReply PeerReply::raw(std::string bytes) {
  PeerReply r;
  r.mode = Mode::raw;
  r.body = std::move(bytes);
  return r;
}

PeerReply PeerReply::cut(std::string bytes) {
  PeerReply r = raw(std::move(bytes));
  r.close_after = true;
  return r;
}

// Builds the 10 bytes of a server frame header and no payload, so the announced length is never
// backed by data. The length goes out highest byte first: 0x0102 becomes six zero bytes, then 01
// 02. Kind::raw sends it beneath the WebSocket layer, which would otherwise frame it again.
PeerFrame PeerFrame::oversized_header(std::uint64_t payload_length) {
  std::string bytes;
  bytes.push_back(static_cast<char>(0x81));  // FIN, text
  bytes.push_back(static_cast<char>(127));   // 64-bit length follows, unmasked
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((payload_length >> static_cast<unsigned>(shift)) & 0xff));
  }
  return {Kind::raw, std::move(bytes), 1000, {}};
}

// Answers requests one after another until an error, a reply that ends the connection, or a
// request without keep-alive. A return destroys the stream this coroutine owns. The buffer lives
// outside the loop because a read may already hold the start of the next request.
asio::awaitable<void> PeerServer::Impl::run_http(net::AnyStream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    (void)n;
    if (ec) co_return;
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& f : request) record.headers.add(std::string(f.name_string()), std::string(f.value()));
    record.body = request.body();
    {
      // Recorded before any reply is chosen, so a test that has its answer also finds the request
      // in requests().
      std::lock_guard lock(mutex);
      requests.push_back(record);
    }
    // Replies and scripts are keyed without the query: "/a?x=1" looks up "/a". With no '?', find
    // gives npos and substr keeps the whole target.
    std::string path = record.target.substr(0, record.target.find('?'));
    if (websocket::is_upgrade(request)) {
      // An upgrade request for a path without a script falls through and is answered like any
      // other request.
      if (auto script = socket_script(path)) {
        co_await run_socket(std::move(stream), std::move(request), std::move(*script), path);
        co_return;
      }
    }
    auto reply = next_reply(record.method, path, record);
    if (!reply) reply = PeerReply::status_only(404);
    // Stall and drop are settled before the pause, so a delay set on such a reply has no effect.
    if (reply->mode == PeerReply::Mode::stall) {
      co_await wait_for_stop();
      co_return;
    }
    if (reply->mode == PeerReply::Mode::drop) co_return;
    co_await pause(reply->delay);
    if (reply->mode == PeerReply::Mode::raw) {
      auto [rec, rn] = co_await asio::async_write(stream, asio::buffer(reply->body), use_tuple);
      (void)rn;
      // Without close_after the connection stays open and the next request is read from it.
      if (rec || reply->close_after) co_return;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply->status), request.version()};
    // insert keeps repeated names as separate fields, where set would leave just the last one.
    for (const auto& [name, value] : reply->headers) res.insert(name, value);
    res.body() = reply->body;
    res.prepare_payload();
    res.keep_alive(request.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    (void)wn;
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> PeerServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (tls) {
    co_await serve_tls(std::move(stream));
    co_return;
  }
  co_await run_http(net::AnyStream::over(std::move(stream)));
}

// Each connection runs in its own detached coroutine, so a stalled one does not hold up the next
// accept. The count goes up at accept, before any TLS handshake, so failed handshakes are
// included.
asio::awaitable<void> PeerServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}
PeerServer::PeerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerServer::~PeerServer() { stop(); }

// Sets up the listener before the thread exists, so port() is valid and clients can connect as
// soon as this returns. Exceptions from the certificate, key or socket calls become a failed
// Result.
Result<std::unique_ptr<PeerServer>> PeerServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  try {
    if (options.tls) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem));
      impl->tls->use_private_key(asio::buffer(options.tls->private_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free one; it is read back after listen, so peers can run side
    // by side.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(at.protocol());
    impl->acceptor.bind(at);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return fail("the stand-in peer cannot start: {}", e.what());
  }
  // A fresh timer counts as already expired, and wait_for_stop would then return at once instead
  // of holding the connection.
  impl->stopped.expires_at(asio::steady_timer::time_point::max());
  // Spawned before run() starts, because run() returns immediately when the io_context has no
  // work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->running = true;
  // The Impl stays at the same heap address when the unique_ptr moves into the PeerServer, so the
  // thread's pointer remains valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<PeerServer>(new PeerServer(std::move(impl)));
}

// A second call does nothing, so the destructor may follow an explicit stop. Suspended coroutines
// are not resumed after io.stop(), and after the join no handler runs. Don't call it from a
// handler or script callback: those run on the very thread it joins.
void PeerServer::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->running = false;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t PeerServer::port() const { return impl_->port; }

// The path is appended unchanged, so it has to bring its own leading slash.
std::string PeerServer::http_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

std::string PeerServer::ws_url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->port, path);
}

// Replaces any earlier list for this method and path. next_reply uses the list up in order but
// keeps the last entry: with 500 then 200, the first request gets 500 and all later ones 200. An
// empty list leads to 404.
void PeerServer::reply(std::string method, std::string path, std::vector<PeerReply> list) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[{std::move(method), std::move(path)}] = std::deque<PeerReply>(list.begin(), list.end());
}

void PeerServer::reply_all(std::string method, std::string path, PeerReply single) {
  reply(std::move(method), std::move(path), std::vector<PeerReply>{std::move(single)});
}

// A handler takes precedence over a reply list for the same key. next_reply calls it on the io
// thread with the mutex released, so it may use the locking methods here, but while it blocks all
// connections wait.
void PeerServer::handle(std::string method, std::string path, std::function<PeerReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

// Each upgrade on the path takes the next script, and the last one repeats. An empty list makes
// upgrades fall back to the HTTP replies.
void PeerServer::websocket_sequence(std::string path, std::vector<PeerSocketScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  impl_->sockets[std::move(path)] = std::deque<PeerSocketScript>(scripts.begin(), scripts.end());
}

// Returns before anything is sent. The work is posted because session outboxes have no lock and
// belong to the io thread. A path with no open session by then loses the frame.
void PeerServer::push(const std::string& path, PeerFrame frame) {
  asio::post(impl_->io, [impl = impl_.get(), path, frame = std::move(frame)] {
    std::vector<std::function<void(PeerFrame)>> targets;
    {
      std::lock_guard lock(impl->mutex);
      // The senders are copied so that they are called without holding the mutex.
      for (auto& [id, send] : impl->sessions[path]) targets.push_back(send);
    }
    for (auto& send : targets) send(frame);
  });
}

// Counts sessions that have sent their scripted frames and reached the read loop. A test can wait
// for this to rise before calling push.
std::size_t PeerServer::open_sessions(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sessions.find(path);
  return it == impl_->sessions.end() ? 0 : it->second.size();
}

// Returns a copy, since the io thread may append to the vector at any moment.
std::vector<RecordedRequest> PeerServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> PeerServer::messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

std::size_t PeerServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace qv::testing
