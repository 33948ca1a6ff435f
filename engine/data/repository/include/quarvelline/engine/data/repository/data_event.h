#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::data::repository {

// The steps of a data acquisition, each with the message people read; DataEvent is one of them.
struct DataEventRequested {
  std::string message;
  std::uint64_t objects = 0;    // months the acquisition covers
  std::uint64_t present = 0;    // months already on disk
  std::uint64_t ingesting = 0;  // months fetched from the cloud
  friend bool operator==(const DataEventRequested&, const DataEventRequested&) = default;
};
struct DataEventAcquiring {
  std::string message;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DataEventAcquiring&, const DataEventAcquiring&) = default;
};
struct DataEventObjectReady {
  std::string message;
  std::string series;
  std::string month;
  friend bool operator==(const DataEventObjectReady&, const DataEventObjectReady&) = default;
};
struct DataEventObjectUnavailable {
  std::string message;
  std::string series;
  std::string month;
  std::optional<std::string> reason;
  friend bool operator==(const DataEventObjectUnavailable&, const DataEventObjectUnavailable&) = default;
};
struct DataEventObjectFailed {
  std::string message;
  std::string series;
  std::string month;
  bool retryable = false;
  std::optional<std::string> reason;
  friend bool operator==(const DataEventObjectFailed&, const DataEventObjectFailed&) = default;
};
struct DataEventDownloaded {
  std::string message;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DataEventDownloaded&, const DataEventDownloaded&) = default;
};
struct DataEventIndexing {
  std::string message;
  friend bool operator==(const DataEventIndexing&, const DataEventIndexing&) = default;
};
struct DataEventComplete {
  std::string message;
  std::uint64_t objects = 0;
  std::uint64_t ready = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const DataEventComplete&, const DataEventComplete&) = default;
};
struct DataEventFailed {
  std::string message;
  std::string reason;
  friend bool operator==(const DataEventFailed&, const DataEventFailed&) = default;
};
// One step of a data acquisition (a repository download job, or the months a run's data
// source fetches), published on the event bus under the acquisition's topic. Its JSON form is
// one object: `kind` beside the step's fields, members in ascending byte order.
class DataEvent {
 public:
  using Requested = DataEventRequested;
  using Acquiring = DataEventAcquiring;
  using ObjectReady = DataEventObjectReady;
  using ObjectUnavailable = DataEventObjectUnavailable;
  using ObjectFailed = DataEventObjectFailed;
  using Downloaded = DataEventDownloaded;
  using Indexing = DataEventIndexing;
  using Complete = DataEventComplete;
  using Failed = DataEventFailed;
  using Variant = std::variant<Requested, Acquiring, ObjectReady, ObjectUnavailable, ObjectFailed, Downloaded, Indexing,
                               Complete, Failed>;

  DataEvent() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DataEvent(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: every variant is an event

  // The steps with the texts people read.
  static DataEvent requested_message(std::uint64_t objects, std::uint64_t present, std::uint64_t ingesting);
  static DataEvent complete_message(std::uint64_t objects, std::uint64_t ready, std::uint64_t unavailable,
                                    std::uint64_t failed);
  static DataEvent indexing_message();
  static DataEvent object_unavailable_message(std::string series, std::string month,
                                              std::optional<std::string> reason);
  static DataEvent object_failed_message(std::string series, std::string month, bool retryable,
                                         std::optional<std::string> reason);
  // "The download failed: {reason}".
  static DataEvent failed_message(std::string reason);

  const Variant& value() const { return value_; }
  // "requested", "acquiring", ... "failed".
  std::string_view kind() const;
  const std::string& message() const;
  // The reason of a `failed`, `object_unavailable` or `object_failed` step, if it has one.
  std::optional<std::string> reason() const;
  // The step that ends an acquisition: `complete` or `failed`.
  bool is_final() const;

  // The JSON object of the event (members in ascending byte order); never fails.
  json::Value serialize() const;
  // Reads an event's payload back; refuses anything else with the reader's message.
  static Result<DataEvent> deserialize(const json::Value& payload);

  friend bool operator==(const DataEvent&, const DataEvent&) = default;

 private:
  Variant value_;
};

inline auto json_description(json::type_t<DataEvent::Requested>) {
  using R = DataEvent::Requested;
  return json::record<R>("Requested", json::field("message", &R::message), json::field("objects", &R::objects),
                         json::field("present", &R::present), json::field("ingesting", &R::ingesting));
}
inline auto json_description(json::type_t<DataEvent::Acquiring>) {
  using R = DataEvent::Acquiring;
  return json::record<R>("Acquiring", json::field("message", &R::message), json::field("completed", &R::completed),
                         json::field("total", &R::total));
}
inline auto json_description(json::type_t<DataEvent::ObjectReady>) {
  using R = DataEvent::ObjectReady;
  return json::record<R>("ObjectReady", json::field("message", &R::message), json::field("series", &R::series),
                         json::field("month", &R::month));
}
inline auto json_description(json::type_t<DataEvent::ObjectUnavailable>) {
  using R = DataEvent::ObjectUnavailable;
  return json::record<R>("ObjectUnavailable", json::field("message", &R::message), json::field("series", &R::series),
                         json::field("month", &R::month), json::optional_field("reason", &R::reason));
}
inline auto json_description(json::type_t<DataEvent::ObjectFailed>) {
  using R = DataEvent::ObjectFailed;
  return json::record<R>("ObjectFailed", json::field("message", &R::message), json::field("series", &R::series),
                         json::field("month", &R::month), json::field("retryable", &R::retryable),
                         json::optional_field("reason", &R::reason));
}
inline auto json_description(json::type_t<DataEvent::Downloaded>) {
  using R = DataEvent::Downloaded;
  return json::record<R>("Downloaded", json::field("message", &R::message), json::field("completed", &R::completed),
                         json::field("total", &R::total));
}
inline auto json_description(json::type_t<DataEvent::Indexing>) {
  using R = DataEvent::Indexing;
  return json::record<R>("Indexing", json::field("message", &R::message));
}
inline auto json_description(json::type_t<DataEvent::Complete>) {
  using R = DataEvent::Complete;
  return json::record<R>("Complete", json::field("message", &R::message), json::field("objects", &R::objects),
                         json::field("ready", &R::ready), json::field("unavailable", &R::unavailable),
                         json::field("failed", &R::failed));
}
inline auto json_description(json::type_t<DataEvent::Failed>) {
  using R = DataEvent::Failed;
  return json::record<R>("Failed", json::field("message", &R::message), json::field("reason", &R::reason));
}
inline auto json_description(json::type_t<DataEvent::Variant>) {
  return json::tagged<DataEvent::Variant>("kind", "DataEvent",
                                          {"requested", "acquiring", "object_ready", "object_unavailable",
                                           "object_failed", "downloaded", "indexing", "complete", "failed"});
}

}  // namespace qv::engine::data::repository
