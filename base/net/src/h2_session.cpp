// HTTP/2 without TLS over nghttp2: one session per connection, run on the connection's strand.
// The reading loop feeds nghttp2 what arrives, a writing task sends what nghttp2 has to send,
// and each request runs as a task of its own, so the streams of one connection are served side
// by side. An extended CONNECT for "websocket" becomes a tunnel the WebSocket layer runs over.

#include "h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <any>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "h2_tunnel.h"
#include "spawn_completion.h"
#include "quarvelline/base/wipe.h"
#include "websocket_accept.h"

namespace qv::net::detail {
namespace asio = boost::asio;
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
// Streams a peer may reset at once, and then a second (nghttp2's own bound on rapid resets).
constexpr std::uint64_t reset_burst = 1000;
constexpr std::uint64_t reset_rate = 33;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Fields that belong to one HTTP/1.1 connection and are malformed in HTTP/2.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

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

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string_view text_of(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

struct Stream {
  std::int32_t id = 0;
  std::string method, scheme, authority, path, protocol;
  HttpHeaders headers;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  std::string body;
  std::size_t body_limit = 0;
  bool secret = false;      // the service named its body secret: grown and dropped wiped
  bool screening = false;   // the service is looking at the head; what arrives is held unread
  bool ended = false;       // the peer ended the request
  std::size_t unconsumed = 0;  // received while screening: the peer's window opens once accepted
  std::any screened;        // what the service's screen kept
  bool dispatched = false;  // handed to the service
  bool answered = false;    // an answer was submitted
  bool refused = false;     // answered before the request ended (refused, or its body is not read):
                            // reset once the answer is out
  bool known_caller = false;  // the service knows the caller (HeadVerdict::known_caller)
  bool busy = false;          // counted among the session's streams that keep it from making room
  // The pace the request's head or body must keep, since when, and the body bytes in so far
  // (none while the service looks at the head, or once the request is whole).
  enum class Paced : std::uint8_t { head, body, none };
  Paced paced = Paced::head;
  std::chrono::steady_clock::time_point paced_since{};
  std::size_t body_bytes = 0;
  std::chrono::steady_clock::time_point due{};  // the request's deadline (then the answer's)
  bool expired = false;     // its time ran out: reset (or the connection ended), nothing more to watch
  std::string answer;       // the body on its way
  std::size_t answer_sent = 0;
  std::shared_ptr<H2Tunnel> tunnel;
  ServerRequestHead head;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (secret) wipe_text(body);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TcpStream stream, H2ServerLink link)
      : stream_(std::move(stream)), strand_(stream_.get_executor()), link_(std::move(link)),
        settings_(*link_.settings), write_wake_(strand_), done_wake_(strand_), idle_timer_(strand_),
        write_timer_(strand_), linger_timer_(strand_),
        sweep_timer_(strand_) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string received);

 private:
  // nghttp2's callbacks, with the session as user data.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user);

