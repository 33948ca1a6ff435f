#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/net/tls.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_event.h"
#include "quarvelline/engine/quant/data/data_services.h"

namespace qv::engine::data::cloud {

// ---------------------------------------------------------------------------------------------
// The data plane's event socket as the engine reads it: JSON text frames tagged by `type`, an
// "event" carrying a payload about one object, tagged by `kind`.

enum class ErrorCode : std::uint8_t { InvalidMessage, UnknownTopic, Lagged };
std::string_view error_code_name(ErrorCode code);

struct PlaneObjectReady {
  std::string series;
  std::string month;
};
struct PlaneObjectUnavailable {
  std::string series;
  std::string month;
  std::optional<std::string> reason;
};
struct PlaneObjectFailed {
  std::string series;
  std::string month;
  std::optional<bool> retryable;
  std::optional<std::string> reason;
};
// Any other kind: a valid event that carries nothing.
struct PlaneOtherEvent {};
using PlaneEvent = std::variant<PlaneObjectReady, PlaneObjectUnavailable, PlaneObjectFailed, PlaneOtherEvent>;

struct ServerWelcome {
  Uuid connection_id;
  std::uint64_t heartbeat_interval_ms = 0;
};
struct ServerSubscribed {
  std::vector<Uuid> topics;
};
struct ServerUnsubscribed {
  std::vector<Uuid> topics;
};
struct ServerEvent {
  Uuid topic;
  Instant timestamp{};
  json::Value payload;
};
struct ServerPong {};
struct ServerError {
  ErrorCode code = ErrorCode::InvalidMessage;
  std::string message;
  bool retryable = false;
};
using ServerMessage = std::variant<ServerWelcome, ServerSubscribed, ServerUnsubscribed, ServerEvent, ServerPong, ServerError>;

// One text frame as a ServerMessage; the reader's message when it is none (also when a key
// is given twice anywhere in it).
Result<ServerMessage> read_server_message(std::string_view frame);
// An event's payload; the reader's message when it is none.
Result<PlaneEvent> read_plane_event(const json::Value& payload);
// The progress event a plane event is published as; none for the catch-all kind.
std::optional<repository::DataEvent> data_event_of(const PlaneEvent& event);
// {"action":"subscribe","topics":[...]} and {"action":"ping"}.
std::string subscribe_command(const std::vector<Uuid>& topics);
std::string ping_command();
// The ids that are UUID texts, in order; the others are left out.
std::vector<Uuid> task_ids_as_uuids(const std::vector<std::string>& ids);

// The tasks whose end (not published, or failed for good) the socket task has published, so
// that the watcher does not publish the same end again. Shared by the two; safe across threads.
class RelayedEnds {
 public:
  void add(const Uuid& task);
  bool contains(std::string_view task) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> tasks_;
};

// ---------------------------------------------------------------------------------------------

struct EventSocketSettings {
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds ping_period{120000};
  std::chrono::milliseconds first_backoff{2000};
  std::chrono::milliseconds longest_backoff{60000};
  // A connection that lasted this long is followed by an immediate reconnection.
  std::chrono::milliseconds long_connection{60000};
  std::size_t topics_per_subscribe = 100;
  net::TlsSettings tls{};
};

// The socket task's record: where it connects, as whom, the task ids it follows, where it
// publishes and whom it wakes. Every reconnection subscribes the same ids again.
struct EventSocket {
  std::string url;
  std::string token;
  std::vector<Uuid> topics;
  quant::data::DataEventSink sink;
  async::WakeSignal wake;
  std::shared_ptr<RelayedEnds> relayed = std::make_shared<RelayedEnds>();
  boost::asio::any_io_executor executor;
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<RandomSource> random;
  EventSocketSettings settings;

  // Connects, subscribes the task ids and starts the socket task; none (the watcher polls)
  // when no id is a UUID or the first connection fails.
  static boost::asio::awaitable<std::optional<async::Task<void>>> open(EventSocket socket,
                                                                       std::vector<std::string> ids);
  // One connection attempt within the handshake time-out, subscribed; none when it failed.
  static boost::asio::awaitable<std::optional<net::WebSocket>> connect(const EventSocket& socket);
  // The socket task: reads frames, publishes object events, wakes the watcher, pings, and
  // reconnects with back-off. Ends only when cancelled.
  static boost::asio::awaitable<void> run(EventSocket socket, net::WebSocket stream);
};

// Codecs of the wire records.
inline auto json_description(json::type_t<PlaneObjectReady>) {
  using R = PlaneObjectReady;
  return json::record<R>("variant PlaneEvent::ObjectReady", json::field("series", &R::series),
                         json::field("month", &R::month));
}
// The optional values of a plane event are defaulted: its array form may end before them.
inline auto json_description(json::type_t<PlaneObjectUnavailable>) {
  using R = PlaneObjectUnavailable;
  return json::record<R>("variant PlaneEvent::ObjectUnavailable", json::field("series", &R::series),
                         json::field("month", &R::month), json::defaulted_field("reason", &R::reason));
}
inline auto json_description(json::type_t<PlaneObjectFailed>) {
  using R = PlaneObjectFailed;
  return json::record<R>("variant PlaneEvent::ObjectFailed", json::field("series", &R::series),
                         json::field("month", &R::month), json::defaulted_field("retryable", &R::retryable),
                         json::defaulted_field("reason", &R::reason));
}
inline auto json_description(json::type_t<PlaneOtherEvent>) { return json::record<PlaneOtherEvent>("variant PlaneEvent::Other"); }
inline auto json_description(json::type_t<ServerWelcome>) {
  using R = ServerWelcome;
  return json::record<R>("variant ServerMessage::Welcome", json::field("connection_id", &R::connection_id),
                         json::field("heartbeat_interval_ms", &R::heartbeat_interval_ms));
}
inline auto json_description(json::type_t<ServerSubscribed>) {
  using R = ServerSubscribed;
  return json::record<R>("variant ServerMessage::Subscribed", json::field("topics", &R::topics));
}
inline auto json_description(json::type_t<ServerUnsubscribed>) {
  using R = ServerUnsubscribed;
  return json::record<R>("variant ServerMessage::Unsubscribed", json::field("topics", &R::topics));
}
inline auto json_description(json::type_t<ServerEvent>) {
  using R = ServerEvent;
  return json::record<R>("variant ServerMessage::Event", json::field("topic", &R::topic),
                         json::field("timestamp", &R::timestamp), json::field("payload", &R::payload));
}
inline auto json_description(json::type_t<ServerPong>) { return json::record<ServerPong>("variant ServerMessage::Pong"); }
// The codes by their texts, or by their numbers 0, 1 and 2.
struct ErrorCodeDescription {
  json::ReadStatus read(json::Reader& reader, ErrorCode& out) const;
  void write(json::Writer& writer, const ErrorCode& code) const;
};
inline auto json_description(json::type_t<ErrorCode>) { return ErrorCodeDescription{}; }
inline auto json_description(json::type_t<ServerError>) {
  using R = ServerError;
  return json::record<R>("variant ServerMessage::Error", json::field("code", &R::code),
                         json::field("message", &R::message), json::field("retryable", &R::retryable));
}
inline auto json_description(json::type_t<ServerMessage>) {
  return json::tagged<ServerMessage>("type", "ServerMessage", {"welcome", "subscribed", "unsubscribed", "event", "pong", "error"});
}
inline auto json_description(json::type_t<PlaneEvent>) {
  return json::tagged<PlaneEvent>("kind", "PlaneEvent", {"object_ready", "object_unavailable", "object_failed", "other"});
}

}  // namespace qv::engine::data::cloud
