// The layers in front of the routes: cross-origin rules, WebSocket origin check, access layer.
#include "quarvelline/engine/api/service/api_service.h"

#include <algorithm>
#include <any>
#include <exception>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/wipe.h"
#include "quarvelline/engine/api/service/api_response.h"

namespace qv::engine::api::service {

namespace {

constexpr log::Target api_log{"API"};
// Applies where the router names no limit for a route: 2 * 1024 * 1024 is 2097152 bytes, or 2 MiB.
constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Names the request headers an answer may depend on, so that a cache does not hand one origin's
// answer to another.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "authorization,content-type";

// Accepts tab and the bytes 0x20 to 0x7E. An empty text passes, since all_of holds on an empty
// range, so a caller that needs content must check for it separately.
bool valid_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Decides which requests face the origin check in admit. A missing, empty or unprintable Upgrade
// value counts as no upgrade; the comparison ignores case, so "WebSocket" matches.
bool is_upgrade_to_websocket(const net::HttpHeaders& headers) {
  auto upgrade = headers.get("Upgrade");
  return upgrade && !upgrade->empty() && valid_text(*upgrade) && net::iequals(*upgrade, "websocket");
}

// Vary is set even when no origin is allowed, because the absence of Access-Control-Allow-Origin
// also depends on the request's Origin. Without that second header a browser keeps the answer from
// the calling page.
void add_cors_headers(net::HttpHeaders& headers, std::optional<std::string_view> allowed_origin) {
  headers.set("Vary", std::string(kVary));
  if (allowed_origin) headers.set("Access-Control-Allow-Origin", std::string(*allowed_origin));
}

// The method a request is routed by: an HTTP/2 extended CONNECT opens what a GET upgrade opens
// over HTTP/1.1.
std::string_view route_method(const net::ServerRequestHead& head) {
  // Versions are written as tens, so 20 is HTTP/2 and 11 is HTTP/1.1. Only the router sees the
  // GET: the head stays as it is, and the event socket handler still finds CONNECT in it.
  if (head.version >= 20 && head.method == "CONNECT" && !head.protocol.empty()) return "GET";
  return head.method;
}

net::ServerResponse empty(int status) {
  net::ServerResponse r;
  r.status = status;
  return r;
}

}  // namespace

// Makes a header value fit for one log line: quotes get a backslash and bytes outside printable
// ASCII and tab become hex without padding. A newline turns into \xa and the byte 0xE9 into \xe9,
// so neither can break the line.
std::string quoted_origin(std::string_view origin) {
  std::string out = "\"";
  for (char c : origin) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b <= 0x7E)) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:x}", b);
    }
  }
  out.push_back('"');
  return out;
}

ApiService::ApiService(std::shared_ptr<const Router> router, std::vector<std::string> allowed_origins,
                       std::shared_ptr<const auth::CallerResolver> resolver, const Clock& clock)
    : router_(std::move(router)), origins_(std::move(allowed_origins)), resolver_(std::move(resolver)), clock_(clock) {}

std::size_t ApiService::body_limit(const net::ServerRequestHead& head) const {
  return router_->body_limit(head.method, head.path()).value_or(kDefaultBodyLimit);
}

// Asks under the routed method, so an extended CONNECT gets the properties of the GET route it
// opens.
bool ApiService::secret_body(const net::ServerRequestHead& head) const {
  return router_->secret_body(route_method(head), head.path());
}

bool ApiService::stream_body(const net::ServerRequestHead& head) const {
  return router_->stream_body(route_method(head), head.path());
}

// OPTIONS is listed apart because handle answers it before any routing, without looking at the
// body.
bool ApiService::ignores_body(const net::ServerRequestHead& head) const {
  return head.method == "OPTIONS" || router_->ignores_body(route_method(head), head.path());
}

// Prefers the route's own answer and falls back to a plain 413. The cross-origin headers are added
// here because handle adds them just to the replies it produces itself; without them a page could
// not read why its upload failed.
net::ServerResponse ApiService::too_large(const net::ServerRequestHead& head) const {
  auto answer = router_->too_large(route_method(head), head.path());
  if (!answer) answer = net::ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  add_cors_headers(answer->headers, allowed_origin(head));
  return *answer;
}

// Compares the whole Origin text with each listed entry, with no case folding or trimming, so an
// entry that ends in a slash does not match an Origin without one. Returns a copy, which stays
// valid after the request is moved.
std::optional<std::string> ApiService::allowed_origin(const net::ServerRequestHead& head) const {
  if (auto origin = head.headers.get("Origin")) {
    if (std::find(origins_.begin(), origins_.end(), *origin) != origins_.end()) return std::string(*origin);
  }
  return std::nullopt;
}

// Judges a request by its head alone. A refusal goes out with cross-origin headers already on it;
// otherwise the Admitted result travels in the verdict, and route takes it back out so that the
// caller is not resolved twice.
boost::asio::awaitable<net::HeadVerdict> ApiService::screen(const net::ServerRequestHead& head) {
  net::HeadVerdict verdict;
  verdict.known_caller = false;
  // Preflight requests carry no credentials, so asking the resolver would refuse them; handle
  // answers them without a caller.
  if (head.method == "OPTIONS") co_return verdict;
  auto admitted = co_await admit(head);
  if (auto* refusal = std::get_if<net::ServerResponse>(&admitted)) {
    add_cors_headers(refusal->headers, allowed_origin(head));
    verdict.refusal = std::move(*refusal);
  } else {
    // Must be read before the next statement moves the Admitted value away. It stays false on an
    // open route, where admit resolves nobody.
    verdict.known_caller = std::get<Admitted>(admitted).caller.has_value();
    verdict.screened = std::get<Admitted>(std::move(admitted));
  }
  co_return verdict;
}