  bool open();
  // Hands nghttp2 the bytes read; bytes that held some of a secret body are wiped after.
  void feed(char* data, std::size_t size);
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void headers_done(Stream& s);
  void request_done(Stream& s);
  void dispatch(Stream& s);
  void answer(Stream& s, ServerResponse response);
  void refuse(Stream& s, ServerResponse response) {
    s.refused = true;
    if (s.secret) wipe_text(s.body);
    s.body.clear();
    answer(s, std::move(response));
  }
  void open_tunnel(Stream& s, WebSocketAccept accept, std::shared_ptr<void> slot);
  // (Re)starts the request time of the stream.
  void arm_deadline(Stream& s);
  // The streams' deadlines are watched by one timer of the connection, woken at the earliest
  // of them: a request costs no timer of its own (every timer takes a lock all threads share).
  void expect_by(std::chrono::steady_clock::time_point when);
  void sweep();
  void expire(Stream& s, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point pace_deadline(const Stream& s) const;
  std::chrono::steady_clock::time_point deadline_of(const Stream& s) const;
  void disarm_idle() {
    if (!idle_armed_) return;
    idle_armed_ = false;
    idle_timer_.cancel();
  }
  void wake_done() {
    if (!awaiting_done_) return;
    awaiting_done_ = false;
    done_wake_.cancel();
  }
  void pace_body(Stream& s);
  void watch_idle();
  // Tells the server whether the connection may make room for a new one now: no stream of a
  // known caller open or being screened, no handler of one running.
  void note_idle();
  void set_busy(Stream& s, bool busy) {
    if (s.busy == busy) return;
    s.busy = busy;
    busy ? ++busy_ : --busy_;
    note_idle();
  }
  // Starts the requests waiting their turn while there is room: the connection works on at
  // most h2_max_active requests at once (heads being screened, handlers running), and starts no
  // handler while it holds its budget of answers its client has not taken. The rest wait, their
  // streams open and nothing of them spawned, so neither a connection of many streams nor a
  // client that takes no answer holds more than that, and no connection's turn grows long.
  void pump();
  void start_screen(Stream& s);
  void start_handler(Stream& s);
  void screened(std::int32_t id, HeadVerdict verdict);
  static asio::awaitable<void> screen(std::shared_ptr<Session> self, std::int32_t id, ServerRequestHead head);
  void begin_graceful();
  // A stream the peer reset. Past a burst of them, faster than a few a second, the connection
  // ends with ENHANCE_YOUR_CALM (rapid reset): the same bound nghttp2 keeps itself, taken first
  // so that the end names the load it is.
  void count_reset();
  // Something may be there to send: the writer looks.
  void flush() {
    writer_idle_ = false;
    if (!writer_waiting_) return;
    writer_waiting_ = false;
    write_wake_.cancel();
  }
  void finish_if_done();
  // Answer bytes the client has not taken: counted when an answer is made, let go of as they are
  // handed to nghttp2 or dropped with their stream.
  void hold(std::size_t n) {
    held_ += n;
    if (link_.held_answers != nullptr) *link_.held_answers += n;
  }
  void release(std::size_t n) {
    if (n == 0) return;
    held_ -= n;
    if (link_.held_answers != nullptr) *link_.held_answers -= n;
    if (held_ < settings_.h2_answer_budget && held_ + n >= settings_.h2_answer_budget) room_opened_ = true;
  }
  void close_socket() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  static asio::awaitable<void> handle(std::shared_ptr<Session> self, std::int32_t id, ServerRequest request);
  static asio::awaitable<void> run_tunnel(std::shared_ptr<H2Tunnel> tunnel, HttpHeaders headers, WebSocketAccept accept,
                                          std::shared_ptr<void> slot);

  TcpStream stream_;
  asio::any_io_executor strand_;
  H2ServerLink link_;
  const HttpServerSettings& settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> handlers_;
  std::uint64_t next_handler_ = 0;
  std::string out_;
  asio::steady_timer write_wake_;   // the writer waits here for more to send
  asio::steady_timer done_wake_;    // run() waits here for the writer and the handlers
  asio::steady_timer idle_timer_;   // no stream open for the idle time: the connection ends
  asio::steady_timer write_timer_;  // a write the peer does not take in time drops the connection
  asio::steady_timer linger_timer_;
  asio::steady_timer sweep_timer_;  // wakes at sweep_at_, the earliest deadline of a stream
  std::chrono::steady_clock::time_point sweep_at_ = std::chrono::steady_clock::time_point::max();
  bool idle_armed_ = false;      // idle_timer_ is waiting
  bool awaiting_done_ = false;   // run() waits on done_wake_
  bool writer_waiting_ = false;  // the writer waits on write_wake_
  bool closed_ = false;       // the connection is over; nothing touches nghttp2 any more
  bool fatal_ = false;        // nghttp2 gave up on the peer: send what is queued, then end
  bool finishing_ = false;    // our side is shut; waiting for the peer's end
  bool going_away_ = false;   // GOAWAY submitted
  bool writer_done_ = false;
  bool writer_idle_ = false;  // the writer has nothing to send
  bool noted_waiting_ = true;  // as the server was last told (a new connection may make room)
  bool spent_secret_ = false;  // the bytes being fed held some of a secret body
  std::size_t held_ = 0;       // answer bytes made and not yet handed to nghttp2
  std::size_t busy_ = 0;       // streams of known callers, or being screened
  std::size_t known_handlers_ = 0;  // handlers of known callers' requests still running
  std::size_t active_ = 0;      // requests being screened or handled
  std::deque<std::int32_t> to_screen_;  // streams whose head waits to be screened, in arrival order
  std::deque<std::int32_t> to_handle_;  // streams whose request waits for its handler
  bool room_opened_ = false;   // the held answers fell below the budget: pump() may start handlers
  boost::asio::ip::tcp::endpoint local_{}, remote_{};  // the connection's addresses, read once
  // Resets the peer may still send at once, and when they were last topped up.
  std::uint64_t resets_left_ = reset_burst;
  std::chrono::steady_clock::time_point resets_topped_ = std::chrono::steady_clock::now();
};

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

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  s->paced_since = std::chrono::steady_clock::now();
  self->arm_deadline(*s);
  self->streams_.emplace(s->id, std::move(s));
  self->disarm_idle();
  self->note_idle();
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as HTTP/2 counts a header list: name, value and 32 bytes per field. Past the limit
  // the request gets 431; far past it (a compression bomb) the connection ends.
  s->head_bytes += namelen + valuelen + 32;
  const std::size_t cap = self->settings_.max_header_bytes;
  if (s->head_bytes > 4 * cap + 64 * 1024) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (s->head_bytes > cap) s->head_too_large = true;
  if (s->head_too_large || s->head_done) return 0;  // trailers are counted, not kept
  const auto n = text_of(name, namelen);
  const auto v = text_of(value, valuelen);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":scheme") {
    s->scheme = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n == ":protocol") {
    s->protocol = v;
  } else if (!n.starts_with(':')) {
    s->headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) self->count_reset();
  Stream* s = self->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0 && !s->head_done) {
    self->headers_done(*s);
    s = self->find(frame->hd.stream_id);
  } else if (frame->hd.type == NGHTTP2_HEADERS && s->head_too_large && !s->answered) {
    // Trailers past the limit.
    self->refuse(*s, ServerResponse::text(431, "The request trailer is too large"));
  }
  if (s != nullptr && end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
    self->request_done(*s);
  }
  return 0;
}

