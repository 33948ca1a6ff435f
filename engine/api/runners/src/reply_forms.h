// The reply forms every runner, run and live handler writes, and the binding of a handler to
// the services it shares with the others of its family.
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/api/service/router.h"

namespace qv::engine::api::runners::detail {

inline json::Value text_value(std::string_view text) { return json::Value(text); }
inline json::Value id_value(const Uuid& id) { return json::Value(id.to_string()); }

// A JSON object with `members` in their order.
inline json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [name, value] : members) o.set(std::move(name), std::move(value));
  return json::Value(std::move(o));
}

// A reply with no body.
inline net::ServerResponse no_content(int status) {
  net::ServerResponse r;
  r.status = status;
  return r;
}

// A handler that calls `call` with `shared` and the request: a function of (shared, request)
// or a member function of `Shared` taking the request. `shared` lives as long as the handler.
template <class Shared, class Call>
service::Handler bind(std::shared_ptr<const Shared> shared, Call call) {
  return [shared = std::move(shared), call](service::ApiRequest request) -> boost::asio::awaitable<service::ApiReply> {
    co_return co_await std::invoke(call, shared, std::move(request));
  };
}

}  // namespace qv::engine::api::runners::detail
