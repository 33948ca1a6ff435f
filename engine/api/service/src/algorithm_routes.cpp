// GET /v1/algorithms: the kinds the algorithm factory knows and whether each can be made now.
#include "quarvelline/engine/api/service/algorithm_routes.h"

#include <algorithm>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"

namespace qv::engine::api::service {

namespace {

// Nothing is cached: each request takes the factory's read lock, builds the whole JSON array from
// the current definitions, releases the lock and only then replies.
constexpr log::Target api_log{"API"};

}  // namespace

std::string algorithm_listing(const quant::algorithm::AlgorithmFactory& factory) {
  struct Listing {
    sdk::quant::algorithm::Definition definition;
    bool available;
  };
  std::vector<Listing> listing;
  for (auto& d : factory.definitions()) {
    // Read before the move below, which may leave d.id empty.
    const bool available = factory.is_available(d.id);
    listing.push_back({std::move(d), available});
  }
  // Kinds that share a name keep the order in which the factory gave them.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const Listing& a, const Listing& b) { return a.definition.name < b.definition.name; });
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& l : listing) {
    w.begin_object();
    // Writes the definition's members into the object already open, so "available" stands beside
    // them and not one level above.
    json::description_of<sdk::quant::algorithm::Definition>().write_members(w, l.definition);
    w.key("available");
    w.boolean(l.available);
    w.end_object();
  }
  w.end_array();
  return out;
}

Handler algorithm_list_handler(async::RwLock<quant::algorithm::AlgorithmFactory> factory) {
  // The coroutine reads factory from the closure, so the handler must outlive every call still
  // running.
  return [factory](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    api_log.trace("GET /algorithms");
    auto guard = co_await factory.read();
    if (!guard) co_return net::ServerResponse::text(503, "The algorithm registry is not available");
    std::string body = algorithm_listing(**guard);
    // The body is finished text by now, so the lock need not be held while the reply is made.
    guard->unlock();
    co_return net::ServerResponse::json(200, std::move(body));
  };
}

}  // namespace qv::engine::api::service
