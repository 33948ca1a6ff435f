// The state of one HTTP/2 session of the listener and of its streams, shared by the files that
// serve it by concern: the connection's life (h2_session.cpp), the frames nghttp2 hands over
// (h2_session_frames.cpp), the requests' turns, handlers and answers (h2_session_requests.cpp)
// and the streams' deadlines (h2_session_deadlines.cpp). Internal: used by those files only.
#pragma once

#include <nghttp2/nghttp2.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "h2_session.h"
#include "h2_tunnel.h"
#include "quarvelline/base/wipe.h"

namespace qv::net::detail::h2 {
namespace asio = boost::asio;

// Streams a peer may reset at once, and then a second (nghttp2's own bound on rapid resets).
constexpr std::uint64_t reset_burst = 1000;
constexpr std::uint64_t reset_rate = 33;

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

}  // namespace qv::net::detail::h2
