/*
 * Builds the progress events of a data request, each pairing a sentence for a reader with the raw
 * values it was made from. The factories format the sentence first and then store it with its
 * counts or names in one alternative of value_. The queries look at which alternative is held, and
 * the JSON functions write and read that same variant, so the sentence travels with the event.
 */
#include "quarvelline/engine/data/repository/data_event.h"

#include <fmt/format.h>

namespace qv::engine::data::repository {

DataEvent DataEvent::requested_message(std::uint64_t objects, std::uint64_t present, std::uint64_t ingesting) {
  // Counts from outside may not add up; what is missing is never negative.
  const std::uint64_t known = present + ingesting < present ? UINT64_MAX : present + ingesting;
  // Shown only when nothing is being ingested: 12 objects with 9 present leave 3 missing.
  const std::uint64_t missing = known > objects ? 0 : objects - known;
  std::string message;
  // Ingestion takes precedence over the other two sentences. The last branch also covers a request
  // for no months and a present count above the objects.
  if (ingesting > 0) {
    message = fmt::format("Data is missing locally. Acquiring {} of {} month(s) from the vendors\u2026", ingesting,
                          objects);
  } else if (objects > present) {
    message = fmt::format("Preparing {} month(s) of data: {} available, {} not available from the vendor.", objects,
                          present, missing);
  } else {
    message = fmt::format("Preparing {} month(s) of data, all of which are already available.", objects);
  }
  return Requested{std::move(message), objects, present, ingesting};
}

DataEvent DataEvent::complete_message(std::uint64_t objects, std::uint64_t ready, std::uint64_t unavailable,
                                      std::uint64_t failed) {
  // The optional parts are appended only for counts above zero: 12 objects, 10 ready, 2
  // unavailable and 0 failed give "Data is ready: 10 of 12 month(s) delivered, 2 not published by
  // the vendor."
  std::string message = fmt::format("Data is ready: {} of {} month(s) delivered", ready, objects);
  if (unavailable > 0) message += fmt::format(", {} not published by the vendor", unavailable);
  if (failed > 0) message += fmt::format(", {} could not be acquired", failed);
  message += '.';
  return Complete{std::move(message), objects, ready, unavailable, failed};
}

DataEvent DataEvent::indexing_message() { return Indexing{"Recording the new data in the catalogue\u2026"}; }

DataEvent DataEvent::object_unavailable_message(std::string series, std::string month,
                                                std::optional<std::string> reason) {
  // The sentence has to be formatted before the return statement moves series, month and reason
  // away.
  std::string message = reason ? fmt::format("{} of {} is not published by the vendor ({}).", month, series, *reason)
                               : fmt::format("{} of {} is not published by the vendor.", month, series);
  return ObjectUnavailable{std::move(message), std::move(series), std::move(month), std::move(reason)};
}

DataEvent DataEvent::object_failed_message(std::string series, std::string month, bool retryable,
                                           std::optional<std::string> reason) {
  // The substitute goes into the sentence alone; the stored reason stays empty, so reason() still
  // tells a missing reason from a given one.
  const std::string because = reason ? *reason : std::string("no reason was given");
  std::string message =
      retryable ? fmt::format("{} of {} could not be acquired ({}); it may succeed if asked for again.", month, series,
                              because)
                : fmt::format("{} of {} could not be acquired ({}).", month, series, because);
  return ObjectFailed{std::move(message), std::move(series), std::move(month), retryable, std::move(reason)};
}

DataEvent DataEvent::failed_message(std::string reason) {
  std::string message = fmt::format("The download failed: {}", reason);
  return Failed{std::move(message), std::move(reason)};
}

std::string_view DataEvent::kind() const {
  // Indexed by the position of the held alternative, so this order must match the order of the
  // variant's alternatives; adding or moving one there means changing this table too.
  static constexpr std::string_view kKinds[] = {"requested",     "acquiring",  "object_ready",
                                                "object_unavailable", "object_failed", "downloaded",
                                                "indexing",      "complete",   "failed"};
  return kKinds[value_.index()];
}

const std::string& DataEvent::message() const {
  return std::visit([](const auto& step) -> const std::string& { return step.message; }, value_);
}

// Empty for the steps that carry no reason, and also for an unavailable or failed object that was
// reported without one.
std::optional<std::string> DataEvent::reason() const {
  if (const auto* failed = std::get_if<Failed>(&value_)) return failed->reason;
  if (const auto* unavailable = std::get_if<ObjectUnavailable>(&value_)) return unavailable->reason;
  if (const auto* object = std::get_if<ObjectFailed>(&value_)) return object->reason;
  return std::nullopt;
}

// A failed or unavailable single object does not end the sequence; only the outcome of the whole
// request does.
bool DataEvent::is_final() const {
  return std::holds_alternative<Complete>(value_) || std::holds_alternative<Failed>(value_);
}

json::Value DataEvent::serialize() const { return json::to_value(value_); }

Result<DataEvent> DataEvent::deserialize(const json::Value& payload) {
  auto read = json::from_value<Variant>(payload);
  if (!read) return std::unexpected(std::move(read.error()));
  return DataEvent(std::move(*read));
}

}  // namespace qv::engine::data::repository
