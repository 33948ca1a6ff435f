#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/auth/caller.h"
#include "quarvelline/auth/rejection.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/uuid.h"

namespace qv::engine::api::service {

// One request as a route's handler sees it: the head and body as they arrived, the path's
// placeholders already read as UUIDs, and the caller the access layer verified.
struct ApiRequest {
  net::ServerRequestHead head{};
  std::string body{};
  // Every {placeholder} of the route read as a UUID, in path order, by name.
  std::vector<std::pair<std::string, Uuid>> ids{};
  // Set by the access layer on every route behind it; none on open routes.
  std::optional<auth::Caller> caller{};
  // Every text placeholder of the route (RouteOptions::text_placeholders), decoded, by name.
  std::vector<std::pair<std::string, std::string>> texts{};
  // The body, unread, on a route that streams it (RouteOptions::stream_body); `body` is then
  // empty. Null on every other route.
  std::shared_ptr<net::BodyStream> body_stream{};

  std::string_view method() const { return head.method; }
  std::string_view path() const { return head.path(); }
  // The value of the placeholder `name` (the nil UUID when the route has none by that name).
  Uuid id(std::string_view name) const;
  // The decoded text of the text placeholder `name` (empty when the route has none by that name).
  std::string_view text(std::string_view name) const;
  // The query string: what follows "?" in the target, read by `read_query` (query_string.h).
  std::string_view query() const;
  // The caller, or the access layer's internal-error refusal when none is attached.
  Result<const auth::Caller*, auth::AuthRejection> require_caller() const;
  // The request's bearer token, for handlers that act for the caller elsewhere. Never log it.
  std::optional<std::string_view> bearer_token() const;
};

// What a handler answers: a response, or the acceptance of a WebSocket upgrade.
using ApiReply = net::ServerReply;
// A route's handler. It must not throw: every failure becomes a reply (a throw is answered 500).
using Handler = std::function<boost::asio::awaitable<ApiReply>(ApiRequest)>;

struct RouteOptions {
  // Served without the access layer (the health route only).
  bool open = false;
  // Largest request body this route takes (the server's 2 MiB otherwise).
  std::optional<std::size_t> body_limit{};
  // Placeholders read as text rather than as a UUID: percent-decoded, refused with 400
  // "Invalid URL: ..." when the result is not UTF-8 or holds a control character. Every method
  // of one path names the same ones.
  std::vector<std::string> text_placeholders{};
  // The body holds secret material (a submitted key): the server reads it into buffers it wipes
  // and wipes its read buffer after it (net::HttpService::secret_body), and a body that goes to
  // no handler is wiped where it is dropped. The handler wipes the body it is given.
  bool secret_body = false;
  // The handler reads the body itself as it arrives (ApiRequest::body_stream) instead of
  // getting it whole: for bodies too large to hold in memory.
  bool stream_body = false;
  // The handler takes no body: the request is answered as soon as its head is in, and a body
  // sent with it is never read (net::HttpService::ignores_body).
  bool ignores_body = false;
  // The answer to a body over this route's limit, when it is not the server's own.
  std::function<net::ServerResponse()> too_large{};
};

// Matches request paths to the routes mounted on it; the route table (api/routes) mounts every
// route of the engine. Paths are relative to /v1/ ("runner/{id}/run"), made of literal segments
// and {name} placeholders, each placeholder a UUID unless the route reads it as text: a request
// whose placeholder is not one is refused with 400 "Invalid URL: ..." before the handler runs. A route served for GET answers
// HEAD as well. Built once at start-up, then shared read-only.
class Router {
 public:
  // Fails on a malformed path or a method given twice for one path.
  Status<> add(std::string_view method, std::string_view path, Handler handler, RouteOptions options = {});

  struct RouteInfo {
    std::string method;
    std::string path;  // as registered, e.g. "runner/{id}"
    bool open = false;
  };
  // Every route in registration order.
  std::vector<RouteInfo> routes() const;

  struct Match {
    enum class Kind : std::uint8_t { found, not_found, method_not_allowed, bad_id };
    Kind kind = Kind::not_found;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, Uuid>> ids{};
    std::vector<std::pair<std::string, std::string>> texts{};
    std::string bad_id_text{};  // "Invalid URL: ..." for bad_id
    bool open = false;          // the path is served outside the access layer
    std::optional<std::size_t> body_limit{};
    bool secret_body = false;   // the route's own (RouteOptions::secret_body)
    bool stream_body = false;   // the route's own (RouteOptions::stream_body)
    bool ignores_body = false;  // the route's own (RouteOptions::ignores_body)
    const std::function<net::ServerResponse()>* too_large = nullptr;  // the route's own, if any
    bool head_only = false;     // a HEAD served by a GET route
  };
  // The route of a request path (with the /v1/ prefix) and method.
  Match match(std::string_view method, std::string_view path) const;
  // Largest body for a request head (no token check yet): the route's own, else none.
  std::optional<std::size_t> body_limit(std::string_view method, std::string_view path) const;
  // Whether a request head's body is secret: its route's, also when its placeholder is refused.
  bool secret_body(std::string_view method, std::string_view path) const;
  // Whether a request head's body goes to its handler unread (RouteOptions::stream_body).
  bool stream_body(std::string_view method, std::string_view path) const;
  // Whether a request head is answered without its body: its route takes none
  // (RouteOptions::ignores_body), or its path is open and the method one it does not serve.
  bool ignores_body(std::string_view method, std::string_view path) const;
  // The route's own answer to a body over its limit, if it has one.
  std::optional<net::ServerResponse> too_large(std::string_view method, std::string_view path) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_{};
};

}  // namespace qv::engine::api::service
