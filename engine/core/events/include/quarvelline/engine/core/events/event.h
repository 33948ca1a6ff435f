#pragma once

#include <concepts>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/events/topic.h"

namespace qv::engine::core::events {

// A payload whose JSON form can fail supplies `qv::Result<qv::json::Value> event_payload(const T&)`,
// found by argument-dependent lookup; every other payload is written through its JSON codec.
template <class T>
concept FallibleEventPayload = requires(const T& payload) {
  { event_payload(payload) } -> std::same_as<Result<json::Value>>;
};

namespace detail {
// Logs a payload that could not be written ("Failed to serialize event payload: {}").
void log_payload_failure(const Error& error);
}  // namespace detail

// One announcement on the bus: what it is about, when it was built and a free-form payload.
// Once published it is immutable and shared by every subscriber; its JSON text is written at
// most once, by the first reader that asks for it, and shared from then on.
class Event {
 public:
  Topic topic;
  Instant timestamp{};
  json::Value payload;  // objects keep their members in byte order at every depth

  Event() = default;
  Event(Topic topic_, Instant timestamp_, json::Value payload_)
      : topic(topic_), timestamp(timestamp_), payload(std::move(payload_)) {}
  // Copies and moves carry the fields; the written text is built again on demand.
  Event(const Event& other) : topic(other.topic), timestamp(other.timestamp), payload(other.payload) {}
  Event(Event&& other) noexcept
      : topic(other.topic), timestamp(other.timestamp), payload(std::move(other.payload)) {}
  // Not assignable: a published event never changes.
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) = delete;

  // The builder of every publisher: the payload's JSON value (null, after an ERROR line of the
  // `EVENTS` target, when the payload cannot be written) under `topic`, stamped `at`.
  template <class T>
  static Event from_payload(const Topic& topic, const T& payload, Instant at) {
    Result<json::Value> value = payload_value(payload);
    if (!value) {
      detail::log_payload_failure(value.error());
      return Event(topic, at, json::Value());
    }
    return Event(topic, at, std::move(*value));
  }
  // The same, stamped with the current UTC time of `clock`.
  template <class T>
  static Event from_payload(const Topic& topic, const T& payload, const Clock& clock) {
    return from_payload(topic, payload, Instant(clock.now_utc()));
  }

  // The JSON object {"topic":…,"timestamp":…,"payload":…}, compact, members in that order; the
  // timestamp in UTC with exactly three fraction digits (cut, never rounded) and "Z".
  const std::string& json_text() const;
  // The same three members without the enclosing braces, for messages that put members of
  // their own before them ({"type":"event",…}).
  std::string_view json_members() const;

  // Event { topic: Topic(…), timestamp: …, payload: … }
  std::string debug_string() const;

  friend bool operator==(const Event& a, const Event& b) {
    return a.topic == b.topic && a.timestamp == b.timestamp && a.payload == b.payload;
  }

  friend auto json_description(json::type_t<Event>);

 private:
  template <class T>
  static Result<json::Value> payload_value(const T& payload) {
    if constexpr (FallibleEventPayload<T>) {
      return event_payload(payload);
    } else {
      return json::to_value(payload);
    }
  }

  mutable std::once_flag text_once_;
  mutable std::string text_;
};

// Event times: written in UTC with three fraction digits; read from RFC 3339 with any number of
// fraction digits, T, t or a blank before the time, and Z, a numeric offset or the word UTC (any
// case) as the zone, converted to UTC.
struct EventTime {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static Result<Instant> parse(std::string_view text);
  static std::string format(const Instant& at) {
    return time_text::format_rfc3339(at, time_text::Fraction::millis);
  }
};

inline auto json_description(json::type_t<Event>) {
  return json::record<Event>("Event",
                             json::field("topic", &Event::topic),
                             json::field("timestamp", &Event::timestamp).with(json::as_text<EventTime>),
                             json::field("payload", &Event::payload));
}

// Reads an event from its JSON object (as peers send it): the members in any order, unknown
// members skipped; each of the three exactly once.
Result<Event> read_event(std::string_view text);

}  // namespace qv::engine::core::events
