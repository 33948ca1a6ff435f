#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/events/event.h"
#include "quarvelline/engine/core/events/topic.h"

namespace qv::engine::api::service {

// The event socket's messages. A client sends one JSON object per text frame, tagged by
// "action"; the server answers with objects tagged by "type" (always the first key).

// Topics one subscribe or unsubscribe may name; a longer list makes the command unreadable
// ("invalid length: more than 1024 elements"), so one command never costs more than that.
inline constexpr std::size_t kMaxTopicsPerCommand = 1024;

struct SubscribeCommand {
  std::vector<core::events::Topic> topics;
  friend bool operator==(const SubscribeCommand&, const SubscribeCommand&) = default;
};
struct UnsubscribeCommand {
  std::vector<core::events::Topic> topics;
  friend bool operator==(const UnsubscribeCommand&, const UnsubscribeCommand&) = default;
};
struct PingCommand {
  friend bool operator==(const PingCommand&, const PingCommand&) = default;
};
using ClientCommand = std::variant<SubscribeCommand, UnsubscribeCommand, PingCommand>;

// One command of one text message; the error is the reader's account of the fault with its
// position ("missing field `topics` at line 1 column 23").
Result<ClientCommand> read_client_command(std::string_view text);
// {"action":"subscribe","topics":[...]}, compact.
std::string write_client_command(const ClientCommand& command);

enum class SocketErrorCode : std::uint8_t { InvalidMessage, UnknownTopic, Lagged };
std::string_view to_text(SocketErrorCode code);

struct WelcomeMessage {
  Uuid connection_id;
  std::uint64_t heartbeat_interval_ms = 240000;
  friend bool operator==(const WelcomeMessage&, const WelcomeMessage&) = default;
};
struct SubscribedMessage {
  std::vector<core::events::Topic> topics;
  friend bool operator==(const SubscribedMessage&, const SubscribedMessage&) = default;
};
struct UnsubscribedMessage {
  std::vector<core::events::Topic> topics;
  friend bool operator==(const UnsubscribedMessage&, const UnsubscribedMessage&) = default;
};
// An event's three fields beside "type".
struct EventMessage {
  core::events::Topic topic;
  Instant timestamp{};
  json::Value payload;
  friend bool operator==(const EventMessage&, const EventMessage&) = default;
};
struct PongMessage {
  friend bool operator==(const PongMessage&, const PongMessage&) = default;
};
struct ErrorMessage {
  SocketErrorCode code = SocketErrorCode::InvalidMessage;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;

  static ErrorMessage invalid_message(std::string reader_fault);
  static ErrorMessage unknown_topic(const core::events::Topic& topic);
  static ErrorMessage lagged(std::uint64_t missed);
};
using ServerMessage =
    std::variant<WelcomeMessage, SubscribedMessage, UnsubscribedMessage, EventMessage, PongMessage, ErrorMessage>;

// Compact JSON, "type" first.
std::string write_server_message(const ServerMessage& message);
// The event message of a published event, from the event's own once-written text.
std::string write_event_message(const core::events::Event& event);
Result<ServerMessage> read_server_message(std::string_view text);
// The debug form for log lines: "Welcome { connection_id: …, heartbeat_interval_ms: 240000 }".
std::string debug_string(const ServerMessage& message);

}  // namespace qv::engine::api::service