boost::asio::awaitable<net::ServerReply> ApiService::handle(net::ServerRequest request) {
  // Cross-origin rules, for every request and every path.
  const std::optional<std::string> allowed_origin = this->allowed_origin(request.head);
  // Answered with 200 for any path, even one no route serves, and before the router or the access
  // layer is asked.
  if (request.head.method == "OPTIONS") {
    net::ServerResponse r = empty(200);
    add_cors_headers(r.headers, allowed_origin);
    r.headers.set("Access-Control-Allow-Methods", std::string(kAllowMethods));
    r.headers.set("Access-Control-Allow-Headers", std::string(kAllowHeaders));
    co_return r;
  }
  net::ServerReply reply;
  try {
    // The request is gone after this move, which is why allowed_origin was copied out of its head
    // beforehand.
    reply = co_await route(std::move(request));
  } catch (const std::exception& e) {
    api_log.error("A request handler failed: {}", e.what());
    // The exception's text goes to the log alone; the client gets a fixed message. The reply then
    // takes the normal way out, so a 500 carries the cross-origin headers too.
    reply = ApiResponse::error("The engine failed to answer the request", std::nullopt, Instant(clock_.now_utc())).reply(500);
  }
  if (auto* r = std::get_if<net::ServerResponse>(&reply)) {
    add_cors_headers(r->headers, allowed_origin);
  } else {
    add_cors_headers(std::get<net::WebSocketAccept>(reply).headers, allowed_origin);
  }
  co_return reply;
}

// Returns either a refusal to send or the admitted caller. The origin check comes first, so an
// upgrade from an unlisted origin is turned away before the resolver does any work.
boost::asio::awaitable<std::variant<net::ServerResponse, ApiService::Admitted>> ApiService::admit(
    const net::ServerRequestHead& head) const {
  const auto& headers = head.headers;
  // The WebSocket origin check: upgrades from browsers must come from a listed origin.
  if (is_upgrade_to_websocket(headers)) {
    // An upgrade without an Origin header passes this step, as browsers send one with each
    // WebSocket handshake and other clients need not. It still has to pass the access layer below.
    if (auto origin = headers.get("Origin")) {
      const bool listed =
          valid_text(*origin) && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
      if (!listed) {
        api_log.warn("Refused a websocket upgrade from an origin server.allowed_origins does not name: {}",
                     quoted_origin(*origin));
        co_return ApiResponse::error("This origin is not allowed to open the event socket",
                                     reason_details("origin_not_allowed"), Instant(clock_.now_utc()))
            .reply(403);
      }
    }
  }

  Admitted admitted;
  // Whatever the router does not report as open needs a caller. On an open route the caller stays
  // empty, and a handler that wants one has to ask for it through require_caller.
  if (!router_->match(route_method(head), head.path()).open) {
    auto resolved = co_await resolver_->resolve(headers);
    if (!resolved) {
      auth::log_refusal(head.method, head.target, resolved.error());
      co_return ApiResponse::error(resolved.error().message(), reason_details(resolved.error().code()),
                                   Instant(clock_.now_utc()))
          .reply(resolved.error().status());
    }
    admitted.caller = std::move(*resolved);
  }
  co_return admitted;
}

boost::asio::awaitable<net::ServerReply> ApiService::route(net::ServerRequest request) const {
  // Requests from the server were admitted on their head already.
  std::optional<auth::Caller> caller;
  // The pointer form of any_cast gives null instead of throwing when the request holds no Admitted
  // value. Such a request was not screened, so it is admitted here, and a refusal gets its
  // cross-origin headers in handle.
  if (auto* screened = std::any_cast<Admitted>(&request.screened)) {
    caller = std::move(screened->caller);
  } else {
    auto admitted = co_await admit(request.head);
    if (auto* refusal = std::get_if<net::ServerResponse>(&admitted)) co_return std::move(*refusal);
    caller = std::move(std::get<Admitted>(admitted).caller);
  }
  Router::Match match = router_->match(route_method(request.head), request.head.path());
  // A secret body that reaches no handler is wiped here, where it is dropped.
  if (match.kind != Router::Match::Kind::found && match.secret_body) wipe_text(request.body);
  switch (match.kind) {
    case Router::Match::Kind::not_found:
      co_return empty(404);
    case Router::Match::Kind::method_not_allowed:
      co_return empty(405);
    case Router::Match::Kind::bad_id:
      co_return net::ServerResponse::text(400, std::move(match.bad_id_text));
    case Router::Match::Kind::found:
      break;
  }
  // Takes ids and texts out of the match but leaves handler and head_only in place, since both are
  // read after this. The request must not be used any more.
  ApiRequest api_request{std::move(request.head), std::move(request.body), std::move(match.ids), std::move(caller),
                         std::move(match.texts), std::move(request.body_stream)};
  net::ServerReply reply = co_await (*match.handler)(std::move(api_request));
  // The mark exists on plain responses; an accepted WebSocket passes through unchanged.
  if (match.head_only) {
    if (auto* r = std::get_if<net::ServerResponse>(&reply)) r->head_only = true;
  }
  co_return reply;
}

}  // namespace qv::engine::api::service
