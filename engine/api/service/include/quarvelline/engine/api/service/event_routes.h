#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <functional>
#include <memory>
#include <vector>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/events/event_bus.h"

namespace qv::engine::api::service {

// Whether a topic names something that publishes (a runner, a live run in flight, a download
// job). Each look-up takes and releases its own lock.
using TopicLookup = std::function<boost::asio::awaitable<bool>(const core::events::Topic&)>;

struct EventSocketSettings {
  core::events::EventBus bus;
  // Tried in order after the plug-in catalogue's topic; the first that says yes wins.
  std::vector<TopicLookup> topic_lookups{};
  // Connection ids and the order in which each round polls the socket and the bus; must be
  // safe to share between threads (both sources of base are).
  RandomSource* random = nullptr;
  // Stamps the refusals of the upgrade; must outlive the route.
  const Clock* clock = nullptr;
  // Limits of every upgraded connection: 64 MiB messages and the idle ping of the server.
  net::WebSocketLimits limits{};
};

// The subprotocol the event socket speaks.
inline constexpr std::string_view kEventSubprotocol = "quarvelline.v1";

// The handler of the upgrade to the event socket (checks 405/400/426, subprotocol
// "quarvelline.v1" when offered, never an "auth.bearer." entry), then one event session per
// connection; the route table mounts it. Fails without a random source or a clock.
Result<Handler> event_socket_handler(EventSocketSettings settings);

// Whether `topic` is known: the plug-in catalogue's topic, or one that a look-up knows.
boost::asio::awaitable<bool> topic_exists(const EventSocketSettings& settings, const core::events::Topic& topic);

}  // namespace qv::engine::api::service
