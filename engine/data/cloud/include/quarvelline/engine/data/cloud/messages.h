#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::data::cloud {

// The records the engine and the data plane exchange over HTTP: a manifest of wanted months,
// the data plane's acceptance with one task per object, and the states of those tasks.

// One series of a manifest: the ticker id text, the interval text and the months (YYYY-MM).
struct ManifestSeries {
  std::string ticker;
  std::string interval;
  std::vector<std::string> months;
  friend bool operator==(const ManifestSeries&, const ManifestSeries&) = default;
};

struct AcceptedObject {
  std::string series;
  std::string month;
  std::string task_id;
  std::string state;
  friend bool operator==(const AcceptedObject&, const AcceptedObject&) = default;
};

// The answer to a manifest: the tasks opened and the counts of their states.
struct Accepted {
  std::vector<AcceptedObject> objects;
  std::uint64_t total = 0;
  std::uint64_t ready = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

struct TaskStatus {
  std::string task_id;
  std::string state;
  std::optional<std::string> series;
  std::optional<std::string> month;
  std::optional<std::string> key;
  std::optional<std::string> url;
  std::optional<std::string> expires_at;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> reason;
  std::optional<bool> retryable;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

struct Statuses {
  std::vector<TaskStatus> tasks;
  friend bool operator==(const Statuses&, const Statuses&) = default;
};

// The task states the engine acts on; any other text leaves a task as it is.
namespace task_state {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view in_flight = "in_flight";
inline constexpr std::string_view unavailable = "unavailable";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view failed_retryable = "failed_retryable";
}  // namespace task_state

// {"series":[{"interval":..,"months":[..],"ticker":..}]}, members in ascending order.
json::Value manifest_body(const std::vector<ManifestSeries>& series);
// {"ids":[..]} in the order given.
json::Value task_status_body(const std::vector<std::string>& ids);

inline auto json_description(json::type_t<AcceptedObject>) {
  using R = AcceptedObject;
  return json::record<R>("AcceptedObject", json::field("series", &R::series), json::field("month", &R::month),
                         json::field("task_id", &R::task_id), json::field("state", &R::state));
}
inline auto json_description(json::type_t<Accepted>) {
  using R = Accepted;
  return json::record<R>("Accepted", json::field("objects", &R::objects), json::field("total", &R::total),
                         json::field("ready", &R::ready), json::field("in_flight", &R::in_flight),
                         json::field("unavailable", &R::unavailable), json::field("failed", &R::failed));
}
inline auto json_description(json::type_t<TaskStatus>) {
  using R = TaskStatus;
  return json::record<R>("TaskStatus", json::field("task_id", &R::task_id), json::field("state", &R::state),
                         json::optional_field("series", &R::series), json::optional_field("month", &R::month),
                         json::optional_field("key", &R::key), json::optional_field("url", &R::url),
                         json::optional_field("expires_at", &R::expires_at),
                         json::optional_field("sha256", &R::sha256), json::optional_field("bytes", &R::bytes),
                         json::optional_field("reason", &R::reason),
                         json::optional_field("retryable", &R::retryable));
}
inline auto json_description(json::type_t<Statuses>) {
  using R = Statuses;
  return json::record<R>("Statuses", json::field("tasks", &R::tasks));
}

}  // namespace qv::engine::data::cloud
