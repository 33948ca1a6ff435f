#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/plugin/plugin_routes.h"
#include "quarvelline/engine/api/service/info_routes.h"
#include "quarvelline/engine/api/service/asset_routes.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/api/repository/repository_routes.h"
#include "quarvelline/engine/api/runners/run_routes.h"
#include "quarvelline/engine/api/runners/runner_routes.h"
#include "quarvelline/engine/api/secret/secret_routes.h"

namespace qv::engine::api::routes {

// Whether a route is served to anyone (open) or only behind the access layer (token).
enum class Access : std::uint8_t { open, token };
// Whether a route's request body is plain, secret material that every buffer wipes
// (service::RouteOptions::secret_body), read by the handler as it arrives
// (service::RouteOptions::stream_body), or not taken at all: the request is answered as soon as
// its head is in (service::RouteOptions::ignores_body).
enum class Body : std::uint8_t { plain, secret, stream, none };

// One route: the method and the path under /v1/ it answers, who may call it, and its handler.
struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Access access = Access::token;
  service::Handler handler;  // empty when the part that offers it was not given
  // A placeholder of the path read as text rather than as a UUID, if any.
  std::string_view text_placeholder{};
  Body body = Body::plain;
  // The route's own body limit and its answer to a body over it (the server's otherwise).
  std::optional<std::size_t> body_limit{};
  std::function<net::ServerResponse()> too_large{};
};

// The handlers of every API area, as the application composes them over its state. A test may
// give only the parts it exercises: the entries of the others have no handler.
struct ApiHandlers {
  service::InfoHandlers info{};
  service::CatalogHandlers catalog{};
  service::Handler algorithms{};
  runners::RunnerHandlers runners{};
  runners::RunHandlers runs{};
  repository::RepositoryHandlers repository{};
  secret::SecretHandlers secret{};
  plugin::PluginHandlers plugin{};
  service::Handler events{};
};

// Every route the engine serves, in mount order. This list is the only place a route is named;
// the route walk over the running program reads it.
std::vector<RouteEntry> route_table(const ApiHandlers& handlers);

// Adds every entry that has a handler to `router` (open entries outside the access layer).
// Fails on a malformed path or a method given twice for one path.
Status<> mount(service::Router& router, const std::vector<RouteEntry>& table);

}  // namespace qv::engine::api::routes
