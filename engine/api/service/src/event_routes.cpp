// The event socket: the upgrade of GET /v1/events and one session per upgraded connection.
#include "quarvelline/engine/api/service/event_routes.h"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "quarvelline/auth/rejection.h"
#include "quarvelline/base/async/channel.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/service/event_protocol.h"

namespace qv::engine::api::service {

namespace asio = boost::asio;

namespace {

constexpr log::Target api_log{"API"};

// Hashes the id alone. Equal topics must therefore have equal ids; topics that differ but share an
// id merely fall into one bucket and are told apart by ==.
struct TopicHash {
  std::size_t operator()(const core::events::Topic& t) const noexcept { return std::hash<Uuid>{}(t.id); }
};

// Sends one message; false when the connection is to end.
asio::awaitable<bool> send_text(const net::WebSocket& ws, std::string text) {
  auto sent = co_await ws.send_text(std::move(text));
  if (!sent) {
    api_log.debug("Websocket send failed, closing connection: {}", sent.error().message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_message(const net::WebSocket& ws, const ServerMessage& message) {
  std::string text = write_server_message(message);
  co_return co_await send_text(ws, std::move(text));
}

using Incoming = Result<net::WebSocketMessage, net::NetError>;

// Reads the socket and hands each item over, one at a time (the session takes it before this
// reads the next); ends after a close frame or a failure, or when the session is gone.
asio::awaitable<void> read_socket(net::WebSocket ws, async::ChannelSender<Incoming> to_session) {
  while (true) {
    Incoming item = co_await ws.read();
    // Worked out before the move below, which leaves item without its contents. The close frame or
    // failure is still handed over, so the session learns why the reading stopped.
    const bool last = !item || item->kind == net::WebSocketMessage::Kind::close;
    if (!co_await to_session.send(std::move(item))) co_return;
    if (last) co_return;
  }
}

// One connection's session. Socket input and bus events are handled in a single coroutine, one
// after the other, so subscriptions_ needs no lock and two sends never overlap.
class EventSession {
 public:
  EventSession(net::WebSocket ws, std::shared_ptr<const EventSocketSettings> settings)
      : ws_(std::move(ws)), settings_(std::move(settings)) {}

  asio::awaitable<void> run() {
    // Subscribes before the welcome is sent, so events published during that send wait in the
    // receiver. Those for topics without a subscription are dropped in the loop.
    core::events::EventReceiver bus = settings_->bus.subscribe();
    const Uuid connection_id = settings_->random->uuid_v4();
    api_log.debug("Websocket connection {} established", connection_id.to_string());
    const ServerMessage welcome = WelcomeMessage{connection_id, 240000};
    if (!co_await send_message(ws_, welcome)) co_return end();

    // Room for one item: a client that sends faster than the session answers makes the reader wait
    // instead of filling memory.
    auto channel = async::make_channel<Incoming>(1);
    if (!channel) co_return end();
    auto& [to_session, incoming] = *channel;
    auto executor = co_await asio::this_coro::executor;
    // The reader runs on its own with its own copy of the socket and the only sender. When it
    // ends, the sender goes with it, and the loop below sees the channel closed.
    asio::co_spawn(executor, read_socket(ws_, std::move(to_session)), asio::detached);

    while (true) {
      // Waits for whichever side is ready first: index 0 is the socket, the other is the bus. This
      // only reports readiness, so the item is taken separately, and an empty result just means
      // waiting again.
      auto woke = co_await async::select(*settings_->random, incoming.ready(), bus.ready());
      if (woke.index() == 0) {
        auto item = incoming.try_recv();
        if (!item) {
          if (item.error().kind() == async::WaitError::Kind::empty) continue;
          co_return end();
        }
        if (!co_await on_socket_item(std::move(*item))) co_return end();
      } else {
        auto event = bus.try_recv();
        if (event) {
          // Filters before the event is written out, so events nobody here asked for cost no
          // serialization. The empty check spares a new connection even the hash lookup.
          if (subscriptions_.empty() || !subscriptions_.contains((*event)->topic)) continue;
          std::string text = write_event_message(**event);
          if (!co_await send_text(ws_, std::move(text))) co_return end();
          continue;
        }
        const auto kind = event.error().kind();
        if (kind == async::WaitError::Kind::empty) continue;
        // Falling behind does not end the session: the client is told how many events it lost, and
        // delivery goes on from what the receiver still holds. The count covers the whole bus,
        // including topics the client never subscribed to.
        if (kind == async::WaitError::Kind::lagged) {
          const std::uint64_t missed = event.error().missed();
          api_log.warn("Websocket connection lagged behind the event bus by {} events", missed);
          const ServerMessage lagged = ErrorMessage::lagged(missed);
          if (!co_await send_message(ws_, lagged)) co_return end();
          continue;
        }
        api_log.debug("Event bus closed, closing websocket connection");
        co_return end();
      }
    }
  }

 private:
  void end() { ws_.abort(); }

  // Handles one item from the reader; false tells run to end the connection. A command that cannot
  // be read is answered with an error and the connection stays open.
  asio::awaitable<bool> on_socket_item(Incoming item) {
    if (!item) {
      api_log.debug("Websocket receive failed, closing connection: {}", item.error().message());
      co_return false;
    }
    switch (item->kind) {
      case net::WebSocketMessage::Kind::close:
        co_return false;
      case net::WebSocketMessage::Kind::binary:
        // Binary frames are ignored without an answer, as commands are text.
        co_return true;
      case net::WebSocketMessage::Kind::text:
        break;
    }
    auto command = read_client_command(item->data);
    // Every message is built into a named value first: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    if (!command) {
      const ServerMessage reply = ErrorMessage::invalid_message(command.error().message());
      co_return co_await send_message(ws_, reply);
    }
    if (std::holds_alternative<PingCommand>(*command)) {
      const ServerMessage reply = PongMessage{};
      co_return co_await send_message(ws_, reply);
    }
    if (auto* unsubscribe = std::get_if<UnsubscribeCommand>(&*command)) {
      // Erasing a topic that was never subscribed does nothing, and the reply still lists it. The
      // loop has to come before the next line, which moves the topics away.
      for (const auto& t : unsubscribe->topics) subscriptions_.erase(t);
      const ServerMessage reply = UnsubscribedMessage{std::move(unsubscribe->topics)};
      co_return co_await send_message(ws_, reply);
    }
    auto& subscribe = std::get<SubscribeCommand>(*command);
    std::vector<core::events::Topic> accepted;
    // Remembers the outcome for each position so that the refusals can be sent after the
    // confirmation. For topics A, X, B with X unknown, the client gets one Subscribed with A and
    // B, then one error for X.
    std::vector<bool> known(subscribe.topics.size(), false);
    for (std::size_t i = 0; i < subscribe.topics.size(); ++i) {
      const auto& t = subscribe.topics[i];
      known[i] = co_await topic_exists(*settings_, t);
      if (known[i]) {
        // Takes effect at once, but run does not read the bus until this method returns, so no
        // event for the topic can overtake the confirmation. A topic named twice is stored once
        // and confirmed twice.
        subscriptions_.insert(t);
        accepted.push_back(t);
      }
    }
    // When no topic was accepted, no empty confirmation is sent and the client gets just the
    // errors.
    if (!accepted.empty()) {
      const ServerMessage reply = SubscribedMessage{std::move(accepted)};
      if (!co_await send_message(ws_, reply)) co_return false;
    }
    // Each refusal is built as it is sent.
    for (std::size_t i = 0; i < subscribe.topics.size(); ++i) {
      if (known[i]) continue;
      const ServerMessage reply = ErrorMessage::unknown_topic(subscribe.topics[i]);
      if (!co_await send_message(ws_, reply)) co_return false;
    }
    co_return true;
  }

  net::WebSocket ws_;
  std::shared_ptr<const EventSocketSettings> settings_;
  std::unordered_set<core::events::Topic, TopicHash> subscriptions_;
};

// Looks for the word anywhere in the lower-cased value, because Connection may hold a list such as
// "keep-alive, Upgrade".
bool contains_upgrade_token(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower.find("upgrade") != std::string::npos;
}

}  // namespace

// Asks the lookups in order and stops at the first that knows the topic, so cheaper ones belong in
// front. The plugin catalogue topic needs no lookup; with an empty list it is the only one that
// exists.
asio::awaitable<bool> topic_exists(const EventSocketSettings& settings, const core::events::Topic& topic) {
  if (topic == core::events::PLUGIN_CATALOG_TOPIC) co_return true;
  for (const auto& lookup : settings.topic_lookups) {
    const bool known = co_await lookup(topic);
    if (known) co_return true;
  }
  co_return false;
}

// Checks the settings once, at set-up, so that the handler and its sessions can use random and
// clock without testing them again. The settings then become shared and constant for all
// connections.
Result<Handler> event_socket_handler(EventSocketSettings settings) {
  if (settings.random == nullptr) return fail("the event socket needs a random source");
  if (settings.clock == nullptr) return fail("the event socket needs a clock");
  auto shared = std::make_shared<const EventSocketSettings>(std::move(settings));
  return Handler([shared](ApiRequest request) -> asio::awaitable<ApiReply> {
    const auto& headers = request.head.headers;
    // Over HTTP/2 the socket opens with an extended CONNECT, whose protocol the server hands on
    // as the Upgrade field; it has no Connection field and no key.
    const bool h2 = request.head.version >= 20;
    // The form of the handshake is checked before the caller, so a malformed upgrade gets its 400
    // or 405 even without one. The version is written as tens, as in route_method.
    if (h2 && request.method() != "CONNECT")
      co_return net::ServerResponse::text(405, "Request method must be `CONNECT`");
    if (!h2 && request.method() != "GET") co_return net::ServerResponse::text(405, "Request method must be `GET`");
    auto connection = headers.get("Connection");
    if (!h2 && (!connection || !contains_upgrade_token(*connection)))
      co_return net::ServerResponse::text(400, "Connection header did not include 'upgrade'");
    auto upgrade = headers.get("Upgrade");
    if (!upgrade || !net::iequals(*upgrade, "websocket"))
      co_return net::ServerResponse::text(400, "`Upgrade` header did not include 'websocket'");
    if (!h2 && !headers.contains("Sec-WebSocket-Key"))
      co_return net::ServerResponse::text(400, "`Sec-WebSocket-Key` header missing");
    // Required over both protocols, unlike Connection and the key, and the value must be exactly
    // "13".
    auto version = headers.get("Sec-WebSocket-Version");
    if (!version || *version != "13")
      co_return net::ServerResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    // Catches HTTP/1.0, whose version is 10; an otherwise complete handshake over it ends in a
    // 426.
    if (request.head.version < 11)
      co_return net::ServerResponse::text(
          426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    auto caller = request.require_caller();
    if (!caller) {
      co_return ApiResponse::error(caller.error().message(), reason_details(caller.error().code()),
                                   Instant(shared->clock->now_utc()))
          .reply(caller.error().status());
    }
    api_log.debug("Websocket upgrade for {}", (*caller)->subject);

    net::WebSocketAccept accept;
    const auto offered = net::offered_subprotocols(headers);
    // A subprotocol is named in the answer only if the client offered it, as the WebSocket
    // standard demands. Otherwise the field stays unset and the socket opens without one.
    if (std::find(offered.begin(), offered.end(), kEventSubprotocol) != offered.end())
      accept.subprotocol = std::string(kEventSubprotocol);
    accept.limits = shared->limits;
    // Runs after the handler has returned, so it shares the settings instead of referring to the
    // request. The EventSession lives in this coroutine's frame and lasts until run is finished.
    accept.session = [shared](net::WebSocket ws) -> asio::awaitable<void> {
      EventSession session(std::move(ws), shared);
      co_await session.run();
    };
    co_return accept;
  });
}

}  // namespace qv::engine::api::service