void Session::headers_done(Stream& s) {
  s.head_done = true;
  if (s.head_too_large) return refuse(s, ServerResponse::text(431, "The request head is too large"));
  ServerRequestHead& head = s.head;
  head.method = s.method;
  head.target = s.path;
  head.version = 20;
  head.protocol = s.protocol;
  head.headers = std::move(s.headers);
  if (!head.headers.contains("Host") && !s.authority.empty()) head.headers.add("host", s.authority);
  // The HTTP/2 form of an upgrade names its protocol in a pseudo-header; the layers that look
  // for an upgrade see it as the Upgrade field its HTTP/1.1 form carries (HTTP/2 forbids the
  // field itself, so it cannot come from the peer).
  if (!s.protocol.empty()) head.headers.add("upgrade", s.protocol);
  head.local = local_;
  head.remote = remote_;
  if (handlers_.size() >= settings_.h2_max_streams) {
    // Streams the peer reset still have their handlers running: no more until they end.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  // The service looks at the head before any of the body is taken: until it has, the peer can
  // send no more than the stream's window.
  s.body_limit = link_.service->body_limit(head);
  s.secret = s.protocol.empty() && link_.service->secret_body(head);
  s.screening = true;
  s.paced = Stream::Paced::none;
  set_busy(s, true);  // as an HTTP/1.1 connection whose head is in, until the verdict
  to_screen_.push_back(s.id);
  pump();
}

void Session::pump() {
  const std::size_t most = std::max<std::uint32_t>(settings_.h2_max_active, 1);
  while (!closed_ && active_ < most) {
    if (!to_handle_.empty() && held_ < settings_.h2_answer_budget) {
      Stream* s = find(to_handle_.front());
      to_handle_.pop_front();
      if (s != nullptr && !s->answered) start_handler(*s);
    } else if (!to_screen_.empty()) {
      Stream* s = find(to_screen_.front());
      to_screen_.pop_front();
      if (s != nullptr && !s->answered) start_screen(*s);
    } else {
      break;
    }
  }
}

void Session::start_screen(Stream& s) {
  ++active_;
  asio::co_spawn(strand_, screen(shared_from_this(), s.id, s.head), asio::detached);
}

asio::awaitable<void> Session::screen(std::shared_ptr<Session> self, std::int32_t id, ServerRequestHead head) {
  HeadVerdict verdict;
  auto service = self->link_.service;
  try {
    verdict = co_await service->screen(head);
  } catch (...) {
    verdict.refusal = ServerResponse::text(500, "The server failed to answer the request");
  }
  self->screened(id, std::move(verdict));
}

void Session::screened(std::int32_t id, HeadVerdict verdict) {
  --active_;
  pump();
  if (closed_ || link_.hard->load()) return;
  Stream* found = find(id);
  if (found == nullptr) return;
  Stream& s = *found;
  s.screening = false;
  if (s.unconsumed > 0) {
    nghttp2_session_consume(session_, s.id, s.unconsumed);
    s.unconsumed = 0;
    flush();
  }
  s.known_caller = verdict.known_caller && !verdict.refusal;
  set_busy(s, s.known_caller);
  if (s.answered) return;
  if (verdict.refusal) return refuse(s, std::move(*verdict.refusal));
  s.screened = std::move(verdict.screened);
  const auto& head = s.head;
  if (auto declared = head.headers.get("content-length")) {
    std::size_t length = 0;
    const auto* end = declared->data() + declared->size();
    const auto [p, err] = std::from_chars(declared->data(), end, length);
    if (err != std::errc() || p != end || length > s.body_limit) return refuse(s, link_.service->too_large(head));
  }
  if (s.body.size() > s.body_limit) return refuse(s, link_.service->too_large(head));
  // An extended CONNECT carries no end: it is answered as soon as its head is in.
  const bool tunnel = head.method == "CONNECT" && !s.protocol.empty();
  if (tunnel || s.ended) return dispatch(s);
  if (link_.service->ignores_body(head)) {
    // Answered without its body: the rest of the request is not wanted.
    s.refused = true;
    s.body.clear();
    return dispatch(s);
  }
  pace_body(s);
}

void Session::request_done(Stream& s) {
  if (s.tunnel) {
    s.tunnel->peer_ended = true;
    s.tunnel->wake_reader();
    return;
  }
  s.ended = true;
  if (s.answered || s.dispatched || !s.head_done || s.screening) return;
  dispatch(s);
}

void Session::dispatch(Stream& s) {
  s.dispatched = true;
  s.paced = Stream::Paced::none;
  to_handle_.push_back(s.id);
  pump();
}

void Session::start_handler(Stream& s) {
  ServerRequest request{s.head, std::move(s.body), std::move(s.screened)};
  s.body.clear();
  // A body the service streams was gathered within its limit; it is read from memory.
  if (!s.secret && s.protocol.empty() && link_.service->stream_body(s.head)) {
    request.body_stream = BodyStream::of_text(std::move(request.body));
    request.body.clear();
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  const auto key = next_handler_++;
  handlers_.emplace(key, signal);
  ++active_;
  const bool known = s.known_caller;
  if (known) ++known_handlers_;
  disarm_idle();
  asio::co_spawn(strand_, handle(shared_from_this(), s.id, std::move(request)),
                 asio::bind_cancellation_slot(signal->slot(), held_until_unwound(strand_, signal, [self = shared_from_this(), key, known] {
                   self->handlers_.erase(key);
                   --self->active_;
                   if (known) --self->known_handlers_;
                   self->wake_done();
                   self->watch_idle();
                   self->pump();
                 })));
}

asio::awaitable<void> Session::handle(std::shared_ptr<Session> self, std::int32_t id, ServerRequest request) {
  ServerReply reply;
  const bool websocket = request.head.is_websocket_upgrade();
  auto service = self->link_.service;
  try {
    reply = co_await service->handle(std::move(request));
  } catch (...) {
    reply = ServerResponse::text(500, "The server failed to answer the request");
  }
  if (self->closed_ || self->link_.hard->load()) co_return;
  Stream* s = self->find(id);
  if (s == nullptr || s->answered) co_return;  // the peer reset the stream meanwhile
  if (auto* accept = std::get_if<WebSocketAccept>(&reply)) {
    auto slot = websocket && self->link_.reserve_upgrade ? self->link_.reserve_upgrade() : nullptr;
    if (websocket && slot) {
      self->open_tunnel(*s, std::move(*accept), std::move(slot));
      co_return;
    }
    reply = websocket ? self->link_.upgrades_full : ServerResponse::text(400, "This address expects a WebSocket upgrade");
  } else if (websocket && std::get<ServerResponse>(reply).status / 100 == 2) {
    // Over HTTP/2 a success answer to a CONNECT opens the tunnel, so a route that answers as for
    // a plain request must not answer it with one.
    reply = ServerResponse::text(400, "This address does not open a WebSocket");
  }
  self->answer(*s, std::get<ServerResponse>(std::move(reply)));
}

void Session::answer(Stream& s, ServerResponse response) {
  if (closed_ || s.answered) return;
  s.answered = true;
  s.paced = Stream::Paced::none;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers.fields()) {
    auto lower = lowered(name);
    if (!check_header(name, value) || connection_specific(lower) || lower == "content-length") continue;
    fields.emplace_back(std::move(lower), value);
  }
  const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless) fields.emplace_back("content-length", std::to_string(response.body.size()));
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));
  const bool has_body = !bodiless && !response.head_only && !response.body.empty();
  s.answer = has_body ? std::move(response.body) : std::string();
  hold(s.answer.size());
  nghttp2_data_provider provider{};
  provider.read_callback = read_answer;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  arm_deadline(s);
  flush();
}

