// The event socket's message shapes, read and written through the record codec.
#include "quarvelline/engine/api/service/event_protocol.h"

#include <fmt/format.h>

#include "quarvelline/base/json/at_most.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"

namespace qv::engine::api::service {

// The cap on topics belongs to the record's description, so the codec applies it while reading and
// the session does not have to count.
auto json_description(json::type_t<SubscribeCommand>) {
  return json::record<SubscribeCommand>(
      "Subscribe", json::field("topics", &SubscribeCommand::topics).with(json::at_most(kMaxTopicsPerCommand)));
}
auto json_description(json::type_t<UnsubscribeCommand>) {
  return json::record<UnsubscribeCommand>(
      "Unsubscribe", json::field("topics", &UnsubscribeCommand::topics).with(json::at_most(kMaxTopicsPerCommand)));
}
auto json_description(json::type_t<PingCommand>) { return json::record<PingCommand>("Ping"); }
// The tags are matched to the alternatives of ClientCommand by position, so this list and the
// variant must keep the same order. A ping has no fields and is just {"action":"ping"}.
auto json_description(json::type_t<ClientCommand>) {
  return json::tagged<ClientCommand>("action", "ClientCommand", {"subscribe", "unsubscribe", "ping"});
}

// to_text further down repeats these names for the debug text, so a change to one needs the same
// change in the other.
auto json_description(json::type_t<SocketErrorCode>) {
  return json::enumeration<SocketErrorCode>({{SocketErrorCode::InvalidMessage, "invalid_message"},
                                             {SocketErrorCode::UnknownTopic, "unknown_topic"},
                                             {SocketErrorCode::Lagged, "lagged"}});
}
auto json_description(json::type_t<WelcomeMessage>) {
  return json::record<WelcomeMessage>("Welcome", json::field("connection_id", &WelcomeMessage::connection_id),
                                      json::field("heartbeat_interval_ms", &WelcomeMessage::heartbeat_interval_ms));
}
auto json_description(json::type_t<SubscribedMessage>) {
  return json::record<SubscribedMessage>("Subscribed", json::field("topics", &SubscribedMessage::topics));
}
auto json_description(json::type_t<UnsubscribedMessage>) {
  return json::record<UnsubscribedMessage>("Unsubscribed", json::field("topics", &UnsubscribedMessage::topics));
}
// This shape must agree with what Event::json_members produces: outgoing events are put together
// from those members in write_event_message, while read_server_message reads them by this
// description.
auto json_description(json::type_t<EventMessage>) {
  return json::record<EventMessage>(
      "Event", json::field("topic", &EventMessage::topic),
      json::field("timestamp", &EventMessage::timestamp).with(json::as_text<core::events::EventTime>),
      json::field("payload", &EventMessage::payload));
}
auto json_description(json::type_t<PongMessage>) { return json::record<PongMessage>("Pong"); }
auto json_description(json::type_t<ErrorMessage>) {
  return json::record<ErrorMessage>("Error", json::field("code", &ErrorMessage::code),
                                    json::field("message", &ErrorMessage::message),
                                    json::field("retryable", &ErrorMessage::retryable));
}
// As with the client commands, the tags follow the order of the alternatives in ServerMessage. A
// new message type needs its tag at the same position.
auto json_description(json::type_t<ServerMessage>) {
  return json::tagged<ServerMessage>("type", "ServerMessage",
                                     {"welcome", "subscribed", "unsubscribed", "event", "pong", "error"});
}

// A failure carries the reader's message, which the session sends back to the client as an
// invalid_message error.
Result<ClientCommand> read_client_command(std::string_view text) { return json::from_text<ClientCommand>(text); }
std::string write_client_command(const ClientCommand& command) { return json::to_text(command); }

std::string_view to_text(SocketErrorCode code) {
  switch (code) {
    case SocketErrorCode::InvalidMessage:
      return "invalid_message";
    case SocketErrorCode::UnknownTopic:
      return "unknown_topic";
    case SocketErrorCode::Lagged:
      return "lagged";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new code is not handled.
  return "invalid_message";
}

// Not retryable, because the same text would fail to read again. The reader's fault is passed on
// as the message.
ErrorMessage ErrorMessage::invalid_message(std::string reader_fault) {
  return {SocketErrorCode::InvalidMessage, std::move(reader_fault), false};
}
ErrorMessage ErrorMessage::unknown_topic(const core::events::Topic& topic) {
  return {SocketErrorCode::UnknownTopic, fmt::format("No such topic: '{}'", topic.to_string()), false};
}
// The one error marked retryable. For missed = 3 the message reads "Dropped 3 event(s) because
// this connection fell behind"; the session stays open after sending it.
ErrorMessage ErrorMessage::lagged(std::uint64_t missed) {
  return {SocketErrorCode::Lagged, fmt::format("Dropped {} event(s) because this connection fell behind", missed), true};
}

std::string write_server_message(const ServerMessage& message) { return json::to_text(message); }

// Wraps the members the event supplies in a tagged object, without going through the codec. The
// members must come without outer braces and must not be empty, because the prefix already ends in
// a comma.
std::string write_event_message(const core::events::Event& event) {
  std::string_view members = event.json_members();
  std::string out;
  // Makes room for the exact size: the prefix has 16 characters and the closing brace is one more.
  // Members of 11 characters, such as "topic":"t", give a text of 28.
  out.reserve(members.size() + 17);
  out += R"({"type":"event",)";
  out += members;
  out += '}';
  return out;
}

Result<ServerMessage> read_server_message(std::string_view text) { return json::from_text<ServerMessage>(text); }

namespace {

// Writes the separator before each item but the first, so one topic gives [a], two give [a, b] and
// none gives [].
std::string topics_debug(const std::vector<core::events::Topic>& topics) {
  std::string out = "[";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i) out += ", ";
    out += topics[i].debug_string();
  }
  return out + "]";
}

}  // namespace

// Gives a readable form that is not JSON. There is no catch-all overload, so a new message type
// without one of its own stops the build at std::visit.
std::string debug_string(const ServerMessage& message) {
  struct Visitor {
    std::string operator()(const WelcomeMessage& m) const {
      // Doubled braces are how fmt prints a single one.
      return fmt::format("Welcome {{ connection_id: {}, heartbeat_interval_ms: {} }}", m.connection_id.to_string(),
                         m.heartbeat_interval_ms);
    }
    std::string operator()(const SubscribedMessage& m) const {
      return fmt::format("Subscribed {{ topics: {} }}", topics_debug(m.topics));
    }
    std::string operator()(const UnsubscribedMessage& m) const {
      return fmt::format("Unsubscribed {{ topics: {} }}", topics_debug(m.topics));
    }
    std::string operator()(const EventMessage& m) const {
      // Builds an Event from the message's parts so that both print in the same form.
      return fmt::format("Event({})", core::events::Event(m.topic, m.timestamp, m.payload).debug_string());
    }
    std::string operator()(const PongMessage&) const { return "Pong"; }
    std::string operator()(const ErrorMessage& m) const {
      // The {:?} format quotes and escapes the message, so quotes or line breaks in a reader's
      // fault stay visible and on one line.
      return fmt::format("Error {{ code: {}, message: {:?}, retryable: {} }}", to_text(m.code), m.message, m.retryable);
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace qv::engine::api::service
