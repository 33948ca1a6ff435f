#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/auth/caller.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/engine/api/service/router.h"

namespace qv::engine::api::service {

// What every API request passes before its route, from the outside in: the cross-origin rules
// (every OPTIONS is answered here, 200 with the allowed methods and headers), the WebSocket
// origin check (an upgrade from an origin not listed is refused 403), the access layer (every
// route but the open ones, unknown paths included), then the route's handler.
class ApiService final : public net::HttpService {
 public:
  // `allowed_origins` are validated origins, compared byte for byte with a request's Origin;
  // `clock` stamps the replies this layer gives itself and must outlive the service.
  ApiService(std::shared_ptr<const Router> router, std::vector<std::string> allowed_origins,
             std::shared_ptr<const auth::CallerResolver> resolver, const Clock& clock);

  std::size_t body_limit(const net::ServerRequestHead& head) const override;
  net::ServerResponse too_large(const net::ServerRequestHead& head) const override;
  // The route's RouteOptions::secret_body.
  bool secret_body(const net::ServerRequestHead& head) const override;
  // The route's RouteOptions::stream_body.
  bool stream_body(const net::ServerRequestHead& head) const override;
  // Every OPTIONS (answered by this layer), and the routes that take no body
  // (RouteOptions::ignores_body).
  bool ignores_body(const net::ServerRequestHead& head) const override;
  // The origin check and the access layer, on the head alone: a refused request's body is
  // never read. What they let through is handed to handle() and not checked twice; a request
  // without a verified caller (an open route, OPTIONS) is one of an unknown caller.
  boost::asio::awaitable<net::HeadVerdict> screen(const net::ServerRequestHead& head) override;
  boost::asio::awaitable<net::ServerReply> handle(net::ServerRequest request) override;

  const Router& router() const { return *router_; }
  const std::vector<std::string>& allowed_origins() const { return origins_; }

 private:
  // A head that passed the origin check and the access layer, with its caller (none on an open
  // route).
  struct Admitted {
    std::optional<auth::Caller> caller;
  };
  boost::asio::awaitable<std::variant<net::ServerResponse, Admitted>> admit(const net::ServerRequestHead& head) const;
  std::optional<std::string> allowed_origin(const net::ServerRequestHead& head) const;
  boost::asio::awaitable<net::ServerReply> route(net::ServerRequest request) const;

  std::shared_ptr<const Router> router_;
  std::vector<std::string> origins_;
  std::shared_ptr<const auth::CallerResolver> resolver_;
  const Clock& clock_;
};

// The log form of an Origin value: in double quotes, a quote inside as \", every byte that is
// neither a tab nor visible ASCII as \x and its lower-case hex value.
std::string quoted_origin(std::string_view origin);

}  // namespace qv::engine::api::service