void Session::open_tunnel(Stream& s, WebSocketAccept accept, std::shared_ptr<void> slot) {
  s.answered = true;
  auto tunnel = std::make_shared<H2Tunnel>(strand_);
  const auto id = s.id;
  std::weak_ptr<Session> weak = weak_from_this();
  tunnel->consumed = [weak, id](std::size_t n) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    nghttp2_session_consume(self->session_, id, n);
    self->flush();
  };
  tunnel->flush = [weak, id] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    nghttp2_session_resume_data(self->session_, id);
    self->flush();
  };
  tunnel->reset = [weak, id] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->find(id) == nullptr) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    self->flush();
  };
  tunnel->in = std::move(s.body);  // what the peer sent before the answer
  s.body.clear();
  s.tunnel = tunnel;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", "200");
  if (!accept.subprotocol.empty()) fields.emplace_back("sec-websocket-protocol", accept.subprotocol);
  for (const auto& [name, value] : accept.headers.fields()) {
    auto lower = lowered(name);
    if (!check_header(name, value) || connection_specific(lower) || lower == "content-length" ||
        lower == "sec-websocket-protocol") {
      continue;
    }
    fields.emplace_back(std::move(lower), value);
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = read_answer;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  flush();
  if (!accept.limits.budget) accept.limits.budget = link_.websocket_budget;
  asio::co_spawn(strand_, run_tunnel(tunnel, s.head.headers, std::move(accept), std::move(slot)), asio::detached);
}

