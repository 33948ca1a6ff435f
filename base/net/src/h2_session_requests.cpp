// The requests of an HTTP/2 session: their turns (at most h2_max_active at once), the service's
// screen of each head, the handlers, the answers handed to nghttp2, and the WebSocket tunnels an
// extended CONNECT opens.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "h2_session_state.h"
#include "spawn_completion.h"
#include "websocket_accept.h"

namespace qv::net::detail::h2 {
namespace {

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

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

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

}  // namespace qv::net::detail::h2
