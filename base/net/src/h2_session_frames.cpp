// What nghttp2 hands an HTTP/2 session as frames arrive and leave: a request's head field by
// field, its body chunk by chunk, its end, a stream's close, and the answer's bytes it asks for.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "h2_session_state.h"
#include "quarvelline/base/wipe.h"

namespace qv::net::detail::h2 {
namespace {

std::string_view text_of(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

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

}  // namespace qv::net::detail::h2