asio::awaitable<void> Session::run_tunnel(std::shared_ptr<H2Tunnel> tunnel, HttpHeaders headers, WebSocketAccept accept,
                                         std::shared_ptr<void> slot) {
  const auto held = std::move(slot);  // the place among the upgraded connections, for the session's life
  auto ws = co_await accept_websocket_tunnel(tunnel, std::move(headers), accept.subprotocol, accept.limits);
  if (!ws || !accept.session) {
    tunnel->close();
    co_return;
  }
  try {
    co_await accept.session(std::move(*ws));
  } catch (...) {
    // A session that throws ends; its stream closes with it.
  }
}

ssize_t Session::read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->find(id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->tunnel) {
    auto& t = *s->tunnel;
    const std::size_t n = std::min(length, t.out.size());
    std::memcpy(buf, t.out.data(), n);
    t.out.erase(0, n);
    if (n > 0) t.wake_writer();
    if (t.out.empty() && t.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }
  const std::size_t n = std::min(length, s->answer.size() - s->answer_sent);
  std::memcpy(buf, s->answer.data() + s->answer_sent, n);
  s->answer_sent += n;
  self->release(n);
  if (s->answer_sent == s->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->find(id);
  if (s != nullptr && s->tunnel) {
    // Opened to the peer again as the WebSocket reads it.
    s->tunnel->in.append(reinterpret_cast<const char*>(data), len);
    s->tunnel->wake_reader();
    return 0;
  }
  if (s != nullptr && s->secret) self->spent_secret_ = true;
  if (s != nullptr && s->screening && !s->answered) {
    s->unconsumed += len;
  } else if (nghttp2_session_consume(session, id, len) != 0) {
    nghttp2_session_consume_connection(session, len);
  }
  if (s == nullptr || s->answered || s->dispatched) return 0;
  s->body_bytes += len;
  if (s->body.size() + len > s->body_limit) {
    self->refuse(*s, self->link_.service->too_large(s->head));
    return 0;
  }
  if (s->secret) {
    append_wiped(s->body, reinterpret_cast<const char*>(data), len);
  } else {
    s->body.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // What was held back for the screen still counts against the connection's window.
  if (it->second->unconsumed > 0) nghttp2_session_consume_connection(self->session_, it->second->unconsumed);
  if (auto& t = it->second->tunnel) {
    t->reset = nullptr;
    t->close();
  }
  self->release(it->second->answer.size() - it->second->answer_sent);
  if (it->second->busy) --self->busy_;
  self->streams_.erase(it);
  self->watch_idle();
  return 0;
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* s = self->find(frame->hd.stream_id);
  // A refusal answered before the request ended: the rest of it is not wanted.
  if (s != nullptr && s->refused && nghttp2_session_get_stream_remote_close(session, s->id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

}  // namespace

asio::awaitable<void> serve_h2(TcpStream stream, std::string received, H2ServerLink link) {
  try {
    auto session = std::make_shared<Session>(std::move(stream), std::move(link));
    co_await session->run(std::move(received));
  } catch (...) {
    // A failure of this connection alone (or the hard stop): it ends.
  }
}

}  // namespace qv::net::detail
